/*
 * Sends an answer packet to a client, first putting another request's header in front of the text
 * if the caller gives one. For a request-driver client, header and text go to the driver in one
 * write, repeated while the driver reports it busy.
 */
#include "clients/client.h"

#include <cstring>

#include "drivers/reqdriver.h"
#include "plat/sync.h"
#include "server/debugout.h"

bool CClient::AnswerWithHeader(const BYTE* srcHeader, RequestPacket* packet, BYTE code, BYTE flags) {
    if (!packet) return false;
    // A header that is already the packet's own is skipped, because memcpy must not get
    // overlapping ranges.
    if (srcHeader && srcHeader != packet->header) memcpy(packet->header, srcHeader, kPacketHeaderSize);
    return Send(packet, code, flags);
}

bool CDrvClient::Send(RequestPacket* packet, BYTE code, BYTE flags) {
    if (!packet || !mDriver) return false;
    print(DBG_STATEMENT, "SQL Answer:", packet->text);
    packet->SetAnswer(code, flags);
    DWORD len = static_cast<DWORD>(kPacketHeaderSize + packet->TextLength());
    DWORD err = 0;
    for (int i = 0; i < kMaxWrites; ++i) {
        if (mDriver->Write(packet, len)) return true;
        err = GetLastError();
        if (err == ERROR_DEVICE_NOT_CONNECTED) mGone = true;
        // Only a busy client is worth waiting for.
        if (err != ERROR_BUSY) break;
        Sleep(kRetryMs);
    }
    return printErrorLoggedInt("Answer Write failed", static_cast<int>(err));
}
