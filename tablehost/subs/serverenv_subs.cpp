// The server's subscription hooks.
#include "server/serverenv.h"
#include "sql/csql.h"
#include "sql/sqlerrors.h"
#include "storage/dbtable.h"
#include "subs/subscriptions.h"
#include "subs/subsinfo.h"

namespace {
// Every command without a case of its own is named SELPROZ, so a new subscription command needs a
// case here or a refusal would name the wrong one.
const char* commandWord(SQLCommand cmd) {
    switch (cmd) {
    case SQLCommand::SelSub:
        return "SELSUB";
    case SQLCommand::SelChg:
        return "SELCHG";
    case SQLCommand::SelAll:
        return "SELALL";
    case SQLCommand::SelRem:
        return "SELREM";
    default:
        return "SELPROZ";
    }
}
}  // namespace

void CServerEnv::SubscriptionCommand(CSQL& sql, SQLCommand cmd) {
    // They read the table like a SELECT: a remote user needs the same right.
    const char* word = commandWord(cmd);
    // The right asked for is Select whatever the command, while word carries the real command into
    // the error. On refusal nothing below runs, so no subscription is made or removed.
    if (!AccessAllowed(sql, SQLCommand::Select, word)) {
        sql.SetError(SQLERR_ACCESS, sql.GetTable() ? sql.GetTable()->GetName() : "", word);
        return;
    }
    subs::subscriptionCommand(sql, cmd);
}

void CServerEnv::ClearMarks(CyaList* list) { subs::clearMarks(list); }

void CServerEnv::MarkSubscriptions(CyaList* list, CColDef* col) { subs::markSubscriptions(list, col); }

void CServerEnv::SendIfSubscribed(CSQL& sql, CyaList* list, BYTE flag) { subs::SendIfSubscribed(sql, list, flag); }

void CServerEnv::SendEvent(CSQL& sql, CyaList* list, BYTE flag) { subs::SendEvent(sql, list, flag); }

// The caller passes the subscription as a plain CyaObj. The cast is unchecked, so it must be a
// CSubsInfo or null.
void CServerEnv::AddSubscription(CSQL& sql, CRecEntry* entry, CyaObj* subscription) {
    subs::addSubscription(sql, entry, static_cast<CSubsInfo*>(subscription));
}
