// The setpoint list of table IP: per IP_ID at most one value that is due at a local time. Filled
// from the table at start and by UPDATEs that give a future Datum; the date thread writes each due
// value to the record and removes it. Touched only with the database lock held.
#pragma once

#include "cyalist.h"
#include "plat/types.h"

class CSQL;

class CIpUpd : public CyaObj {
public:
    CIpUpd(DWORD id, uint64_t due, float value) : mIpId(id), mDue(due), mValue(value) {}
    DWORD mIpId;
    uint64_t mDue;  // file time, local time
    float mValue;
};

namespace appl {

CyaList& Setpoints();
// Replaces the entry of that IP_ID.
void AddSetpoint(DWORD id, uint64_t due, float value);
// "SELECT IP_ID, SollDatum, SollWert FROM IP;": every record with a SollDatum.
void LoadSetpoints(CSQL& sql);
// Writes every entry due at `now` (local file time) to its record and removes it.
void RunDueSetpoints(CSQL& sql, uint64_t now);
void DeleteSetpoints();

}  // namespace appl
