/*
 * Takes a request text from its client to its answer. For the request driver, the packet's number
 * is matched to a listed client, or a new one is made, before the common handling starts. There,
 * "#" commands are answered directly, and other texts run on the shared executor, whose error
 * text, empty result or rows become the answer packets. The request in hand is kept in two
 * file-level variables, so that removing its client midway only marks it for deletion; these
 * variables and the server state rely on the database lock being held.
 */
#include "clients/requests.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "clients/client.h"
#include "drivers/requestpacket.h"
#include "server/debugout.h"
#include "server/serverenv.h"
#include "server/settings.h"
#include "server/strutil.h"
#include "server/tabsrv.h"
#include "sql/csql.h"
#include "sql/sqlstats.h"
#include "storage/dbtable.h"
#include "storage/dbtables.h"
#include "storage/pfile.h"

namespace {

// The client of the request in hand and whether it must go when the request is done.
CClient* gRequestClient = nullptr;
bool gDeleteAfterRequest = false;

bool answerText(CClient* c, const char* text) {
    RequestPacket* p = c->GetPacket();
    p->SetText(text);
    return c->Send(p, kCodeData, kFlagLast);
}

// The driver "#" commands other than "#IP"; false when the text is none of them.
bool driverCommand(CClient* c) {
    tabsrv::Server& s = tabsrv::State();
    const char* text = c->GetPacket()->text;
    char answer[128];

    // Only the first 6 characters are compared. No answer is sent, and as this client is the one
    // in hand, removeClient only marks it for deletion.
    if (StrEqualNoCaseN(text, "#CLOSE", 6)) {
        printInt(DBG_ALWAYS, "Client closed", static_cast<int>(c->GetId()));
        // Only request-driver clients live in the list; other sessions stay as they are.
        if (s.clients && s.clients->Find(c) >= 0) removeClient(c);
        return true;
    }
    if (StrEqualNoCaseN(text, "#COUNT ", 7)) {
        char name[32];
        size_t n = 0;
        for (const char* p = text + 7; *p && *p != ' ' && n < sizeof name - 1; ++p) name[n++] = *p;
        name[n] = 0;
        // An unknown table, or one without a file, leaves the answer empty, but it is still sent
        // so that the client is not left waiting. Otherwise it holds the record count and the
        // maximum, separated by a tab.
        answer[0] = 0;
        CDBTable* t = s.tables ? s.tables->FindTable(name) : nullptr;
        if (t && t->GetFile())
            snprintf(answer, sizeof answer, "%d\t%d", static_cast<int>(t->GetFile()->GetRecCount()),
                     static_cast<int>(t->GetFile()->GetMaxRec()));
        answerText(c, answer);
        return true;
    }
    if (StrEqualNoCase(text, "#version")) {
        snprintf(answer, sizeof answer, "Tabsrv %s", tabsrv::kVersion);
        answerText(c, answer);
        return true;
    }
    if (StrEqualNoCase(text, "#signatur")) {
        answerText(c, gSettings.database);
        return true;
    }
    if (StrEqualNoCase(text, "#ti")) {
        tabsrv::StatementStats& st = tabsrv::Statements();
        snprintf(answer, sizeof answer, "Tabsrv %d %d %d", static_cast<int>(st.total.load()),
                 static_cast<int>(st.lastSecond.load()), static_cast<int>(st.highest.load()));
        // Reset after being read, so the next "#ti" reports the highest value since this one.
        st.highest = 0;
        answerText(c, answer);
        return true;
    }
    if (StrEqualNoCase(text, "#tr")) {
        if (s.env) s.env->ToggleTestUpdate();
        answerText(c, "OK");
        return true;
    }
    if (StrEqualNoCase(text, "#dall")) {
        DebugMask = 0x80;
        answerText(c, "OK");
        return true;
    }
    return false;
}

}  // namespace

CClient* findClient(DWORD id) {
    CyaList* list = tabsrv::State().clients;
    if (!list) return nullptr;
    for (LONG i = 0; i < list->GetCount(); ++i) {
        CClient* c = static_cast<CClient*>(list->GetAt(i));
        if (c && c->GetId() == id) return c;
    }
    return nullptr;
}

void removeClient(CClient* client) {
    if (!client) return;
    // Taken off the list first, so findClient cannot return it any more even when its deletion is
    // put off.
    if (CyaList* list = tabsrv::State().clients) list->Remove(client);
    if (client == gRequestClient) {
        gDeleteAfterRequest = true;
        return;
    }
    delete client;
}

void handleDriverRequest(RequestPacket* packet) {
    tabsrv::Server& s = tabsrv::State();
    DWORD id = packet->Id();
    CClient* c = findClient(id);
    if (!c) {
        c = new (std::nothrow) CDrvClient(id, &s.reqDrv);
        if (!c) {
            printErrorLogged("New Client failed");
            return;
        }
        printInt(DBG_ALWAYS, "New Client", static_cast<int>(id));
        // The count before and after shows whether AddTail really added the client.
        LONG before = s.clients ? s.clients->GetCount() : 0;
        if (s.clients) s.clients->AddTail(c);
        if (!s.clients || s.clients->GetCount() == before) {
            // Served once, but not kept: nothing could find it again.
            printErrorLogged("New Client not listed");
        }
    }
    c->SetPacket(packet);
    c->SetRequestFlags(0);
    gRequestClient = c;
    // A client that is not in the list is deleted after this request, because no later request
    // could find it to reuse or free it.
    gDeleteAfterRequest = s.clients == nullptr || s.clients->Find(c) < 0;
    handleRequest(c);
    gRequestClient = nullptr;
    // A client already marked was either removed from the list or never in it, so only an unmarked
    // one is checked here. The cast holds because this function puts only CDrvClient objects in
    // the list.
    if (!gDeleteAfterRequest && static_cast<CDrvClient*>(c)->IsGone()) {
        // The program has closed the device: no answer or event can reach it any more.
        printInt(DBG_ALWAYS, "Del Client", static_cast<int>(id));
        if (s.clients) s.clients->Remove(c);
        gDeleteAfterRequest = true;
    }
    if (gDeleteAfterRequest) delete c;
    gDeleteAfterRequest = false;
}

bool handleRequest(CClient* client) {
    tabsrv::Server& s = tabsrv::State();
    char* text = client->GetPacket()->text;
    print(DBG_STATEMENT, "SQL:", text);
    if (text[0] == '#') {
        // An "#IP" text goes on to the executor after the access check, as does any "#" word that
        // driverCommand does not know.
        if (StrEqualNoCaseN(text, "#IP", 3)) {
            if (s.env) s.env->CheckAccessPrefix(text);
        } else if (driverCommand(client)) {
            return true;
        }
    }
    s.current = client;
    answerStatement(client);
    s.current = nullptr;
    // Runs after each statement, so that access gained through an "#IP" prefix does not carry over
    // to the next request.
    if (s.env) s.env->AccessOff();
    return true;
}

void answerStatement(CClient* client) {
    CSQL* sql = tabsrv::State().sql;
    RequestPacket* p = client->GetPacket();
    print(DBG_STATEMENT, "doSQL");
    if (!sql) return;
    sql->doSQL(client, p->text);
    const char* err = sql->GetErrorText();
    if (err[0]) {
        BYTE no = sql->GetErrorNumber();
        p->SetText(err);
        // Number 0xFF means the statement succeeded, so its text is the answer itself and is
        // flagged as text; any other number goes out as an error code.
        client->Send(p, no, no == 0xFF ? (kFlagLast | kFlagText) : kFlagLast);
        return;
    }
    // A result without rows still needs a last packet, so an empty one is sent with the answer
    // mode added to its flags.
    if (sql->AnswerCount() == 0) {
        p->SetText("");
        client->Send(p, kCodeData, static_cast<BYTE>(kFlagLast | sql->GetAnswerMode()));
        return;
    }
    // Row by row through the server's Send; stops at the first packet that cannot be delivered.
    CServerEnv* env = tabsrv::State().env;
    // SendRows can fail because a packet was not delivered or because a record was not read, and
    // only this flag tells them apart. A flag left over from an earlier statement would suppress
    // the message below.
    if (env) env->ClearSendFailed();
    if (sql->SendRows(client, kFlagLast) || !env || env->SendFailed()) return;
    // A record could not be read: the answer still ends, and says so, instead of leaving the
    // client waiting for its last packet.
    p->SetText("Reading record failed");
    client->Send(p, 0, kFlagLast);
}
