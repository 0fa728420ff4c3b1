// CFrame: one PPP frame in HDLC-like framing (RFC 1662), held unstuffed as
//   7E FF 03 <protocol:2> <information> <FCS:2, LSB first> 7E
// Builds frames around a payload, byte-stuffs them for asynchronous lines (Encode) and decodes
// received ones (unstuffing, FCS check, restoring compressed address/control and protocol fields).
// For the control protocols the information field is a packet: code, identifier, length, data.
#pragma once

#include "buffer.h"

class CPppLink;

// FCS-16 of RFC 1662.
constexpr WORD PPP_FCS_INIT = 0xFFFF;
constexpr WORD PPP_FCS_GOOD = 0xF0B8;
WORD PppFcs(WORD fcs, const BYTE* data, DWORD length);

class CFrame : public CBuffer {
public:
    // Offsets inside a held frame.
    static constexpr DWORD kProtocolOffset = 3;
    static constexpr DWORD kInfoOffset = 5;
    static constexpr DWORD kDataOffset = 9;
    // Flag, address, control and protocol before the information field; FCS and flag after it.
    static constexpr DWORD kOverhead = 8;

    // Frames the payload for `protocol`; takes and destroys the payload.
    CFrame(CBuffer* payload, CPppLink* link, WORD protocol);
    // Frames bytes that arrived without PPP framing (an address/control pair and a compressed
    // protocol field in them are restored).
    CFrame(const BYTE* raw, DWORD count);
    // Takes over a received buffer (its storage moves; the buffer is destroyed).
    explicit CFrame(CBuffer* received);

    void Init() override;

    // Decodes the stuffed frame held; false (error 0x82201, content kept) for a bad frame.
    bool Decode();
    // The byte-stuffed form for an asynchronous line with the link's ACCM, or none.
    CBuffer* Encode(CPppLink* link) const;

    WORD GetFCS() const { return mFCS; }
    DWORD GetACCM() const { return mACCM; }
    // Whether address/control resp. the protocol field arrived compressed.
    bool WasACCompressed() const { return mCompression[0] != 0; }
    bool WasProtocolCompressed() const { return mCompression[1] != 0; }

    // Fields of the frame and of the packet in its information field; 0 when the frame is too
    // short to hold them.
    WORD GetProtocol() const;
    BYTE GetCode() const;
    BYTE GetIdentifier() const;
    WORD GetPacketLength() const;
    // Bytes of the information field that the frame really holds.
    DWORD InfoLength() const { return mLength >= kOverhead ? mLength - kOverhead : 0; }
    // The packet length when the frame holds a whole packet (length field >= 4 and not beyond
    // the information field), else 0. Bytes past the length field are padding.
    DWORD ValidPacketLength() const;
    // Pointer into the packet data at `offset` from the data field, none past the information
    // field.
    BYTE* GetData(DWORD offset = 0);
    const BYTE* GetData(DWORD offset = 0) const;

private:
    void finish(const BYTE* content, DWORD length);

    WORD mFCS = 0;
    BYTE mCompression[2] = {0, 0};
    DWORD mACCM = 0xFFFFFFFF;
};
