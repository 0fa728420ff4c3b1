// The statement executor as the catalogue sees it: the schema's initial "SQL" lines are handed to it
// when a table's record file was made anew.
#pragma once

#include "cyalist.h"

class IStatementExecutor : public CyaObj {
public:
    // Runs one statement of the server itself: no client, no answer is sent. Its result is the
    // executor's own; the catalogue does not check it.
    virtual bool Execute(const char* sql) = 0;
};
