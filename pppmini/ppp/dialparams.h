// The dial parameters of one call, in the 512-byte layout that applications hand to the
// dial-request service: wide (UTF-16) text, each field zero-terminated within its room.
#pragma once

#include "plat/types.h"

struct DialParams {
    WCHAR PhoneNumber[32];  // empty: direct cable
    WCHAR UserName[32];     // PAP, and CHAP as client
    WCHAR PassWord[64];
    WCHAR InitString[128];  // written to the port before dialling
};
static_assert(sizeof(DialParams) == 512, "DialParams is a wire layout");
