// The controller's adapters as the banner and the commands "ip", "Gateway" and "Subnet" see them:
// the adapter through which a client's address is reached, with its first address, mask and
// default gateway.
#pragma once

#include "plat/types.h"

namespace k7shell {

struct Adapter {
    char name[MAX_PATH];
    char ip[16];
    char mask[16];
    char gateway[16];
};

// The adapter that the route lookup names for `peer` (dotted text). False when there is none.
bool AdapterFacing(const char* peer, Adapter* out);

// Every address of every adapter, each followed by a blank; cut with "..." once the text holds
// 244 characters. False when there is no address.
bool OwnAddressText(char* out, size_t size);

// True for four decimal numbers 0..255 separated by dots, nothing else.
bool IsDottedAddress(const char* text);

}  // namespace k7shell
