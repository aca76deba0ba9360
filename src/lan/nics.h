// The PC's real network adapters that have a private IPv4 address: what phones are told to reach
// the PC on and to wake it with.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/json.h"

struct sockaddr;

namespace vire {

// One kept address of an adapter; an adapter with two kept addresses gives two records.
struct NIC {
    std::string name;
    std::string mac;       // "aa:bb:cc:dd:ee:ff"
    std::string ip;        // dotted decimal
    std::string broadcast; // dotted decimal
};

// The record's JSON form, keys in field order.
void to_json(OrderedJson& j, const NIC& nic);

// One address as the system reports it: 4 bytes for IPv4, 16 for IPv6 (an IPv4-mapped IPv6
// address counts as IPv4). The netmask has the same form and is empty when the address has none.
struct AddressInfo {
    std::vector<uint8_t> address;
    std::vector<uint8_t> netmask;
};

// One network interface in the system's terms, addresses in the system's order.
struct InterfaceInfo {
    std::string name;
    bool loopback = false;
    bool physical = false; // backed by a device, not made up in software (bridge, tunnel, veth)
    std::vector<uint8_t> mac;
    std::vector<AddressInfo> addresses;
};

// The records of the kept adapters and addresses, in interface order then address order.
std::vector<NIC> selectNICs(const std::vector<InterfaceInfo>& interfaces);

// selectNICs over this machine's interfaces, read afresh; empty when they cannot be read.
std::vector<NIC> physicalNICs();

// The address bytes of an IPv4, IPv6 or link-layer socket address; empty for anything else.
std::vector<uint8_t> addressBytes(const sockaddr* address);

// Whether an address (4 or 16 bytes, IPv4-mapped IPv6 counting as IPv4) can belong to a neighbour
// on this PC's own links: private, unique local, link-local or loopback. Any other is beyond a
// router, or forged.
bool isLocalNetworkAddress(const std::vector<uint8_t>& address);

// A JSON array of records (keys name, mac, ip, broadcast), or null for an empty list.
OrderedJson nicsJson(const std::vector<NIC>& nics);

} // namespace vire
