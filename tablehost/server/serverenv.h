// CServerEnv: what the statement executor asks of the running server (sending answer packets to
// clients, the settings), and the places where the parts that build on the client sessions join
// it: the access check of "#IP" requests, the serial link, the application tables and the periodic
// jobs. The defaults are those of a server without these parts; each part overrides its own.
#pragma once

#include <atomic>

#include "access/access.h"
#include "drivers/requestpacket.h"
#include "sql/sqlenv.h"

class CServerEnv : public CSQLEnv {
public:
    CServerEnv() = default;
    ~CServerEnv() override = default;

    // Executor interface. Answers are built in a packet of their own behind the client's current
    // header, so that the request text stays intact while the statement runs.
    bool Send(CClient* client, const char* text, BYTE code, BYTE flags) override;
    bool ApplTablesEnabled() override;
    const char* DatabaseName() override;
    bool AccessAllowed(CSQL& sql, SQLCommand kind, const char* word) override;

    // A request-driver or serial text that begins with "#IP": moves the statement behind the
    // prefix to the start of the text and sets the right it runs with. Without an access module
    // the right stays 0, so the statement is refused.
    virtual bool CheckAccessPrefix(char* text);
    // The statement of a "#IP" request has been answered.
    virtual void AccessOff();

    // Start-up and end. All may fail without stopping the server.
    virtual bool OpenSerialLink(const char* port);
    virtual bool StartPeriodicJobs();
    // Ready step, database lock held: version rows and the setpoint list of the application tables.
    virtual void ReadyJobs();
    virtual void EndJobs();

    // ---- Subscriptions and change events (subs/, serverenv_subs.cpp) ----
    void SubscriptionCommand(CSQL& sql, SQLCommand cmd) override;
    void ClearMarks(CyaList* subs) override;
    void MarkSubscriptions(CyaList* subs, CColDef* col) override;
    void SendIfSubscribed(CSQL& sql, CyaList* subs, BYTE flag) override;
    void SendEvent(CSQL& sql, CyaList* subs, BYTE flag) override;
    void AddSubscription(CSQL& sql, CRecEntry* entry, CyaObj* subscription) override;

    // ---- Application tables and periodic jobs (app/, serverenv_app.cpp) ----
    bool UpdateAllowed(CSQL& sql) override;
    bool InsertAllowed(CSQL& sql) override;
    bool UpdateRecord(CSQL& sql, CRecEntry* entry) override;
    void RecordUpdated(CSQL& sql, CRecEntry* entry) override;
    void RunAppCommand(CSQL& sql, AppCommand cmd, const char* word) override;

    // ---- Access control (access/, serverenv_access.cpp) ----
    void AccessTableNamed() override;
    CAccess& Access() { return mAccess; }

    // Whether a Send failed since the last ClearSendFailed.
    void ClearSendFailed() { mSendFailed = false; }
    bool SendFailed() const { return mSendFailed; }

    // "#tr": the load test on table TEST on or off.
    virtual void ToggleTestUpdate();
    bool TestUpdateOn() const { return mTestUpdate.load(); }

protected:
    CAccess mAccess;
    std::atomic<bool> mTestUpdate{false};

private:
    RequestPacket mAnswer{};
    bool mSendFailed = false;
};
