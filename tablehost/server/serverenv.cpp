/*
 * Sends answers through one reused packet, so calls of Send on the same object must not overlap,
 * and passes on two settings.
 */
#include "server/serverenv.h"

#include <cstring>

#include "clients/client.h"
#include "clients/serconn.h"
#include "server/debugout.h"
#include "server/settings.h"

bool CServerEnv::Send(CClient* client, const char* text, BYTE code, BYTE flags) {
    if (!client) return false;
    // Without a current request the header is cleared, since it may still hold that of an earlier
    // answer.
    if (RequestPacket* req = client->GetPacket())
        memcpy(mAnswer.header, req->header, kPacketHeaderSize);
    else
        mAnswer.ClearHeader();
    mAnswer.SetText(text);
    if (client->Send(&mAnswer, code, flags)) return true;
    // Stays set through later successful sends until ClearSendFailed.
    mSendFailed = true;
    return false;
}

bool CServerEnv::ApplTablesEnabled() { return gSettings.applTables; }

const char* CServerEnv::DatabaseName() { return gSettings.database; }

// AccessAllowed, CheckAccessPrefix, AccessOff: access/serverenv_access.cpp.

bool CServerEnv::OpenSerialLink(const char* port) { return openSerialLink(port); }


void CServerEnv::ToggleTestUpdate() { mTestUpdate = !mTestUpdate; }
