// Numbers shared by the PPP stack: protocol fields, automaton events, link events and the error
// codes of buffers, frames and automata. Everything above the port uses these.
#pragma once

#include "plat/types.h"

// Protocol fields.
constexpr WORD PPP_PROTO_IP = 0x0021;
constexpr WORD PPP_PROTO_IPCP = 0x8021;
constexpr WORD PPP_PROTO_LCP = 0xC021;
constexpr WORD PPP_PROTO_PAP = 0xC023;
constexpr WORD PPP_PROTO_CHAP = 0xC223;

// Events of the control-protocol automata.
constexpr DWORD SM_EVENT_UP = 1;     // lower layer up
constexpr DWORD SM_EVENT_DOWN = 2;   // lower layer down
constexpr DWORD SM_EVENT_OPEN = 3;   // administrative open
constexpr DWORD SM_EVENT_CLOSE = 4;  // administrative close

// Automaton states, numbered as in RFC 1661.
constexpr DWORD SM_STATE_INITIAL = 0;
constexpr DWORD SM_STATE_STARTING = 1;
constexpr DWORD SM_STATE_CLOSED = 2;
constexpr DWORD SM_STATE_STOPPED = 3;
constexpr DWORD SM_STATE_CLOSING = 4;
constexpr DWORD SM_STATE_STOPPING = 5;
constexpr DWORD SM_STATE_REQSENT = 6;
constexpr DWORD SM_STATE_ACKRCVD = 7;
constexpr DWORD SM_STATE_ACKSENT = 8;
constexpr DWORD SM_STATE_OPENED = 9;

// Link events: the argument of the link's State.
constexpr DWORD PPP_STATE_LCP_DOWN = 1;
constexpr DWORD PPP_STATE_LCP_UP = 2;
constexpr DWORD PPP_STATE_IPCP_DOWN = 3;
constexpr DWORD PPP_STATE_IPCP_UP = 4;
constexpr DWORD PPP_STATE_IP_DOWN = 5;
constexpr DWORD PPP_STATE_IP_UP = 6;
constexpr DWORD PPP_STATE_AUTH_FAILED = 7;
constexpr DWORD PPP_STATE_AUTH_OK = 8;
constexpr DWORD PPP_STATE_PHYS_DOWN = 9;
constexpr DWORD PPP_STATE_PHYS_UP_CLIENT = 10;
constexpr DWORD PPP_STATE_PHYS_UP_SERVER = 11;
constexpr DWORD PPP_STATE_HANGUP = 12;
constexpr DWORD PPP_STATE_CLOSE = 13;

// LinkFlags bits of a link.
constexpr DWORD PPP_FLAG_PHYS = 0x01;
constexpr DWORD PPP_FLAG_LCP = 0x02;
constexpr DWORD PPP_FLAG_AUTH = 0x04;
constexpr DWORD PPP_FLAG_IPCP = 0x08;
constexpr DWORD PPP_FLAG_IP = 0x10;

// Error codes.
constexpr DWORD PPP_ERR_BUFFER_FULL = 0x82001;
constexpr DWORD PPP_ERR_OPTION_TYPE = 0x82101;
constexpr DWORD PPP_ERR_OPTION_LENGTH = 0x82102;
constexpr DWORD PPP_ERR_OPTION_DATA = 0x82103;
constexpr DWORD PPP_ERR_BAD_FRAME = 0x82201;
constexpr DWORD PPP_ERR_NO_FRAME = 0x82202;  // a frame without storage or payload
constexpr DWORD PPP_ERR_INI_OPEN = 0x83001;
constexpr DWORD PPP_ERR_INI_NODATA = 0x83002;
constexpr DWORD PPP_ERR_INI_SECTION = 0x83003;
constexpr DWORD PPP_ERR_INI_KEY = 0x83004;
constexpr DWORD PPP_ERR_INI_MEMORY = 0x83005;
constexpr DWORD PPP_ERR_INI_READ = 0x83006;
constexpr DWORD PPP_ERR_SM_EVENTS = 0x84001;
constexpr DWORD PPP_ERR_SM_THREAD = 0x84002;
constexpr DWORD PPP_ERR_CHAP_LIST = 0x84301;
