// File transfer between the PC and the controller: "copy" (to the controller) and "getfile" (from
// it). The file's bytes travel over a second connection, the data channel, that the PC opens once
// it has sent the command; the closing report goes to the command channel.
//
// copy, on the data channel: "exists" (the PC must answer a line beginning "continue") or "cont",
// then "ok"; the PC sends blocks of one flag byte and up to 1024 data bytes, each answered "ack",
// or "done" after the block flagged '0' ("error" when the file takes fewer bytes than came).
// getfile: "error", or "size <n>" followed by blocks of up to 1025 bytes, each acknowledged by a
// line from the PC; an empty file sends nothing.
#pragma once

#include "connection.h"

namespace k7shell {

// Options and the path of the command's rest: blanks are skipped, '-' or '/' begins an option
// (the letter, and the character behind it is skipped too); other text up to the next '-', '/' or
// the line's end is the path (the first such text; blanks at its end dropped).
struct TransferArgs {
    bool start = false;  // copy -x: start the file as a program afterwards
    char path[MAX_PATH] = {};
};
void ParseTransferArgs(const char* rest, TransferArgs* out);

int CmdCopy(CSession& s, const char* rest);
int CmdGetFile(CSession& s, const char* rest);

}  // namespace k7shell
