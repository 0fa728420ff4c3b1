// CSQLEnv: what statement execution asks of the rest of the server. Sending packets to a client,
// the settings it reads, the access check of remote users, the rules and commands of the
// application tables and the subscriptions each live in their own part of the server, which
// derives from this class and hands the object to the executor. The defaults are those of a server
// without these parts: every statement allowed, application tables disabled, no subscriptions,
// nothing sent.
#pragma once

#include "cyalist.h"
#include "plat/types.h"

class CClient;
class CColDef;
class CDBTable;
class CRecEntry;
class CSQL;

// Statement kinds; 1 to 4 are the command kinds of the access levels.
enum class SQLCommand { None = 0, Select = 1, Update = 2, Insert = 3, Delete = 4, SelSub, SelChg, SelAll, SelRem, SelProz, App };

// Words of the application commands REBOOT, RESET and DOWNLOADMODE.
enum class AppCommand { Reboot, Reset, DownloadMode };

// Flags of change events sent to subscribers.
constexpr BYTE EVT_UPDATED = 1;
constexpr BYTE EVT_INSERTED = 2;
constexpr BYTE EVT_DELETED = 3;
constexpr BYTE EVT_INITIAL = 4;
constexpr BYTE EVT_FILL_LEVEL = 5;

// Every call comes from inside a statement. Only RunAppCommand may run statements of its own on
// the executor (the command's result is then theirs); the others must not, since the statement
// that calls them goes on with its parse and its records afterwards.
class CSQLEnv {
public:
    CSQLEnv() = default;
    virtual ~CSQLEnv() = default;
    CSQLEnv(const CSQLEnv&) = delete;
    CSQLEnv& operator=(const CSQLEnv&) = delete;

    // One answer packet to the client; false when it could not be delivered.
    virtual bool Send(CClient* client, const char* text, BYTE code, BYTE flags);

    // Settings of the server.
    virtual bool ApplTablesEnabled() { return false; }
    virtual const char* DatabaseName() { return ""; }

    // Right of a remote user for a parsed statement (the table is sql.GetTable()). False refuses it;
    // the executor then answers error 15.
    virtual bool AccessAllowed(CSQL& sql, SQLCommand kind, const char* word);
    // A statement named the table of access rights: its cached right is stale.
    virtual void AccessTableNamed() {}

    // Application rules of table IP and the clock of table Datum. A false result of the two
    // Allowed calls refuses the statement with error 28 "IP_ID".
    virtual bool UpdateAllowed(CSQL& sql);
    virtual bool InsertAllowed(CSQL& sql);
    // Once per matching record of an UPDATE, before its values are compared (the table values hold
    // the record, the select list the new values). False keeps the record's column "Wert".
    virtual bool UpdateRecord(CSQL& sql, CRecEntry* entry);
    // After a changed record of an UPDATE was written.
    virtual void RecordUpdated(CSQL& sql, CRecEntry* entry);
    // REBOOT, RESET, DOWNLOADMODE with their word (application tables enabled only).
    virtual void RunAppCommand(CSQL& sql, AppCommand cmd, const char* word);

    // Subscriptions. The command has been parsed like a SELECT; what it selects, registers or
    // removes is the subscription module's.
    virtual void SubscriptionCommand(CSQL& sql, SQLCommand cmd);
    // Clears the marks of the subscriptions of a list (may be null).
    virtual void ClearMarks(CyaList* subs);
    // Marks the subscriptions of the list that watch the column.
    virtual void MarkSubscriptions(CyaList* subs, CColDef* col);
    // Sends the record now in sql's table values to the subscriptions of the list (flag EVT_...).
    virtual void SendIfSubscribed(CSQL& sql, CyaList* subs, BYTE flag);
    // An event without text to every subscription of the list.
    virtual void SendEvent(CSQL& sql, CyaList* subs, BYTE flag);
    // Attaches a subscription made by a subscription command to a selected record.
    virtual void AddSubscription(CSQL& sql, CRecEntry* entry, CyaObj* subscription);
};
