/*
 * Lists the machine's network interfaces, picks those a phone on the same network could reach, and
 * classifies addresses as local-network or not. readInterfaces walks getifaddrs and groups the
 * entries by interface name into records, each holding a MAC from the packet entry and
 * address/netmask pairs. selectNICs keeps non-loopback adapters that have a sysfs device, a
 * six-byte MAC and no virtual-sounding name. For each private IPv4 address it yields the name, MAC
 * text, dotted address and broadcast. isLocalNetworkAddress also vets discovery probe senders, and
 * the last two functions turn the result into ordered JSON.
 */
#include "lan/nics.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <ifaddrs.h>
#include <iterator>
#include <linux/if_packet.h>
#include <memory>
#include <net/if.h>
#include <netinet/in.h>
#include <optional>
#include <string_view>

namespace vire {

namespace {

using IPv4 = std::array<uint8_t, 4>;

// Adapters of virtual machines and their switches, VPNs, WSL and Bluetooth: phones cannot reach
// the PC through them.
constexpr std::string_view virtualNameParts[] = {"vethernet", "tailscale", "virtual",
                                                 "vmware",    "bluetooth", "wsl"};

bool hasVirtualName(const std::string& name) {
    // The lowercase copy makes the substring match case-insensitive, so "VMware Network Adapter"
    // matches "vmware".
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return std::any_of(std::begin(virtualNameParts), std::end(virtualNameParts),
                       [&](std::string_view part) { return lower.find(part) != lower.npos; });
}

bool isKeptInterface(const InterfaceInfo& i) {
    // physical is whether sysfs shows a device for the interface, as set by recordFor.
    return !i.loopback && i.mac.size() == 6 && !hasVirtualName(i.name) && i.physical;
}

// The address as IPv4, given in 4 bytes or mapped into IPv6 (::ffff:a.b.c.d).
std::optional<IPv4> ipv4Of(const std::vector<uint8_t>& address) {
    // This is the ::ffff:0:0/96 prefix: ten zero bytes, then two 0xff bytes.
    static constexpr uint8_t mappedPrefix[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    const bool mapped = address.size() == 16 && std::equal(std::begin(mappedPrefix),
                                                           std::end(mappedPrefix), address.begin());
    if (address.size() != 4 && !mapped) return std::nullopt;
    IPv4 ip;
    // In both accepted forms the IPv4 address is the last four bytes.
    std::copy(address.end() - 4, address.end(), ip.begin());
    return ip;
}

bool isPrivate(const IPv4& ip) {
    // The 172 case covers 172.16 to 172.31: 31 & 0xf0 is 16, while 32 & 0xf0 is 32.
    return ip[0] == 10 || (ip[0] == 172 && (ip[1] & 0xf0) == 16) || (ip[0] == 192 && ip[1] == 168);
}

bool isLinkLocal(const IPv4& ip) {
    return ip[0] == 169 && ip[1] == 254;
}

bool isLoopback(const IPv4& ip) {
    return ip[0] == 127;
}

// fc00::/7, fe80::/10 and ::1.
bool isLocalIPv6(const std::vector<uint8_t>& a) {
    static constexpr uint8_t loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // The 0xfe mask takes both fc and fd. For fe80::/10, the second byte must lie in 0x80 to 0xbf.
    return a.size() == 16 && ((a[0] & 0xfe) == 0xfc || (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) ||
                              std::equal(a.begin(), a.end(), std::begin(loopback)));
}

// The mask's last four bytes hold the IPv4 part, also for a mask in IPv6 form.
IPv4 broadcastOf(const IPv4& ip, const std::vector<uint8_t>& netmask) {
    const uint8_t* mask = netmask.data() + netmask.size() - 4;
    IPv4 broadcast;
    for (size_t i = 0; i < 4; ++i)
        broadcast[i] = uint8_t(ip[i] | ~mask[i]);
    return broadcast;
}

std::string dotted(const IPv4& ip) {
    return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
           std::to_string(ip[3]);
}

std::string macText(const std::vector<uint8_t>& mac) {
    // Seventeen characters of six hex pairs and colons, plus the terminating NUL.
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2],
                  mac[3], mac[4], mac[5]);
    return text;
}

// ---- the system's interfaces ----

// Software interfaces (bridges, tunnels, veth, dummies) have no device behind them in sysfs.
bool hasDevice(const std::string& name) {
    std::error_code ignored;
    // The error_code overload makes an unreadable path count as having no device instead of
    // throwing.
    return std::filesystem::exists("/sys/class/net/" + name + "/device", ignored);
}

// The record of the entry's interface, appended on its first entry so the system's order stays.
InterfaceInfo& recordFor(std::vector<InterfaceInfo>& interfaces, const ifaddrs& entry) {
    // An address with an old-style alias label ("eth0:1") belongs to the interface before ':'.
    const std::string_view label = entry.ifa_name;
    // Without a ':', find returns npos and the whole label is kept.
    const std::string name(label.substr(0, label.find(':')));
    const auto known = std::find_if(interfaces.begin(), interfaces.end(),
                                    [&](const InterfaceInfo& i) { return i.name == name; });
    if (known != interfaces.end()) return *known;
    // The loopback flag and the device check come from the first entry seen for the name.
    return interfaces.emplace_back(
        InterfaceInfo{name, (entry.ifa_flags & IFF_LOOPBACK) != 0, hasDevice(name), {}, {}});
}

std::vector<InterfaceInfo> readInterfaces() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return {};
    const std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(list, freeifaddrs);
    std::vector<InterfaceInfo> interfaces;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        InterfaceInfo& record = recordFor(interfaces, *entry);
        // An entry without an address still creates the interface's record but adds nothing to it.
        const int family = entry->ifa_addr ? entry->ifa_addr->sa_family : AF_UNSPEC;
        // The packet-family entry carries the link-layer address, which becomes the MAC.
        if (family == AF_PACKET)
            record.mac = addressBytes(entry->ifa_addr);
        else if (family == AF_INET || family == AF_INET6)
            record.addresses.push_back(
                {addressBytes(entry->ifa_addr), addressBytes(entry->ifa_netmask)});
    }
    return interfaces;
}

} // namespace

std::vector<uint8_t> addressBytes(const sockaddr* address) {
    if (!address) return {};
    switch (address->sa_family) {
    case AF_INET: {
        const auto& in = reinterpret_cast<const sockaddr_in*>(address)->sin_addr;
        const auto* bytes = reinterpret_cast<const uint8_t*>(&in);
        return {bytes, bytes + sizeof in};
    }
    case AF_INET6: {
        const auto& in6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
        const auto* bytes = reinterpret_cast<const uint8_t*>(&in6);
        return {bytes, bytes + sizeof in6};
    }
    case AF_PACKET: {
        const auto* link = reinterpret_cast<const sockaddr_ll*>(address);
        // sll_halen is capped at the array's size so the copy stays inside sll_addr.
        return {link->sll_addr,
                link->sll_addr + std::min<size_t>(link->sll_halen, sizeof link->sll_addr)};
    }
    }
    return {};
}

bool isLocalNetworkAddress(const std::vector<uint8_t>& address) {
    if (const std::optional<IPv4> ip = ipv4Of(address))
        return isPrivate(*ip) || isLinkLocal(*ip) || isLoopback(*ip);
    return isLocalIPv6(address);
}

std::vector<NIC> selectNICs(const std::vector<InterfaceInfo>& interfaces) {
    std::vector<NIC> nics;
    for (const InterfaceInfo& adapter : interfaces) {
        if (!isKeptInterface(adapter)) continue;
        for (const AddressInfo& address : adapter.addresses) {
            const std::optional<IPv4> ip = ipv4Of(address.address);
            // The netmask needs at least four bytes, because broadcastOf reads its last four.
            if (!ip || address.netmask.size() < 4 || !isPrivate(*ip)) continue;
            nics.push_back({adapter.name, macText(adapter.mac), dotted(*ip),
                            dotted(broadcastOf(*ip, address.netmask))});
        }
    }
    return nics;
}

std::vector<NIC> physicalNICs() {
    return selectNICs(readInterfaces());
}

void to_json(OrderedJson& j, const NIC& nic) {
    j = {{"name", nic.name}, {"mac", nic.mac}, {"ip", nic.ip}, {"broadcast", nic.broadcast}};
}

OrderedJson nicsJson(const std::vector<NIC>& nics) {
    // An empty list gives a default-constructed value rather than an empty array.
    return nics.empty() ? OrderedJson() : OrderedJson(nics);
}

} // namespace vire
