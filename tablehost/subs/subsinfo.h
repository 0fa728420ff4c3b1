// CSubsInfo: one subscription of a request-driver client: the columns it watches, the header of the
// request that made it (events go out behind it), and its mark. One object may be held by several
// lists at once (the records a SELSUB selected); mRefCount counts them, and the last list that lets
// it go deletes it.
#pragma once

#include "cyalist.h"
#include "drivers/requestpacket.h"
#include "plat/types.h"

class CColDef;

class CSubsInfo : public CyaObj {
public:
    explicit CSubsInfo(const BYTE* header);
    ~CSubsInfo() override;
    CSubsInfo(const CSubsInfo&) = delete;
    CSubsInfo& operator=(const CSubsInfo&) = delete;

    // The subscribing program's number: the first word of the header.
    DWORD ClientId() const;
    bool AddColumn(CColDef* col);
    bool Watches(CColDef* col);
    CyaList* Columns() { return &mColumns; }
    const BYTE* Header() const { return mHeader; }

    LONG mRefCount;
    BYTE mMark;

private:
    CyaList mColumns;  // not owned: the catalogue's columns
    BYTE mHeader[kPacketHeaderSize];
};

// Lowers the count of a subscription that a list has let go; deletes it when no list holds it any
// longer. Fill-level subscriptions are held by their one list without a count and go at once.
void releaseSubscription(CSubsInfo* s);
