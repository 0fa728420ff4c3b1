// CClient: a source of statements at the table server, with the packet it answers into. CDrvClient
// is a program behind the request driver, one per client number, kept in the server's client list;
// TCP and serial sessions derive their own kinds (etherclient.h, and the serial link).
#pragma once

#include "cyalist.h"
#include "drivers/requestpacket.h"
#include "plat/types.h"

class CReqDriver;

class CClient : public CyaObj {
public:
    explicit CClient(DWORD id) : mId(id), mPacket(nullptr), mRequestFlags(0) {}
    ~CClient() override = default;
    CClient(const CClient&) = delete;
    CClient& operator=(const CClient&) = delete;

    // Sends the packet's text as one answer packet with the code and flags. Any packet buffer may
    // be given; only the client's own kind knows how it travels.
    virtual bool Send(RequestPacket* packet, BYTE code, BYTE flags) = 0;
    // Copies the 16 header bytes of src into the packet (an event belongs to the request that
    // subscribed), then Send.
    virtual bool AnswerWithHeader(const BYTE* srcHeader, RequestPacket* packet, BYTE code, BYTE flags);

    DWORD GetId() const { return mId; }
    RequestPacket* GetPacket() const { return mPacket; }
    void SetPacket(RequestPacket* p) { mPacket = p; }
    // Set by the subscription commands (bits 1 and 2).
    BYTE GetRequestFlags() const { return mRequestFlags; }
    void SetRequestFlags(BYTE f) { mRequestFlags = f; }

protected:
    DWORD mId;
    RequestPacket* mPacket;
    BYTE mRequestFlags;
};

class CDrvClient : public CClient {
public:
    CDrvClient(DWORD id, CReqDriver* driver) : CClient(id), mDriver(driver), mGone(false) {}

    // Writes the packet to the request driver. A client that is busy gets up to 102 writes, 20 ms
    // apart; one that has gone gets none more, and is marked gone.
    bool Send(RequestPacket* packet, BYTE code, BYTE flags) override;
    bool IsGone() const { return mGone; }

    static constexpr int kMaxWrites = 102;
    static constexpr DWORD kRetryMs = 20;

private:
    CReqDriver* mDriver;
    bool mGone;
};
