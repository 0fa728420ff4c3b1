// Network adapter information of the controller: the adapter list, per-adapter information (DNS
// servers, autoconfiguration) and the route lookup. Read from Linux at every call (interfaces and
// addresses of the process's network namespace, /proc/net/route, the resolver configuration).
// The adapters are the interfaces other than loopback, in interface-index order; the adapter name
// is the Linux interface name, so its TCP/IP settings live under "Comm\<name>\Parms\TcpIP".
// Entries that an adapter lacks (no address, no gateway, no DHCP server) have empty texts.
#pragma once

#include <cstdint>

#include "plat/types.h"

#define MAX_ADAPTER_NAME_LENGTH 256
#define MAX_ADAPTER_DESCRIPTION_LENGTH 128
#define MAX_ADAPTER_ADDRESS_LENGTH 8

// Adapter types.
#define MIB_IF_TYPE_OTHER 1
#define MIB_IF_TYPE_ETHERNET 6
#define MIB_IF_TYPE_PPP 23
#define MIB_IF_TYPE_LOOPBACK 24
#define MIB_IF_TYPE_SLIP 28

#ifndef NO_ERROR
#define NO_ERROR 0
#endif
enum : DWORD {
    ERROR_BUFFER_OVERFLOW = 111,
    ERROR_NO_DATA = 232,
};

// An IPv4 address in network byte order.
using IPAddr = ULONG;

struct IP_ADDRESS_STRING {
    char String[16];  // dotted text, zero-padded; empty when there is no address
};
using IP_MASK_STRING = IP_ADDRESS_STRING;

struct IP_ADDR_STRING {
    IP_ADDR_STRING* Next;
    IP_ADDRESS_STRING IpAddress;
    IP_MASK_STRING IpMask;
};

struct IP_ADAPTER_INFO {
    IP_ADAPTER_INFO* Next;
    char AdapterName[MAX_ADAPTER_NAME_LENGTH + 4];
    char Description[MAX_ADAPTER_DESCRIPTION_LENGTH + 4];
    UINT AddressLength;
    BYTE Address[MAX_ADAPTER_ADDRESS_LENGTH];
    DWORD Index;
    UINT Type;
    UINT DhcpEnabled;
    IP_ADDR_STRING* CurrentIpAddress;  // the first entry of IpAddressList
    IP_ADDR_STRING IpAddressList;
    IP_ADDR_STRING GatewayList;
    IP_ADDR_STRING DhcpServer;
    // Seconds since 1970 on the controller's clock; 0 without a lease.
    int64_t LeaseObtained;
    int64_t LeaseExpires;
};
using PIP_ADAPTER_INFO = IP_ADAPTER_INFO*;

struct IP_PER_ADAPTER_INFO {
    UINT AutoconfigEnabled;
    UINT AutoconfigActive;
    IP_ADDR_STRING* CurrentDnsServer;  // the first entry of DnsServerList, null without DNS server
    IP_ADDR_STRING DnsServerList;
};
using PIP_PER_ADAPTER_INFO = IP_PER_ADAPTER_INFO*;

// The adapter list into the caller's buffer (every entry and every chained address lives in it).
// ERROR_BUFFER_OVERFLOW with *size set to the size needed; ERROR_NO_DATA when there is no adapter;
// ERROR_INVALID_PARAMETER without size.
DWORD GetAdaptersInfo(PIP_ADAPTER_INFO info, ULONG* size);
// Per-adapter information of the adapter with that index, sized like GetAdaptersInfo;
// ERROR_NOT_FOUND for an unknown index.
DWORD GetPerAdapterInfo(ULONG index, PIP_PER_ADAPTER_INFO info, ULONG* size);
// Index of the interface through which `dest` is reached: the interface that owns the address, else
// the best route (longest mask, then lowest metric). ERROR_NOT_FOUND without a route.
DWORD GetBestInterface(IPAddr dest, DWORD* index);
