// The periodic jobs of the server and the commands of the application tables: the version rows of
// k7Info, the load test on table TEST with the per-second statistics, the date thread that
// mirrors the clock into table Datum and applies due setpoints, REBOOT, RESET and DOWNLOADMODE,
// and the warm start.
#pragma once

#include "sql/sqlenv.h"

class CSQL;
class CServerEnv;

namespace appl {

constexpr DWORD kDateTickMs = 300;
constexpr DWORD kStatsTickMs = 1000;

// Starts the load-test thread (always) and the date thread (ends at once without APPL).
bool StartJobs(CServerEnv* env);
// Ready step, database lock held: version rows, and the setpoint list with APPL.
void ReadyJobs(CSQL& sql);
void EndJobs();

// One round of each thread, for the threads and for tests. Database lock held for the first two.
void LoadTestStep(CSQL& sql, DWORD n);
void RollStatistics();
// Mirrors a changed second into Datum and applies due setpoints; true when the second changed.
bool DateStep(CSQL& sql, WORD* lastSecond);

// REBOOT, RESET, DOWNLOADMODE with their word (APPL only).
void RunCommand(CSQL& sql, AppCommand cmd, const char* word);

// CMOS 0x0F := 0, a warm-start line, 1000 ms, then the reboot request.
void WarmStart();

}  // namespace appl
