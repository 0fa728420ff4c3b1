/*
 * Turns a parsed subscription command into a CSubsInfo, hangs it on the selected records, on the
 * table or on a Log table's fill list, and later sends rows or bare events to the entries of such
 * lists. A subscription starts with a count of 0 and gains one for each record or table list that
 * takes it; the fill list takes it uncounted. Delivery finds the client by the number in the
 * stored header. When it fails, the list drops the entry, while the client's other subscriptions
 * stay until their own next delivery finds nobody. Rows and events share one packet buffer, filled
 * anew for each delivery.
 */
#include "subs/subscriptions.h"

#include <cstring>
#include <new>

#include "clients/client.h"
#include "clients/requests.h"
#include "drivers/requestpacket.h"
#include "server/debugout.h"
#include "sql/csql.h"
#include "storage/colval.h"
#include "storage/dbtable.h"
#include "storage/recindex.h"
#include "subs/subsinfo.h"

namespace subs {

namespace {

// Events are built here, never in a client's packet: that still holds the request in hand.
RequestPacket gEvent;

// Subscription rows are formatted into 3000 bytes, but a packet carries 2983 characters of text:
// a row is cut before the value that does not fit instead of in its middle.
constexpr WORD kEventRowSize = CSQL::kSubsRowSize < kPacketTextSize ? CSQL::kSubsRowSize : kPacketTextSize;

CSubsInfo* at(CyaList* list, LONG i) { return static_cast<CSubsInfo*>(list->GetAt(i)); }

// The entry leaves the list before the release, which may delete it, so the list never holds a
// dead pointer.
void dropAt(CyaList* list, LONG i) {
    CSubsInfo* s = at(list, i);
    list->RemoveAt(i);
    releaseSubscription(s);
}

bool append(CyaList* list, CSubsInfo* s) {
    if (!list) return false;
    LONG before = list->GetCount();
    list->AddTail(s);
    return list->GetCount() > before;
}

// The table values of the subscription's columns, in its order (not owned).
void valuesOf(CSQL& sql, CSubsInfo* s, CyaList* out) {
    CyaList* cols = s->Columns();
    for (LONG i = 0; i < cols->GetCount(); ++i)
        if (CColVal* v = sql.TableValue(static_cast<CColDef*>(cols->GetAt(i)))) out->AddTail(v);
}

// Tells whether an event would only echo the client's own statement. Flags 0 (an UPDATE, say) and
// 2 (SELCHG) give true; 1 (SELSUB) and 3 (SELALL) give false, so those two get their initial rows.
bool ownChange(CSQL& sql, CClient* c) {
    if (c != sql.GetClient()) return false;
    BYTE f = c->GetRequestFlags();
    return (f & 7) != 1 && f != 3;
}

// A subscription that was made but attached nowhere is nobody's.
void dropUnattached(CSubsInfo* s) {
    if (s && s->mRefCount == 0) delete s;
}

// The count is known only after the view has run: a selection without records leaves it at 0 and
// the subscription is deleted at once. s may be null; the view still runs then.
void selectAndAttach(CSQL& sql, CSubsInfo* s) {
    sql.createView(s, EVT_INITIAL);
    dropUnattached(s);
}

void removeTableSubscriptions(CSQL& sql) {
    CClient* c = sql.GetClient();
    CyaList* list = sql.GetTable()->GetSubs();
    if (!c || c->GetId() == 0) return;
    // The index moves on only past entries that stay, since a removal brings the next one to the
    // same place. Only the table-wide list is walked; subscriptions on single records remain.
    for (LONG i = 0; i < list->GetCount();) {
        if (at(list, i)->ClientId() != c->GetId()) {
            ++i;
            continue;
        }
        printInt(DBG_SUBS, "Remove Subscription", static_cast<int>(c->GetId()));
        dropAt(list, i);
    }
}

void addFillSubscription(CSQL& sql) {
    CDBTable* t = sql.GetTable();
    if (!t->IsLog()) {
        printError("SELPROZ Error no Log table");
        return;
    }
    CSubsInfo* s = createSubscription(sql, true);
    if (!s) return;
    // No count is raised here, unlike for records and tables: at 0, the first release deletes it.
    if (!append(t->GetFillSubs(true), s)) {
        printError("SELPROZ: no memory");
        delete s;
    }
}

}  // namespace

void releaseRecordSubscription(CyaObj* s) { releaseSubscription(static_cast<CSubsInfo*>(s)); }

CSubsInfo* createSubscription(CSQL& sql, bool headerOnly) {
    print(DBG_SUBS, "create subscription");
    CClient* c = sql.GetClient();
    if (!c || !c->GetPacket() || c->GetId() == 0) return nullptr;
    CSubsInfo* s = new (std::nothrow) CSubsInfo(c->GetPacket()->header);
    if (!s) return nullptr;
    if (headerOnly) return s;
    CyaList* sel = sql.GetSelectList();
    for (LONG i = 0; i < sel->GetCount(); ++i) {
        CColVal* v = static_cast<CColVal*>(sel->GetAt(i));
        if (v && !s->AddColumn(v->GetColDef())) {
            delete s;
            return nullptr;
        }
    }
    return s;
}

void addSubscription(CSQL& sql, CRecEntry* entry, CSubsInfo* s) {
    if (!entry || !s) return;
    print(DBG_SUBS, "+addSubscription");
    // Deleted records let their subscriptions go through this.
    CRecEntry::SetSubsRelease(releaseRecordSubscription);
    // On failure s is not deleted, because other records may already hold it; selectAndAttach
    // deletes it after the view if none does.
    if (!append(entry->GetSubs(true), s)) {
        printError("addSubscription: no memory");
        return;
    }
    ++s->mRefCount;
    CClient* c = sql.GetClient();
    if (c && (c->GetRequestFlags() & 7) != 2) {
        print(DBG_SUBS, " addSubscription now");
        CyaList values;
        valuesOf(sql, s, &values);
        SendSubscribed(sql, &values, s->Header(), EVT_INITIAL);
        values.RemoveAll();
    }
    print(DBG_SUBS, "-addSubscription");
}

void subscriptionCommand(CSQL& sql, SQLCommand cmd) {
    CClient* c = sql.GetClient();
    BYTE answerMode = 4;
    switch (cmd) {
    case SQLCommand::SelSub:
        // The bits must be set before the view runs, as addSubscription and ownChange read them
        // while rows are attached and sent.
        if (c) c->SetRequestFlags(static_cast<BYTE>(c->GetRequestFlags() | 1));
        selectAndAttach(sql, createSubscription(sql, false));
        break;
    case SQLCommand::SelChg:
        if (c) c->SetRequestFlags(static_cast<BYTE>(c->GetRequestFlags() | 2));
        selectAndAttach(sql, createSubscription(sql, false));
        break;
    case SQLCommand::SelAll: {
        if (c) c->SetRequestFlags(static_cast<BYTE>(c->GetRequestFlags() | 3));
        CSubsInfo* s = createSubscription(sql, false);
        // Without a condition, one counted entry in the table's list covers the whole table; with
        // one, SELALL attaches to the matching records as SELSUB does.
        if (!sql.GetCondition() && s) {
            if (!append(sql.GetTable()->GetSubs(), s)) {
                printError("SELALL: no memory");
                delete s;
                break;
            }
            ++s->mRefCount;
            // EVT_INITIAL reaches marked entries only, so an unmarked s would miss its first rows.
            s->mMark = 1;
            // the table's records go to the marked table-wide subscriptions: to s
            sql.createView(nullptr, EVT_INITIAL);
        } else {
            selectAndAttach(sql, s);
        }
        break;
    }
    case SQLCommand::SelRem:
        removeTableSubscriptions(sql);
        answerMode = 0;
        break;
    case SQLCommand::SelProz:
        addFillSubscription(sql);
        answerMode = 0;
        break;
    default:
        return;
    }
    sql.GetView()->RemoveAll();
    sql.SetAnswerMode(answerMode);
}

void clearMarks(CyaList* list) {
    if (!list) return;
    for (LONG i = 0; i < list->GetCount(); ++i) at(list, i)->mMark = 0;
}

bool markSubscriptions(CyaList* list, CColDef* col) {
    if (!list) return false;
    bool any = false;
    for (LONG i = 0; i < list->GetCount(); ++i) {
        CSubsInfo* s = at(list, i);
        // Marks are only set here, not cleared, so calls for several columns add up until
        // clearMarks.
        if (s->Watches(col)) {
            s->mMark = 1;
            any = true;
        }
    }
    return any;
}

void SendIfSubscribed(CSQL& sql, CyaList* list, BYTE flag) {
    if (!list || list->GetCount() == 0) return;
    print(DBG_SUBS, "+SendIfSubscribed");
    bool markedOnly = flag == EVT_UPDATED || flag == EVT_INITIAL;
    for (LONG i = 0; i < list->GetCount();) {
        CSubsInfo* s = at(list, i);
        if (markedOnly && !s->mMark) {
            ++i;
            continue;
        }
        CyaList values;
        valuesOf(sql, s, &values);
        bool sent = SendSubscribed(sql, &values, s->Header(), flag);
        values.RemoveAll();
        if (sent) {
            ++i;
            continue;
        }
        printError("SendSubscribed failed");
        // i stays as it is: with three entries and the second failing at i = 1, the third moves to
        // 1 and is served next.
        dropAt(list, i);
    }
    print(DBG_SUBS, "-SendIfSubscribed");
}

// Neither marks nor ownChange count here: a client also gets the event when its own statement
// raised it.
void SendEvent(CSQL&, CyaList* list, BYTE flag) {
    if (!list) return;
    for (LONG i = 0; i < list->GetCount();) {
        if (SendEvent(at(list, i)->Header(), flag)) ++i;
        else dropAt(list, i);
    }
}

bool SendSubscribed(CSQL& sql, CyaList* values, const BYTE* header, BYTE flag) {
    print(DBG_SUBS, "+SendSubscribed");
    DWORD id;
    memcpy(&id, header, sizeof id);
    CClient* c = findClient(id);
    if (!c) return printErrorInt("SendSubscribed client not found", static_cast<int>(id));
    // True keeps the subscription; false would make the caller drop it although nothing failed.
    if (ownChange(sql, c)) return true;
    CSQL::formatRow(gEvent.text, kEventRowSize, values);
    if (!c->AnswerWithHeader(header, &gEvent, kCodeData, flag)) {
        printInt(DBG_ALWAYS, "Del Client", static_cast<int>(id));
        removeClient(c);
        return printErrorLogged("SendSubscribed failed");
    }
    print(DBG_SUBS, "-SendSubscribed");
    return true;
}

bool SendEvent(const BYTE* header, BYTE flag) {
    print(DBG_SUBS, "+SendEvent");
    DWORD id;
    memcpy(&id, header, sizeof id);
    CClient* c = findClient(id);
    if (!c) return printErrorInt("SendEvent client not found", static_cast<int>(id));
    // The shared packet may still hold the last row, which would otherwise go out as this event's
    // text.
    gEvent.SetText("");
    if (!c->AnswerWithHeader(header, &gEvent, kCodeData, flag)) {
        printInt(DBG_ALWAYS, "Del Client", static_cast<int>(id));
        removeClient(c);
        return printErrorLogged("SendEvent failed");
    }
    print(DBG_SUBS, "-SendEvent");
    return true;
}

}  // namespace subs
