// The Linux side of the controller's network adapters: interfaces with their IPv4 addresses, the
// IPv4 routing table and the DNS servers, read from the network namespace of the calling process.
// Internal to platform/; the adapter calls (plat/iphlpapi.h) and the socket layer's own-host lookup
// are built on it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace k7::net {

struct IfAddr {
    uint32_t addr = 0;  // network byte order
    uint32_t mask = 0;  // network byte order
    // A finite lifetime marks an address leased by a DHCP client.
    bool leased = false;
    int64_t leaseObtained = 0;  // seconds since 1970 on the controller's clock
    int64_t leaseExpires = 0;
};

struct Interface {
    std::string name;
    unsigned index = 0;
    unsigned hwType = 0;  // ARPHRD_*
    unsigned char hw[8] = {};
    unsigned hwLen = 0;
    unsigned flags = 0;  // IFF_*
    bool loopback = false;
    bool up = false;
    std::string driver;  // kernel driver ("veth", "e1000"), empty when unknown
    std::vector<IfAddr> addrs;
};

struct Route {
    std::string iface;
    uint32_t dest = 0;     // network byte order
    uint32_t gateway = 0;  // network byte order
    uint32_t mask = 0;     // network byte order
    unsigned flags = 0;    // RTF_*
    int metric = 0;
};

// All interfaces (loopback included) in index order.
std::vector<Interface> Interfaces();
// The IPv4 routes of the main table that are up.
std::vector<Route> Routes();
// The IPv4 name servers of the resolver configuration, in file order.
std::vector<uint32_t> DnsServers();
// The resolver configuration read by DnsServers ("/etc/resolv.conf"; tests point it elsewhere).
void SetResolvConfPath(const std::string& path);
// Parses the text of a resolver configuration.
std::vector<uint32_t> ParseResolvConf(const std::string& text);
// Addresses of the up, non-loopback interfaces, in interface order (the controller's own addresses).
std::vector<uint32_t> OwnAddresses();

}  // namespace k7::net
