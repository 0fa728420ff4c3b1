// The request driver "SQL0:" (library "reqdrv.dll"). Local programs send requests to the one server
// of the device and receive its answers and change events; every packet is a 16-byte header and a
// text. The opener that sends REQDRV_IOCTL_SETSERVER is the server; every other opener (same or
// other process) is a client and gets its own 32-bit number, which the driver writes into bytes 0-3
// of each request it passes on. The transport is a Unix SOCK_SEQPACKET socket dev/SQL0 below the
// device root; the device is present when it is registered or when that endpoint exists.
//
// Server instance:
//   ReadFile   one request packet per call; returns TRUE with 0 bytes when none came within 500 ms
//              (or the read time-out, when shorter); a packet longer than the buffer fills it and
//              fails with ERROR_MORE_DATA (the rest of that packet is lost).
//   WriteFile  routes the packet to the client named in bytes 0-3; never blocks: ERROR_BUSY when the
//              client cannot take it now, ERROR_DEVICE_NOT_CONNECTED when the client is gone.
// Client instance:
//   WriteFile  sends one request (connects on first use; ERROR_DEVICE_NOT_CONNECTED without a live
//              server). Blocks while the server is behind, up to the read time-out.
//   ReadFile   waits for the next answer or event packet; ERROR_TIMEOUT when the read time-out passes
//              (default: no time-out), ERROR_DEVICE_NOT_CONNECTED when the server has gone. A lost
//              server is not reconnected: close the handle and open the device again.
//   Closing the handle disconnects the client; a blocked ReadFile of another thread then fails with
//   ERROR_OPERATION_ABORTED.
#pragma once

#include "plat/types.h"

// Control codes of the device.
#define REQDRV_IOCTL_VERSION 1u       // out: terminated version text ("reqdrv 1.00"); 32 bytes suffice
#define REQDRV_IOCTL_SETIDSTR 5u      // in: 4 bytes identifying the opener, kept by the instance
#define REQDRV_IOCTL_SETSERVER 42u    // no buffers: this instance becomes the server of the device
// Ours, beyond what the table server uses:
#define REQDRV_IOCTL_GETIDSTR 0x100u     // out: the 4 bytes given by SetIdStr (zeros before)
#define REQDRV_IOCTL_READTIMEOUT 0x101u  // in: DWORD milliseconds for ReadFile; INFINITE: no limit

// Packet sizes: a header of 16 bytes, at most REQDRV_MAX_PACKET bytes in all.
#define REQDRV_HEADER_SIZE 16u
#define REQDRV_MAX_PACKET 8192u
