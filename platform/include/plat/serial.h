// Serial ports. "COMn:" (driver library "serial.dll") is the tty that dev/COMn below the root links
// to: a real serial port or one end of a pseudo-terminal pair, for example made by
//   socat -d -d pty,raw,echo=0,link=<root>/dev/COM2 pty,raw,echo=0,link=/tmp/peer
// The port is present while dev/COMn leads to a character device; it is also served when a program
// registers "serial.dll" for it (RegisterDevice(u"COM", n, u"serial.dll", ...)) or the root's
// built-in list names it, and opening still needs dev/COMn (else ERROR_DEV_NOT_EXIST).
//
// Opening: CreateFileW("COMn:", GENERIC_READ | GENERIC_WRITE, 0, 0, OPEN_EXISTING or CREATE_ALWAYS,
// 0, 0). A port has one opener at a time, in this and every other process: a second open fails with
// ERROR_ACCESS_DENIED. The tty is put into raw mode (8 data bits, no parity, one stop bit, no flow
// control, no character translation, modem lines ignored for receiving) at the speed it had; DTR and
// RTS are raised. Closing drops them. A handle opened without GENERIC_READ (GENERIC_WRITE) cannot
// read (write): ERROR_ACCESS_DENIED.
//
// ReadFile follows COMMTIMEOUTS as the controller's serial driver does (times on the platform
// clock, plat/clock.h); the time-outs at open are "return at once" (MAXDWORD, 0, 0, 0, 0):
//   interval MAXDWORD, total multiplier and constant 0: returns at once with what has arrived;
//   interval MAXDWORD, multiplier MAXDWORD, 0 < constant < MAXDWORD: returns at once with what has
//     arrived, else with the first bytes to arrive within `constant` ms, else with none;
//   all 0: waits until the requested count has arrived;
//   otherwise: a total time-out of multiplier * count + constant ms (none when both are 0) and,
//     with an interval between 1 and MAXDWORD - 1, an end when that many ms pass between two bytes
//     after the first one. A time-out is no failure: TRUE with the bytes that came.
// WriteFile waits until all bytes are taken, at most WriteTotalTimeoutMultiplier * count +
// WriteTotalTimeoutConstant ms (no limit when both are 0; TRUE with fewer bytes when it passes).
// When the peer has gone (the other end of a pseudo-terminal closed, a tty hung up) reads and
// writes fail with ERROR_DEVICE_NOT_CONNECTED; bytes read before that are still delivered first.
// Closing the handle, or PurgeComm with an abort flag, ends a waiting read or write of another
// thread with ERROR_OPERATION_ABORTED.
//
// Line settings (GetCommState/SetCommState) map onto termios: BaudRate (the standard rates from 50
// to 4000000), ByteSize 5..8, Parity (all five kinds; fParity turns on parity checking), StopBits
// (ONE5STOPBITS only with 5 data bits, TWOSTOPBITS not with 5), fOutxCtsFlow or RTS_CONTROL_HANDSHAKE
// (RTS/CTS flow in both directions), fOutX/fInX with XonChar/XoffChar (which must then differ).
// fDtrControl and fRtsControl DISABLE/ENABLE lower/raise the line (DTR_CONTROL_HANDSHAKE raises
// DTR); fNull drops received zero bytes. fOutxDsrFlow, fDsrSensitivity, fTXContinueOnXoff,
// fErrorChar, fAbortOnError, the limits and the other characters are kept and reported back but
// change nothing. Invalid values fail with ERROR_INVALID_PARAMETER and leave the port as it was.
//
// Modem lines. Where the tty has them (TIOCMGET works), GetCommModemStatus reports them and DTR/RTS
// drive them. A pseudo-terminal has none: carrier, DSR and CTS then count as present and ring as
// absent. Two small text files beside the port link let a peer on the other end (a modem emulator
// in a test) take the place of the missing wires:
//
//   dev/COMn.lines  written by the peer, read at every modem-status query while it exists:
//                   "DCD=1 RI=0 DSR=1 CTS=1" - words NAME=0 or NAME=1, separated by blanks or line
//                   ends, names DCD (or RLSD), RI, DSR, CTS in any case; a name it leaves out keeps
//                   what the tty (or the default above) says; other words are ignored. The peer
//                   should replace the file as a whole (write aside, then rename).
//   dev/COMn.ctl    written by the port, replaced as a whole at open, at every change and at close:
//                   "OPEN=1 DTR=1 RTS=1 DROPS=0" and a line end. DROPS counts the falls of DTR
//                   (a hang-up, and the close) and keeps counting across opens, so a peer that
//                   looks only now and then still sees that a hang-up happened.
//
// WaitCommEvent knows EV_RXCHAR (bytes are waiting to be read), EV_CTS, EV_DSR, EV_RLSD (the line
// changed) and EV_RING (ring indicator came on); other mask bits are accepted and never reported.
// SetCommMask from another thread ends a waiting WaitCommEvent with TRUE and an event mask of 0.
#pragma once

#include "plat/files.h"
#include "plat/types.h"

#ifndef MAXDWORD
#define MAXDWORD 0xFFFFFFFFu
#endif

// Device controls of the serial driver (DeviceIoControl).
#define IOCTL_SERIAL_SET_DTR 0x001B000Cu         // no buffers
#define IOCTL_SERIAL_CLR_DTR 0x001B0010u         // no buffers
#define IOCTL_SERIAL_GET_MODEMSTATUS 0x001B0034u  // out: DWORD of MS_* bits

#define CBR_110 110u
#define CBR_300 300u
#define CBR_600 600u
#define CBR_1200 1200u
#define CBR_2400 2400u
#define CBR_4800 4800u
#define CBR_9600 9600u
#define CBR_19200 19200u
#define CBR_38400 38400u
#define CBR_57600 57600u
#define CBR_115200 115200u

#define DTR_CONTROL_DISABLE 0x00u
#define DTR_CONTROL_ENABLE 0x01u
#define DTR_CONTROL_HANDSHAKE 0x02u

#define RTS_CONTROL_DISABLE 0x00u
#define RTS_CONTROL_ENABLE 0x01u
#define RTS_CONTROL_HANDSHAKE 0x02u
#define RTS_CONTROL_TOGGLE 0x03u

#define NOPARITY 0
#define ODDPARITY 1
#define EVENPARITY 2
#define MARKPARITY 3
#define SPACEPARITY 4

#define ONESTOPBIT 0
#define ONE5STOPBITS 1
#define TWOSTOPBITS 2

// Line state, with the field names of the controller's interface (layout ours).
struct DCB {
    DWORD DCBlength;
    DWORD BaudRate;
    DWORD fBinary : 1;
    DWORD fParity : 1;
    DWORD fOutxCtsFlow : 1;
    DWORD fOutxDsrFlow : 1;
    DWORD fDtrControl : 2;
    DWORD fDsrSensitivity : 1;
    DWORD fTXContinueOnXoff : 1;
    DWORD fOutX : 1;
    DWORD fInX : 1;
    DWORD fErrorChar : 1;
    DWORD fNull : 1;
    DWORD fRtsControl : 2;
    DWORD fAbortOnError : 1;
    DWORD fDummy2 : 17;
    WORD XonLim;
    WORD XoffLim;
    BYTE ByteSize;
    BYTE Parity;
    BYTE StopBits;
    char XonChar;
    char XoffChar;
    char ErrorChar;
    char EofChar;
    char EvtChar;
};
using LPDCB = DCB*;

struct COMMTIMEOUTS {
    DWORD ReadIntervalTimeout;
    DWORD ReadTotalTimeoutMultiplier;
    DWORD ReadTotalTimeoutConstant;
    DWORD WriteTotalTimeoutMultiplier;
    DWORD WriteTotalTimeoutConstant;
};
using LPCOMMTIMEOUTS = COMMTIMEOUTS*;

// What ClearCommError reports besides the error bits; the hold flags are always 0 here.
struct COMSTAT {
    DWORD fCtsHold : 1;
    DWORD fDsrHold : 1;
    DWORD fRlsdHold : 1;
    DWORD fXoffHold : 1;
    DWORD fXoffSent : 1;
    DWORD fEof : 1;
    DWORD fTxim : 1;
    DWORD fReserved : 25;
    DWORD cbInQue;   // bytes received and not yet read
    DWORD cbOutQue;  // bytes written and not yet sent
};
using LPCOMSTAT = COMSTAT*;

// Modem status bits.
#define MS_CTS_ON 0x0010u
#define MS_DSR_ON 0x0020u
#define MS_RING_ON 0x0040u
#define MS_RLSD_ON 0x0080u

// EscapeCommFunction.
#define SETXOFF 1u   // stop sending as if XOFF had come
#define SETXON 2u    // send again
#define SETRTS 3u
#define CLRRTS 4u
#define SETDTR 5u
#define CLRDTR 6u
#define SETBREAK 8u
#define CLRBREAK 9u

// ClearCommError error bits (real serial ports count these; a pseudo-terminal has none).
#define CE_RXOVER 0x0001u
#define CE_OVERRUN 0x0002u
#define CE_RXPARITY 0x0004u
#define CE_FRAME 0x0008u
#define CE_BREAK 0x0010u

// PurgeComm.
#define PURGE_TXABORT 0x0001u
#define PURGE_RXABORT 0x0002u
#define PURGE_TXCLEAR 0x0004u
#define PURGE_RXCLEAR 0x0008u

// Comm events.
#define EV_RXCHAR 0x0001u
#define EV_RXFLAG 0x0002u
#define EV_TXEMPTY 0x0004u
#define EV_CTS 0x0008u
#define EV_DSR 0x0010u
#define EV_RLSD 0x0020u
#define EV_BREAK 0x0040u
#define EV_ERR 0x0080u
#define EV_RING 0x0100u

// All calls fail with ERROR_INVALID_FUNCTION on handles that are no serial port, and with
// ERROR_INVALID_PARAMETER on missing pointers.
BOOL GetCommState(HANDLE h, DCB* dcb);
BOOL SetCommState(HANDLE h, const DCB* dcb);
BOOL GetCommTimeouts(HANDLE h, COMMTIMEOUTS* t);
BOOL SetCommTimeouts(HANDLE h, const COMMTIMEOUTS* t);
BOOL GetCommModemStatus(HANDLE h, LPDWORD status);
BOOL EscapeCommFunction(HANDLE h, DWORD func);
// errors (may be null) gets the CE_* bits seen since the last call; stat (may be null) the queues.
BOOL ClearCommError(HANDLE h, LPDWORD errors, COMSTAT* stat);
BOOL PurgeComm(HANDLE h, DWORD flags);
BOOL SetCommMask(HANDLE h, DWORD mask);
BOOL GetCommMask(HANDLE h, LPDWORD mask);
// Blocks until an event of the mask happens (mask 0: ERROR_INVALID_PARAMETER). `ov` is ignored.
BOOL WaitCommEvent(HANDLE h, LPDWORD events, LPOVERLAPPED ov);
// Queue sizes are the tty's own; accepted.
BOOL SetupComm(HANDLE h, DWORD inQueue, DWORD outQueue);
