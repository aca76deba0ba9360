#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <filesystem>
#include <regex>

#include "lan/nics.h"

namespace vire {
namespace {

using Bytes = std::vector<uint8_t>;

const Bytes mac = {0x00, 0x1A, 0x2b, 0xC3, 0x04, 0xff};

// An address in either textual form, as its 4 or 16 bytes.
Bytes bytes(const std::string& text) {
    uint8_t buffer[16];
    if (inet_pton(AF_INET, text.c_str(), buffer) == 1) return Bytes(buffer, buffer + 4);
    if (inet_pton(AF_INET6, text.c_str(), buffer) == 1) return Bytes(buffer, buffer + 16);
    ADD_FAILURE() << "not an address: " << text;
    return {};
}

AddressInfo address(const std::string& ip, const std::string& mask) {
    return {bytes(ip), bytes(mask)};
}

// A real wired adapter unless a test says otherwise.
InterfaceInfo adapter(const std::string& name, std::vector<AddressInfo> addresses) {
    return {name, false, true, mac, std::move(addresses)};
}

std::vector<std::string> ipsOf(const std::vector<NIC>& nics) {
    std::vector<std::string> ips;
    for (const NIC& nic : nics)
        ips.push_back(nic.ip);
    return ips;
}

const AddressInfo privateAddress = address("192.168.1.23", "255.255.255.0");

TEST(NICs, BroadcastIsAddressOrMaskComplement) {
    const struct {
        std::string ip, mask, broadcast;
    } cases[] = {
        {"192.168.1.23", "255.255.255.0", "192.168.1.255"},
        {"172.16.5.9", "255.255.0.0", "172.16.255.255"},
        {"10.1.2.3", "255.0.0.0", "10.255.255.255"},
        {"192.168.10.5", "255.255.255.252", "192.168.10.7"},
        {"::ffff:10.1.2.3", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:0", "10.1.255.255"},
    };
    for (const auto& c : cases) {
        const auto nics = selectNICs({adapter("eth0", {address(c.ip, c.mask)})});
        ASSERT_EQ(nics.size(), 1u) << c.ip;
        EXPECT_EQ(nics[0].broadcast, c.broadcast) << c.ip;
    }
}

TEST(NICs, OnlyPrivateIPv4AddressesWithAMaskAreListed) {
    const struct {
        AddressInfo address;
        std::string listedAs; // "" = left out
    } cases[] = {
        {address("10.0.0.1", "255.0.0.0"), "10.0.0.1"},
        {address("172.16.0.1", "255.240.0.0"), "172.16.0.1"},
        {address("172.31.255.254", "255.255.0.0"), "172.31.255.254"},
        {address("192.168.0.1", "255.255.255.0"), "192.168.0.1"},
        {address("::ffff:192.168.1.5", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ff00"), "192.168.1.5"},
        {address("::ffff:192.168.1.6", "255.255.255.0"), "192.168.1.6"},
        {address("172.15.255.255", "255.255.0.0"), ""},
        {address("172.32.0.1", "255.255.0.0"), ""},
        {address("192.169.0.1", "255.255.0.0"), ""},
        {address("169.254.10.20", "255.255.0.0"), ""},
        {address("100.64.0.1", "255.192.0.0"), ""},
        {address("8.8.8.8", "255.255.255.0"), ""},
        {address("fd00::2", "ffff:ffff:ffff:ffff::"), ""},
        {address("fe80::1", "ffff:ffff:ffff:ffff::"), ""},
        {address("::ffff:8.8.8.8", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ff00"), ""},
        {address("::192.168.1.5", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ff00"), ""},
        {{bytes("192.168.1.7"), {}}, ""},
    };
    for (const auto& c : cases) {
        const auto nics = selectNICs({adapter("eth0", {c.address})});
        const std::vector<std::string> expected =
            c.listedAs.empty() ? std::vector<std::string>{} : std::vector{c.listedAs};
        EXPECT_EQ(ipsOf(nics), expected) << c.listedAs;
    }
}

TEST(NICs, NameFilterIgnoresCaseAndPosition) {
    for (const std::string name :
         {"vEthernet (Default Switch)", "TAILSCALE0", "VirtualBox Host-Only", "virbr-VIRTUAL",
          "VMware Network Adapter VMnet8", "vmWARE", "Bluetooth PAN", "my-BlueTooth", "WSL",
          "br-wsl-0"})
        EXPECT_TRUE(selectNICs({adapter(name, {privateAddress})}).empty()) << name;
    EXPECT_EQ(selectNICs({adapter("Ethernet 2", {privateAddress})}).size(), 1u);
}

TEST(NICs, LoopbackSoftwareAndOddHardwareAddressesAreLeftOut) {
    const struct {
        std::string why;
        InterfaceInfo adapter;
    } cases[] = {
        {"loopback", {"lo", true, true, mac, {privateAddress}}},
        {"not physical", {"br0", false, false, mac, {privateAddress}}},
        {"no MAC", {"eth0", false, true, {}, {privateAddress}}},
        {"5-byte MAC", {"eth0", false, true, Bytes(5, 0x11), {privateAddress}}},
        {"8-byte MAC", {"fw0", false, true, Bytes(8, 0x11), {privateAddress}}},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(selectNICs({c.adapter}).empty()) << c.why;
}

TEST(NICs, OneRecordPerAddressInSystemOrderAsJson) {
    const auto nics = selectNICs({
        adapter("wlan0", {address("192.168.1.9", "255.255.255.0"), address("fe80::1", "ffff::"),
                          address("10.0.0.5", "255.255.0.0")}),
        {"lo", true, false, {}, {address("127.0.0.1", "255.0.0.0")}},
        adapter("Eth0", {address("192.168.1.9", "255.255.255.0")}),
    });
    EXPECT_EQ(jsonText(nicsJson(nics)),
              R"([{"name":"wlan0","mac":"00:1a:2b:c3:04:ff","ip":"192.168.1.9",)"
              R"("broadcast":"192.168.1.255"},)"
              R"({"name":"wlan0","mac":"00:1a:2b:c3:04:ff","ip":"10.0.0.5",)"
              R"("broadcast":"10.0.255.255"},)"
              R"({"name":"Eth0","mac":"00:1a:2b:c3:04:ff","ip":"192.168.1.9",)"
              R"("broadcast":"192.168.1.255"}])");
}

TEST(NICs, EmptyListIsJsonNull) {
    EXPECT_EQ(jsonText(nicsJson({})), "null");
    EXPECT_EQ(jsonText(nicsJson(selectNICs({adapter("eth0", {})}))), "null");
}

TEST(NICs, ThisMachineListsOnlyAdaptersPassingTheRules) {
    const std::regex macForm("([0-9a-f]{2}:){5}[0-9a-f]{2}");
    for (const NIC& nic : physicalNICs()) {
        EXPECT_TRUE(std::filesystem::exists("/sys/class/net/" + nic.name + "/device")) << nic.name;
        EXPECT_TRUE(std::regex_match(nic.mac, macForm)) << nic.mac;
        const auto again = selectNICs({adapter(nic.name, {address(nic.ip, "255.255.255.255")})});
        EXPECT_EQ(ipsOf(again), std::vector{nic.ip}) << nic.name;
    }
}

} // namespace
} // namespace vire
