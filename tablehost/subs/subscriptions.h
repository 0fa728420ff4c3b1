// The subscription commands and change events of the table server. Programs behind the request
// driver subscribe with SELSUB, SELCHG and SELALL (record and table-wide subscriptions) and SELPROZ
// (fill level of a Log table) and get their change events as extra packets behind the header of
// the subscribing request. A subscriber whose event cannot be delivered loses that subscription,
// and its client goes. Everything here runs under DbLock, from inside a statement.
#pragma once

#include "cyalist.h"
#include "plat/types.h"
#include "sql/sqlenv.h"

class CColDef;
class CRecEntry;
class CSQL;
class CSubsInfo;

namespace subs {

// Trace level of the subscription lines.
constexpr WORD DBG_SUBS = 0x20;

// SELSUB, SELCHG, SELALL, SELREM, SELPROZ after their parse.
void subscriptionCommand(CSQL& sql, SQLCommand cmd);

// A new subscription for the statement's client with its current header and, unless only the
// header is wanted, the select list's columns. Null without a request-driver client.
CSubsInfo* createSubscription(CSQL& sql, bool headerOnly);
// Attaches it to the record (the record is in the table values) and sends its row at once, unless
// the command was SELCHG.
void addSubscription(CSQL& sql, CRecEntry* entry, CSubsInfo* s);

void clearMarks(CyaList* list);
// Marks those that watch the column; true when any was marked.
bool markSubscriptions(CyaList* list, CColDef* col);

// The record in sql's table values to the subscriptions of the list; with flag 1 or 4 only to the
// marked ones. A subscription that cannot be served leaves the list.
void SendIfSubscribed(CSQL& sql, CyaList* list, BYTE flag);
// An event without text to every subscription of the list.
void SendEvent(CSQL& sql, CyaList* list, BYTE flag);

// One row of values behind the header; a client gets no events of its own changes, only the
// initial rows of its own SELSUB and SELALL. False when the client is gone (it is then deleted).
bool SendSubscribed(CSQL& sql, CyaList* values, const BYTE* header, BYTE flag);
bool SendEvent(const BYTE* header, BYTE flag);

// Lets go a record's subscriptions when the record is deleted.
void releaseRecordSubscription(CyaObj* s);

}  // namespace subs
