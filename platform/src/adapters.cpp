// glibc's network headers first: the kernel's headers then leave out what glibc declared.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <net/route.h>
#include <netpacket/packet.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <linux/ethtool.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "netifs.h"
#include "plat/clock.h"
#include "plat/iphlpapi.h"

namespace k7::net {
namespace {

// The mutex and the path string below are heap objects that are never freed, so a thread still
// asking for DNS servers during process exit does not meet a destroyed static. Hold this lock for
// every read or write of resolvPath().
std::mutex& resolvMu() {
    static std::mutex* m = new std::mutex;
    return *m;
}
std::string& resolvPath() {
    static std::string* p = new std::string("/etc/resolv.conf");
    return *p;
}

// Builds a netmask in network byte order. Length 0 would shift a 32-bit value by 32, and a length
// above 32 by a huge count, both undefined in C++, so the ends are answered first. For 24, 1u << 8
// is 0x100, less one is 0xFF, and inverted it is 0xFFFFFF00, or 255.255.255.0.
uint32_t prefixMask(unsigned len) {
    if (len == 0) return 0;
    if (len >= 32) return 0xFFFFFFFFu;
    return htonl(~((1u << (32 - len)) - 1));
}

// The offset is the number of seconds from 1601 to 1970, so a clock reading of 11644473600000 ms
// becomes Unix second 0.
int64_t controllerUnixSec() { return k7::clock::ControllerUtcMs() / 1000 - 11644473600LL; }

// IPv4 addresses with their lifetimes, from one netlink dump. False when netlink cannot be used.
bool netlinkAddrs(std::map<unsigned, std::vector<IfAddr>>* out) {
    // Results are appended to *out while replies arrive, so a false return can leave a partly
    // filled map. Interfaces() then ignores the map and uses the addresses from getifaddrs.
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return false;
    struct {
        nlmsghdr nh;
        ifaddrmsg ifa;
    } req{};
    req.nh.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
    req.nh.nlmsg_type = RTM_GETADDR;
    req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.nh.nlmsg_seq = 1;
    req.ifa.ifa_family = AF_INET;
    if (send(fd, &req, req.nh.nlmsg_len, 0) < 0) {
        close(fd);
        return false;
    }
    // The kernel stamps address lifetimes in hundredths of a second since boot, so the monotonic
    // clock is brought to that unit: 12 s and 340000000 ns become 1234. Both clocks are read once,
    // which gives all addresses of a dump the same "now".
    timespec mono{};
    clock_gettime(CLOCK_MONOTONIC, &mono);
    const int64_t nowCs = static_cast<int64_t>(mono.tv_sec) * 100 + mono.tv_nsec / 10000000;
    const int64_t now = controllerUnixSec();
    std::vector<char> buf(32768);
    bool done = false, ok = true;
    while (!done) {
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        if (n == 0) break;
        int len = static_cast<int>(n);
        for (nlmsghdr* nh = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(nh, len); nh = NLMSG_NEXT(nh, len)) {
            // A dump can span several reads and ends with this message. The break leaves the inner
            // loop only, so `done` is needed to stop the reading as well.
            if (nh->nlmsg_type == NLMSG_DONE) {
                done = true;
                break;
            }
            if (nh->nlmsg_type == NLMSG_ERROR) {
                ok = false;
                done = true;
                break;
            }
            if (nh->nlmsg_type != RTM_NEWADDR) continue;
            auto* ifa = static_cast<ifaddrmsg*>(NLMSG_DATA(nh));
            if (ifa->ifa_family != AF_INET) continue;
            IfAddr a;
            a.mask = prefixMask(ifa->ifa_prefixlen);
            bool haveLocal = false, haveAddr = false;
            uint32_t local = 0, address = 0;
            int rlen = static_cast<int>(IFA_PAYLOAD(nh));
            // The attributes are collected first and judged after the loop, so the result does not
            // depend on their order. Each payload length is checked before its bytes are copied.
            for (rtattr* rta = IFA_RTA(ifa); RTA_OK(rta, rlen); rta = RTA_NEXT(rta, rlen)) {
                if (rta->rta_type == IFA_LOCAL && RTA_PAYLOAD(rta) >= 4) {
                    memcpy(&local, RTA_DATA(rta), 4);
                    haveLocal = true;
                } else if (rta->rta_type == IFA_ADDRESS && RTA_PAYLOAD(rta) >= 4) {
                    memcpy(&address, RTA_DATA(rta), 4);
                    haveAddr = true;
                } else if (rta->rta_type == IFA_CACHEINFO && RTA_PAYLOAD(rta) >= sizeof(ifa_cacheinfo)) {
                    ifa_cacheinfo ci;
                    memcpy(&ci, RTA_DATA(rta), sizeof ci);
                    // All ones means an unlimited lifetime, so such an address is not marked as
                    // leased.
                    if (ci.ifa_valid != 0xFFFFFFFFu) {
                        a.leased = true;
                        // With nowCs 500000 and tstamp 440000 the age is 600 s; an ifa_valid of
                        // 3000 then gives a lease obtained at now - 600 and expiring at now +
                        // 3000. The floor of 0 covers an address renewed after the clock was read,
                        // which would otherwise have a negative age.
                        int64_t age = std::max<int64_t>(0, nowCs - static_cast<int64_t>(ci.tstamp)) / 100;
                        a.leaseObtained = now - age;
                        a.leaseExpires = now + ci.ifa_valid;
                    }
                }
            }
            // IFA_LOCAL is the own address on point-to-point links, where IFA_ADDRESS is the peer.
            if (!haveLocal && !haveAddr) continue;
            a.addr = haveLocal ? local : address;
            (*out)[ifa->ifa_index].push_back(a);
        }
    }
    close(fd);
    return ok;
}

// Asks the kernel through the ethtool ioctl. A failure gives an empty string, for which
// GetAdaptersInfo shows the interface name instead. The socket serves only as a handle for the
// ioctl and stays the caller's to close.
std::string driverOf(int sock, const std::string& name) {
    if (sock < 0) return {};
    ethtool_drvinfo info{};
    info.cmd = ETHTOOL_GDRVINFO;
    ifreq ifr{};
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", name.c_str());
    ifr.ifr_data = reinterpret_cast<char*>(&info);
    if (ioctl(sock, SIOCETHTOOL, &ifr) != 0) return {};
    // Ends the fixed array before it is read as a C string.
    info.driver[sizeof info.driver - 1] = 0;
    return info.driver;
}

}  // namespace

// getifaddrs returns one record per address, so records are merged by name into one entry per
// interface. The addresses are attached afterwards, from netlink when it works because only
// netlink tells the lifetimes. A failure of getifaddrs gives an empty list.
std::vector<Interface> Interfaces() {
    std::vector<Interface> list;
    ifaddrs* ifs = nullptr;
    if (getifaddrs(&ifs) != 0) return list;
    // The pointer leads into `list` and is good only until the next push_back, so it is looked up
    // anew for each record.
    auto find = [&list](const char* name) -> Interface* {
        for (auto& i : list)
            if (i.name == name) return &i;
        return nullptr;
    };
    std::map<std::string, std::vector<IfAddr>> fallbackAddrs;
    for (ifaddrs* p = ifs; p; p = p->ifa_next) {
        if (!p->ifa_name) continue;
        Interface* i = find(p->ifa_name);
        if (!i) {
            Interface n;
            n.name = p->ifa_name;
            n.index = if_nametoindex(p->ifa_name);
            list.push_back(n);
            i = &list.back();
        }
        // The flags are taken before the address test, because a record without an address still
        // tells whether the interface is up.
        i->flags = p->ifa_flags;
        i->loopback = (p->ifa_flags & IFF_LOOPBACK) != 0;
        i->up = (p->ifa_flags & IFF_UP) != 0;
        if (!p->ifa_addr) continue;
        if (p->ifa_addr->sa_family == AF_PACKET) {
            auto* ll = reinterpret_cast<sockaddr_ll*>(p->ifa_addr);
            i->index = static_cast<unsigned>(ll->sll_ifindex);
            i->hwType = ll->sll_hatype;
            // The length is cut to the room in hw before the copy; GetAdaptersInfo later copies
            // hwLen bytes out again.
            i->hwLen = std::min<unsigned>(ll->sll_halen, sizeof i->hw);
            memcpy(i->hw, ll->sll_addr, i->hwLen);
        } else if (p->ifa_addr->sa_family == AF_INET) {
            IfAddr a;
            a.addr = reinterpret_cast<sockaddr_in*>(p->ifa_addr)->sin_addr.s_addr;
            if (p->ifa_netmask) a.mask = reinterpret_cast<sockaddr_in*>(p->ifa_netmask)->sin_addr.s_addr;
            // Kept aside by name in case the netlink dump fails. These records carry no lifetimes,
            // so no lease is set for them.
            fallbackAddrs[p->ifa_name].push_back(a);
        }
    }
    freeifaddrs(ifs);

    std::map<unsigned, std::vector<IfAddr>> byIndex;
    bool viaNetlink = netlinkAddrs(&byIndex);
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    for (auto& i : list) {
        // operator[] yields an empty vector for an interface that has no IPv4 address, so the
        // interface stays in the list without addresses.
        i.addrs = viaNetlink ? byIndex[i.index] : fallbackAddrs[i.name];
        i.driver = driverOf(sock, i.name);
    }
    if (sock >= 0) close(sock);
    std::sort(list.begin(), list.end(), [](const Interface& a, const Interface& b) { return a.index < b.index; });
    return list;
}

std::vector<Route> Routes() {
    std::vector<Route> routes;
    std::ifstream f("/proc/net/route");
    std::string line;
    if (!std::getline(f, line)) return routes;  // heading
    while (std::getline(f, line)) {
        // Room for the 16 characters that %16s may store and the terminating zero.
        char iface[IFNAMSIZ + 1] = {};
        unsigned dest, gw, flags, refcnt, use, mask;
        int metric;
        if (sscanf(line.c_str(), "%16s %x %x %x %u %u %d %x", iface, &dest, &gw, &flags, &refcnt, &use, &metric,
                   &mask) != 8)
            continue;
        // Routes that are down are dropped here, so gatewaysOf and GetBestInterface need not test
        // for it.
        if (!(flags & RTF_UP)) continue;
        // The file prints the addresses as host-order numbers of network-order values.
        routes.push_back(Route{iface, dest, gw, mask, flags, metric});
    }
    return routes;
}

// Servers keep the order of the text, repeats included; GetPerAdapterInfo reports the first one as
// the current server.
std::vector<uint32_t> ParseResolvConf(const std::string& text) {
    std::vector<uint32_t> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string key, value;
        if (!(words >> key >> value) || key != "nameserver") continue;
        in_addr a{};
        // An IPv6 server fails this IPv4 parse and is left out.
        if (inet_pton(AF_INET, value.c_str(), &a) == 1) out.push_back(a.s_addr);
    }
    return out;
}

void SetResolvConfPath(const std::string& path) {
    std::lock_guard<std::mutex> l(resolvMu());
    resolvPath() = path;
}

std::vector<uint32_t> DnsServers() {
    std::string path;
    {
        // The path is copied under the lock, so the file is read without holding it. The file is
        // read anew on each call, which makes a new path or new contents count at once; a file
        // that cannot be opened gives an empty list.
        std::lock_guard<std::mutex> l(resolvMu());
        path = resolvPath();
    }
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return ParseResolvConf(s.str());
}

std::vector<uint32_t> OwnAddresses() {
    std::vector<uint32_t> out;
    for (const auto& i : Interfaces()) {
        if (i.loopback || !i.up) continue;
        for (const auto& a : i.addrs) out.push_back(a.addr);
    }
    return out;
}

}  // namespace k7::net

namespace {

using k7::net::Interface;

// The whole field is cleared first, so no old characters remain after a shorter address. The value
// is already in network order and is not swapped.
void putAddr(IP_ADDRESS_STRING* s, uint32_t netOrder) {
    memset(s->String, 0, sizeof s->String);
    in_addr a{};
    a.s_addr = netOrder;
    inet_ntop(AF_INET, &a, s->String, sizeof s->String);
}

// Both values are in network order. Without hasMask the mask text stays empty, as for gateways and
// DNS servers.
struct Entry {
    uint32_t addr;
    uint32_t mask;
    bool hasMask;
};

// Fills a chain of entries: the first in `head`, the others taken from the free area `*extra`.
void fillChain(IP_ADDR_STRING* head, const std::vector<Entry>& entries, IP_ADDR_STRING** extra) {
    // With no entries the head remains a zeroed node: empty strings and no Next.
    memset(head, 0, sizeof *head);
    IP_ADDR_STRING* cur = head;
    for (size_t k = 0; k < entries.size(); ++k) {
        if (k > 0) {
            // Moves the caller's free pointer on, so chains filled one after another take adjacent
            // nodes. The caller must have counted them with extraOf: three addresses and two
            // gateways take 2 + 1 nodes.
            IP_ADDR_STRING* n = (*extra)++;
            memset(n, 0, sizeof *n);
            cur->Next = n;
            cur = n;
        }
        putAddr(&cur->IpAddress, entries[k].addr);
        if (entries[k].hasMask) putAddr(&cur->IpMask, entries[k].mask);
    }
}

// The first entry lives inside the parent structure. The test keeps an empty list from wrapping
// round to a huge unsigned count.
size_t extraOf(size_t n) { return n > 1 ? n - 1 : 0; }

UINT typeOf(unsigned hwType) {
    switch (hwType) {
    case ARPHRD_ETHER: return MIB_IF_TYPE_ETHERNET;
    case ARPHRD_PPP: return MIB_IF_TYPE_PPP;
    case ARPHRD_LOOPBACK: return MIB_IF_TYPE_LOOPBACK;
    case ARPHRD_SLIP: case ARPHRD_CSLIP: return MIB_IF_TYPE_SLIP;
    default: return MIB_IF_TYPE_OTHER;
    }
}

// A default route has destination and mask 0; one without RTF_GATEWAY leads straight onto the link
// and has no gateway to report. The lowest metric comes first, and the stable sort keeps table
// order among equal metrics.
std::vector<Entry> gatewaysOf(const Interface& i, const std::vector<k7::net::Route>& routes) {
    std::vector<k7::net::Route> defaults;
    for (const auto& r : routes)
        if (r.iface == i.name && r.mask == 0 && r.dest == 0 && (r.flags & RTF_GATEWAY)) defaults.push_back(r);
    std::stable_sort(defaults.begin(), defaults.end(),
                     [](const k7::net::Route& a, const k7::net::Route& b) { return a.metric < b.metric; });
    std::vector<Entry> out;
    for (const auto& r : defaults) out.push_back(Entry{r.gateway, 0, false});
    return out;
}

std::vector<Interface> adaptersOnly() {
    std::vector<Interface> out;
    for (auto& i : k7::net::Interfaces())
        if (!i.loopback) out.push_back(std::move(i));
    return out;
}

}  // namespace

// Measures first and fills second: a null or too small buffer gets the needed size in *size and
// ERROR_BUFFER_OVERFLOW. Interfaces can change between two calls, so a caller must be ready for a
// second overflow.
DWORD GetAdaptersInfo(PIP_ADAPTER_INFO info, ULONG* size) {
    if (!size) return ERROR_INVALID_PARAMETER;
    std::vector<Interface> list = adaptersOnly();
    if (list.empty()) return ERROR_NO_DATA;
    auto routes = k7::net::Routes();
    std::vector<std::vector<Entry>> addrs, gws;
    size_t extra = 0;
    // The entries are built once and serve both the count and the fill, so the two cannot
    // disagree.
    for (const auto& i : list) {
        std::vector<Entry> a;
        for (const auto& x : i.addrs) a.push_back(Entry{x.addr, x.mask, true});
        addrs.push_back(a);
        gws.push_back(gatewaysOf(i, routes));
        extra += extraOf(a.size()) + extraOf(gws.back().size());
    }
    size_t need = list.size() * sizeof(IP_ADAPTER_INFO) + extra * sizeof(IP_ADDR_STRING);
    if (!info || *size < need) {
        *size = static_cast<ULONG>(need);
        return ERROR_BUFFER_OVERFLOW;
    }
    memset(info, 0, need);
    // The adapter array comes first and the spare address nodes follow it. All links point into
    // the caller's buffer, so they are good only as long as that buffer is.
    auto* free = reinterpret_cast<IP_ADDR_STRING*>(reinterpret_cast<char*>(info) + list.size() * sizeof(IP_ADAPTER_INFO));
    for (size_t k = 0; k < list.size(); ++k) {
        const Interface& i = list[k];
        IP_ADAPTER_INFO* a = info + k;
        a->Next = k + 1 < list.size() ? info + k + 1 : nullptr;
        snprintf(a->AdapterName, sizeof a->AdapterName, "%s", i.name.c_str());
        snprintf(a->Description, sizeof a->Description, "%s", (i.driver.empty() ? i.name : i.driver).c_str());
        a->AddressLength = i.hwLen;
        memcpy(a->Address, i.hw, i.hwLen);
        a->Index = i.index;
        a->Type = typeOf(i.hwType);
        // There is one pair of lease times per adapter, so the first leased address supplies them.
        // Without a lease they keep the zeros from the memset.
        for (const auto& x : i.addrs) {
            if (x.leased) {
                a->DhcpEnabled = 1;
                a->LeaseObtained = x.leaseObtained;
                a->LeaseExpires = x.leaseExpires;
                break;
            }
        }
        fillChain(&a->IpAddressList, addrs[k], &free);
        fillChain(&a->GatewayList, gws[k], &free);
        // The DHCP server of a lease is known to the DHCP client only.
        memset(&a->DhcpServer, 0, sizeof a->DhcpServer);
        a->CurrentIpAddress = &a->IpAddressList;
    }
    return NO_ERROR;
}

// Uses the same measure-then-fill protocol as GetAdaptersInfo, but an unknown index fails before
// any size is reported. The DNS servers come from one system-wide file, so they are the same for
// every adapter.
DWORD GetPerAdapterInfo(ULONG index, PIP_PER_ADAPTER_INFO info, ULONG* size) {
    if (!size) return ERROR_INVALID_PARAMETER;
    std::vector<Interface> list = adaptersOnly();
    const Interface* found = nullptr;
    for (const auto& i : list)
        if (i.index == index) found = &i;
    if (!found) return ERROR_NOT_FOUND;
    std::vector<Entry> dns;
    for (uint32_t d : k7::net::DnsServers()) dns.push_back(Entry{d, 0, false});
    size_t need = sizeof(IP_PER_ADAPTER_INFO) + extraOf(dns.size()) * sizeof(IP_ADDR_STRING);
    if (!info || *size < need) {
        *size = static_cast<ULONG>(need);
        return ERROR_BUFFER_OVERFLOW;
    }
    memset(info, 0, need);
    auto* free = reinterpret_cast<IP_ADDR_STRING*>(info + 1);
    bool leased = false, linkLocal = false;
    for (const auto& x : found->addrs) {
        leased = leased || x.leased;
        linkLocal = linkLocal || (ntohl(x.addr) & 0xFFFF0000u) == 0xA9FE0000u;  // 169.254/16
    }
    info->AutoconfigEnabled = leased || linkLocal;
    info->AutoconfigActive = linkLocal;
    fillChain(&info->DnsServerList, dns, &free);
    info->CurrentDnsServer = dns.empty() ? nullptr : &info->DnsServerList;
    return NO_ERROR;
}

// An own address decides at once; otherwise the route with the longest matching prefix wins.
// Loopback is searched too, because the full interface list is used.
DWORD GetBestInterface(IPAddr dest, DWORD* index) {
    if (!index) return ERROR_INVALID_PARAMETER;
    std::vector<Interface> all = k7::net::Interfaces();
    for (const auto& i : all) {
        for (const auto& a : i.addrs) {
            if (a.addr == dest) {
                *index = i.index;
                return NO_ERROR;
            }
        }
    }
    const k7::net::Route* best = nullptr;
    auto routes = k7::net::Routes();
    for (const auto& r : routes) {
        if ((dest & r.mask) != (r.dest & r.mask)) continue;
        // In host order a longer contiguous mask is the larger number: /24 is 0xFFFFFF00 and beats
        // /16, 0xFFFF0000. Equal masks go to the lower metric, then to the earlier line. A default
        // route has mask 0, so it matches everything and wins only when nothing longer does.
        if (!best || ntohl(r.mask) > ntohl(best->mask) || (r.mask == best->mask && r.metric < best->metric))
            best = &r;
    }
    if (best) {
        for (const auto& i : all) {
            if (i.name == best->iface) {
                *index = i.index;
                return NO_ERROR;
            }
        }
    }
    return ERROR_NOT_FOUND;
}
