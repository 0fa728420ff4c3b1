// Adapter list, per-adapter information and route lookup, against adapters made in a private
// network namespace.
#include "plat/iphlpapi.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "netifs.h"
#include "netns.h"
#include "plat/clock.h"
#include "testutil.h"

namespace {

// Runs while the program's static objects are set up, before a test body can touch the network.
// The outcome is only stored here, because a gtest assertion needs a running test to report to.
const bool gPrivateNet = k7test::EnterPrivateNetwork();

IPAddr ip(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

// Asks twice: the call without a buffer fails with ERROR_BUFFER_OVERFLOW and puts the needed size
// in size, the second call fills a buffer of that size. If the first call ends otherwise, the
// vector is empty and rc holds the reason. The list links its entries by absolute pointers into
// buf; returning the vector hands over its storage without copying, so they stay valid.
std::vector<char> adapters(DWORD* rc) {
    ULONG size = 0;
    *rc = GetAdaptersInfo(nullptr, &size);
    if (*rc != ERROR_BUFFER_OVERFLOW) return {};
    std::vector<char> buf(size);
    *rc = GetAdaptersInfo(reinterpret_cast<IP_ADAPTER_INFO*>(buf.data()), &size);
    return buf;
}

// The result points into buf and dies with it or when buf is assigned again. A name that is not
// listed gives null, so tests assert on the pointer or rely on an interface they have just made.
const IP_ADAPTER_INFO* byName(const std::vector<char>& buf, const char* name) {
    for (auto* a = reinterpret_cast<const IP_ADAPTER_INFO*>(buf.data()); a; a = a->Next)
        if (strcmp(a->AdapterName, name) == 0) return a;
    return nullptr;
}

std::vector<std::string> chain(const IP_ADDR_STRING* s, bool masks = false) {
    std::vector<std::string> out;
    for (; s; s = s->Next) out.push_back(std::string(s->IpAddress.String) + (masks ? "/" + std::string(s->IpMask.String) : ""));
    return out;
}

class Adapters : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes gtest skip the test body, so no links, addresses or routes
    // are changed outside the private namespace.
    void SetUp() override { ASSERT_TRUE(gPrivateNet); }
};

// Holds only while loopback is the sole interface, so no veth pair may exist when it runs.
// Loopback is left out of the adapter list, which gives ERROR_NO_DATA rather than a size.
TEST_F(Adapters, LoopbackAloneIsNoAdapter) {
    ULONG size = 0;
    EXPECT_EQ(GetAdaptersInfo(nullptr, &size), static_cast<DWORD>(ERROR_NO_DATA));
    EXPECT_EQ(GetAdaptersInfo(nullptr, nullptr), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // The route lookup still names the loopback interface for its own address.
    DWORD index = 0;
    ASSERT_EQ(GetBestInterface(ip("127.0.0.1"), &index), static_cast<DWORD>(NO_ERROR));
    EXPECT_EQ(index, if_nametoindex("lo"));
    EXPECT_EQ(GetBestInterface(ip("192.0.2.7"), &index), static_cast<DWORD>(ERROR_NOT_FOUND));
}

TEST_F(Adapters, ListShowsNamesHardwareAddressesAddressesAndGateways) {
    ASSERT_TRUE(k7test::AddVeth("ad0", "ad1", "10.77.0.1/24"));
    ASSERT_TRUE(k7test::Sh("ip addr add 10.77.1.1/16 dev ad0"));
    // The kernel picks a random hardware address for a veth end, so a known one is set to compare
    // with.
    ASSERT_TRUE(k7test::Sh("ip link set ad0 address 02:11:22:33:44:55"));
    DWORD rc;
    std::vector<char> buf = adapters(&rc);
    ASSERT_EQ(rc, static_cast<DWORD>(NO_ERROR));
    const IP_ADAPTER_INFO* a = byName(buf, "ad0");
    const IP_ADAPTER_INFO* b = byName(buf, "ad1");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->Index, if_nametoindex("ad0"));
    // The description is the kind of link, not the interface's own name.
    EXPECT_STREQ(a->Description, "veth");
    EXPECT_EQ(a->Type, static_cast<UINT>(MIB_IF_TYPE_ETHERNET));
    ASSERT_EQ(a->AddressLength, 6u);
    const BYTE mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    EXPECT_EQ(memcmp(a->Address, mac, 6), 0);
    EXPECT_EQ(a->DhcpEnabled, 0u);
    EXPECT_EQ(chain(&a->IpAddressList, true),
              (std::vector<std::string>{"10.77.0.1/255.255.255.0", "10.77.1.1/255.255.0.0"}));
    // The current address is the embedded first node itself, so the pointers are compared and not
    // the texts.
    EXPECT_EQ(a->CurrentIpAddress, &a->IpAddressList);
    // No gateway, no address, no DHCP server: one entry with empty texts.
    EXPECT_EQ(chain(&a->GatewayList), std::vector<std::string>{""});
    EXPECT_EQ(chain(&b->IpAddressList), std::vector<std::string>{""});
    EXPECT_EQ(chain(&a->DhcpServer), std::vector<std::string>{""});
    // Every pointer stays inside the caller's buffer.
    const char* lo = buf.data();
    // The buffer is the half-open range from lo to hi, so a node that starts at hi is already
    // outside.
    const char* hi = buf.data() + buf.size();
    for (auto* x = reinterpret_cast<const IP_ADAPTER_INFO*>(lo); x; x = x->Next)
        for (const IP_ADDR_STRING* s : {&x->IpAddressList, &x->GatewayList})
            for (; s; s = s->Next) EXPECT_TRUE(reinterpret_cast<const char*>(s) >= lo && reinterpret_cast<const char*>(s) < hi);

    ASSERT_TRUE(k7test::Sh("ip route add default via 10.77.0.254 dev ad0"));
    // The new list replaces the storage that a and b point into. They must not be used from here
    // on, which is why both adapters are looked up again.
    buf = adapters(&rc);
    ASSERT_EQ(rc, static_cast<DWORD>(NO_ERROR));
    EXPECT_EQ(chain(&byName(buf, "ad0")->GatewayList), std::vector<std::string>{"10.77.0.254"});
    // The default route names ad0 as its device, so the gateway must not show up at the other end
    // of the pair.
    EXPECT_EQ(chain(&byName(buf, "ad1")->GatewayList), std::vector<std::string>{""});
}

TEST_F(Adapters, BufferTooSmallTellsTheSizeNeeded) {
    ASSERT_TRUE(k7test::AddVeth("bs0", "bs1", "10.77.0.1/24"));
    // One address fits into the embedded node; the second needs a node of its own, so the size
    // asked for has to cover more than the plain adapter records.
    ASSERT_TRUE(k7test::Sh("ip addr add 10.77.5.1/24 dev bs0"));
    ULONG size = 0;
    ASSERT_EQ(GetAdaptersInfo(nullptr, &size), static_cast<DWORD>(ERROR_BUFFER_OVERFLOW));
    // The 64 bytes behind the needed size are a guard zone. The fill value shows both a write into
    // a refused buffer and a write past the end of an accepted one.
    std::vector<char> buf(size + 64, '\x5A');
    ULONG smaller = size - 1;
    EXPECT_EQ(GetAdaptersInfo(reinterpret_cast<IP_ADAPTER_INFO*>(buf.data()), &smaller),
              static_cast<DWORD>(ERROR_BUFFER_OVERFLOW));
    // The size goes in and comes out: the call got size - 1 and must have raised it to the full
    // need.
    EXPECT_EQ(smaller, size);
    EXPECT_EQ(buf[0], '\x5A');  // nothing written
    ULONG exact = size;
    EXPECT_EQ(GetAdaptersInfo(reinterpret_cast<IP_ADAPTER_INFO*>(buf.data()), &exact), static_cast<DWORD>(NO_ERROR));
    for (size_t i = size; i < buf.size(); ++i) ASSERT_EQ(buf[i], '\x5A') << "written past the size at " << i;
}

TEST_F(Adapters, LeasedAddressCountsAsDhcp) {
    ASSERT_TRUE(k7test::AddVeth("dh0", "dh1"));
    // A finite lifetime is what marks the address as leased. The addresses added without one in
    // the adapter list test report DhcpEnabled 0.
    ASSERT_TRUE(k7test::Sh("ip addr add 10.77.2.1/24 dev dh0 valid_lft 3600 preferred_lft 3600"));
    DWORD rc;
    std::vector<char> buf = adapters(&rc);
    ASSERT_EQ(rc, static_cast<DWORD>(NO_ERROR));
    const IP_ADAPTER_INFO* a = byName(buf, "dh0");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->DhcpEnabled, 1u);
    // ControllerUtcMs counts milliseconds from 1601, while the lease times are compared as Unix
    // seconds. Dividing by 1000 and taking off the 11644473600 seconds between 1601 and 1970 gives
    // the Unix time.
    const int64_t now = k7::clock::ControllerUtcMs() / 1000 - 11644473600LL;
    // The lease runs out 3600 s after the address was added; 5 s of slack cover the time between
    // the shell command and the reading of the clock.
    EXPECT_NEAR(static_cast<double>(a->LeaseExpires), static_cast<double>(now + 3600), 5.0);
    EXPECT_NEAR(static_cast<double>(a->LeaseObtained), static_cast<double>(now), 5.0);
    EXPECT_EQ(byName(buf, "dh1")->DhcpEnabled, 0u);
}

TEST_F(Adapters, BestInterfaceByOwnAddressThenLongestRoute) {
    ASSERT_TRUE(k7test::AddVeth("rt0", "rt1", "10.77.0.1/24"));
    ASSERT_TRUE(k7test::Sh("ip addr add 10.77.9.1/24 dev rt1"));
    ASSERT_TRUE(k7test::Sh("ip route add 10.77.0.128/25 dev rt1"));
    const DWORD i0 = if_nametoindex("rt0"), i1 = if_nametoindex("rt1");
    struct Case {
        const char* dest;
        DWORD rc;
        DWORD index;
    } cases[] = {
        {"10.77.0.1", NO_ERROR, i0},    // own address of rt0
        {"10.77.9.1", NO_ERROR, i1},    // own address of rt1
        {"10.77.0.7", NO_ERROR, i0},    // 10.77.0.0/24 on rt0
        {"10.77.0.200", NO_ERROR, i1},  // the longer /25 wins
        {"10.77.9.9", NO_ERROR, i1},
        {"192.0.2.1", ERROR_NOT_FOUND, 0},
    };
    for (const auto& c : cases) {
        DWORD index = 0;
        EXPECT_EQ(GetBestInterface(ip(c.dest), &index), c.rc) << c.dest;
        // The index is compared after a success only; the 0 in the failing row is just a filler.
        if (c.rc == NO_ERROR) {
            EXPECT_EQ(index, c.index) << c.dest;
        }
    }
    ASSERT_TRUE(k7test::Sh("ip route add default via 10.77.9.254 dev rt1"));
    DWORD index = 0;
    // The same destination failed in the table above. The default route matches everything with
    // prefix length 0, so it now catches what no longer prefix covers.
    EXPECT_EQ(GetBestInterface(ip("192.0.2.1"), &index), static_cast<DWORD>(NO_ERROR));
    EXPECT_EQ(index, i1);
}

TEST_F(Adapters, PerAdapterInfoGivesTheResolverDnsServers) {
    k7test::ScratchRoot root;
    root.write("resolv.conf",
               "# test\nsearch example\nnameserver 10.77.0.53\nnameserver ::1\nnameserver   10.77.0.54  \n"
               "nameserver bogus\n");
    // The path is a process-wide setting, so the end of the test puts the system's file back.
    k7::net::SetResolvConfPath(root.at("resolv.conf"));
    ASSERT_TRUE(k7test::AddVeth("dn0", "dn1", "10.77.0.1/24"));
    const DWORD index = if_nametoindex("dn0");
    ULONG size = 0;
    ASSERT_EQ(GetPerAdapterInfo(index, nullptr, &size), static_cast<DWORD>(ERROR_BUFFER_OVERFLOW));
    std::vector<char> buf(size);
    auto* info = reinterpret_cast<IP_PER_ADAPTER_INFO*>(buf.data());
    ASSERT_EQ(GetPerAdapterInfo(index, info, &size), static_cast<DWORD>(NO_ERROR));
    EXPECT_EQ(chain(&info->DnsServerList), (std::vector<std::string>{"10.77.0.53", "10.77.0.54"}));
    EXPECT_EQ(info->CurrentDnsServer, &info->DnsServerList);
    EXPECT_EQ(info->AutoconfigActive, 0u);

    root.write("resolv.conf", "search example\n");
    // The size is both input and output, so it is set to the whole buffer again. A file without
    // servers needs no more room than the one with two.
    size = static_cast<ULONG>(buf.size());
    ASSERT_EQ(GetPerAdapterInfo(index, info, &size), static_cast<DWORD>(NO_ERROR));
    // Without a server the current pointer is null, yet the embedded node is still there with an
    // empty text. Readers of the list must expect both.
    EXPECT_EQ(info->CurrentDnsServer, nullptr);
    EXPECT_EQ(chain(&info->DnsServerList), std::vector<std::string>{""});

    // Loopback has a valid interface index but is no adapter, so the call refuses it.
    EXPECT_EQ(GetPerAdapterInfo(if_nametoindex("lo"), info, &size), static_cast<DWORD>(ERROR_NOT_FOUND));
    k7::net::SetResolvConfPath("/etc/resolv.conf");
}

TEST_F(Adapters, LinkLocalAddressMeansAutoconfiguration) {
    ASSERT_TRUE(k7test::AddVeth("ll0", "ll1", "169.254.7.7/16"));
    ULONG size = 0;
    // The result is ignored because this call only fetches the size; the asserted call below
    // reports a real failure.
    GetPerAdapterInfo(if_nametoindex("ll0"), nullptr, &size);
    std::vector<char> buf(size);
    auto* info = reinterpret_cast<IP_PER_ADAPTER_INFO*>(buf.data());
    ASSERT_EQ(GetPerAdapterInfo(if_nametoindex("ll0"), info, &size), static_cast<DWORD>(NO_ERROR));
    EXPECT_EQ(info->AutoconfigActive, 1u);
    EXPECT_EQ(info->AutoconfigEnabled, 1u);
}

}  // namespace
