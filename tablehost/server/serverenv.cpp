#include "server/serverenv.h"

#include <cstring>

#include "clients/client.h"
#include "server/debugout.h"
#include "server/settings.h"

bool CServerEnv::Send(CClient* client, const char* text, BYTE code, BYTE flags) {
    if (!client) return false;
    if (RequestPacket* req = client->GetPacket())
        memcpy(mAnswer.header, req->header, kPacketHeaderSize);
    else
        mAnswer.ClearHeader();
    mAnswer.SetText(text);
    if (client->Send(&mAnswer, code, flags)) return true;
    mSendFailed = true;
    return false;
}

bool CServerEnv::ApplTablesEnabled() { return gSettings.applTables; }

const char* CServerEnv::DatabaseName() { return gSettings.database; }

bool CServerEnv::AccessAllowed(CSQL&, SQLCommand, const char*) { return !mAccessActive; }

bool CServerEnv::CheckAccessPrefix(char* text) {
    mAccessActive = true;
    const char* semi = strchr(text, ';');
    const char* stmt = semi ? semi + 1 : text + strlen(text);
    memmove(text, stmt, strlen(stmt) + 1);
    printError("Access: no access rights known");
    return false;
}

void CServerEnv::AccessOff() { mAccessActive = false; }

bool CServerEnv::OpenSerialLink(const char* port) { return printErrorLogged("Serial link not available:", port); }

bool CServerEnv::StartPeriodicJobs() { return true; }

void CServerEnv::ToggleTestUpdate() { mTestUpdate = !mTestUpdate; }
