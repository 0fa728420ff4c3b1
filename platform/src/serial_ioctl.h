// Device controls between the comm calls (serial.cpp) and the serial driver (serial_port.cpp).
// The comm calls are thin: each one is a DeviceIoControl on the port, as on the controller, so any
// driver could answer them. The codes are ours, apart from the three public DTR/modem-status ones.
#pragma once

#include "plat/serial.h"

namespace k7::serial {

constexpr DWORD kGetDcb = 0x001B2000;       // out: DCB
constexpr DWORD kSetDcb = 0x001B2004;       // in: DCB
constexpr DWORD kGetTimeouts = 0x001B2008;  // out: COMMTIMEOUTS
constexpr DWORD kSetTimeouts = 0x001B200C;  // in: COMMTIMEOUTS
constexpr DWORD kEscape = 0x001B2010;       // in: DWORD function
constexpr DWORD kClearError = 0x001B2014;   // out: CommErrorReport
constexpr DWORD kPurge = 0x001B2018;        // in: DWORD flags
constexpr DWORD kSetMask = 0x001B201C;      // in: DWORD mask
constexpr DWORD kGetMask = 0x001B2020;      // out: DWORD mask
constexpr DWORD kWaitEvent = 0x001B2024;    // out: DWORD events
constexpr DWORD kSetup = 0x001B2028;        // in: two DWORDs (queue sizes)

struct CommErrorReport {
    DWORD errors;
    COMSTAT stat;
};

}  // namespace k7::serial
