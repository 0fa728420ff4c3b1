#include "transfer.h"

#include <cstring>
#include <memory>

#include "commands.h"
#include "k7utils.h"
#include "plat/files.h"
#include "plat/text.h"
#include "processes.h"
#include "shell.h"

namespace k7shell {
namespace {

constexpr int kBlockSize = 1025;  // flag byte and 1024 data bytes (copy); data bytes (getfile)
constexpr char kLastBlock = '0';
// A PC that stays silent this long in the middle of a transfer has gone.
constexpr DWORD kPcSilenceMs = 60000;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

struct DataChannel {
    explicit DataChannel(CSock* s) : sock(s) {
        if (sock) sock->SetTimeout(kPcSilenceMs);
    }
    std::unique_ptr<CSock> sock;
    bool Send(const char* text) { return sock->Send(text, static_cast<int>(strlen(text))); }
};

struct File {
    HANDLE h = INVALID_HANDLE_VALUE;
    ~File() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};

// Writes all of buf; the count that was written.
DWORD writeAll(HANDLE h, const char* buf, DWORD n) {
    DWORD done = 0;
    while (done < n) {
        DWORD w = 0;
        if (!WriteFile(h, buf + done, n - done, &w, nullptr) || w == 0) break;
        done += w;
    }
    return done;
}

}  // namespace

void ParseTransferArgs(const char* rest, TransferArgs* out) {
    *out = TransferArgs{};
    bool havePath = false;
    const char* p = rest;
    while (*p) {
        if (isBlank(*p)) {
            ++p;
            continue;
        }
        if (*p == '-' || *p == '/') {
            char letter = p[1];
            if (!letter) break;
            if (letter == 'x') out->start = true;
            p += 2;
            if (*p) ++p;  // the character behind the letter goes too
            continue;
        }
        int n = 0;
        while (*p && *p != '-' && *p != '/') {
            if (!havePath && n < MAX_PATH - 1) out->path[n++] = *p;
            ++p;
        }
        if (havePath) continue;
        // The controller's file system drops blanks at the end of a name; "copy a.exe -x" means a.exe.
        while (n > 0 && isBlank(out->path[n - 1])) --n;
        out->path[n] = 0;
        havePath = true;
    }
}

int CmdCopy(CSession& s, const char* rest) {
    TransferArgs a;
    ParseTransferArgs(rest, &a);
    WCHAR path[MAX_PATH];
    c2t(path, a.path, MAX_PATH);
    Dbg(kZoneCommand, "F=%d, file=%s\r\n", a.start ? 1 : 0, a.path);
    const bool exists = GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
    Dbg(kZoneCommand, "doCopy: file exist ? = %d\r\n", exists ? 1 : 0);

    DataChannel data(TakeDataChannel());
    if (!data.sock) {
        s.Send("aborted\r\n");
        return 0;
    }
    if (!data.Send(exists ? "exists\r\n" : "cont\r\n")) {
        data.sock.reset();
        s.Send("aborted\r\n");
        return 0;
    }
    if (exists) {
        char answer[1025];
        int n;
        while ((n = data.sock->RcvLine(answer, sizeof answer)) == 0) {
        }
        if (n > 0) Dbg(kZoneCommand, "user responded to overwrite : %a\r\n", answer);
        if (n < 0 || strncmp(answer, "continue", 8) != 0) {
            data.sock.reset();
            s.Send("aborted\r\n");
            return 0;
        }
    }

    File f;
    f.h = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_FLAG_WRITE_THROUGH, nullptr);
    if (f.h == INVALID_HANDLE_VALUE) {
        Dbg(kZoneCommand, "Cannot create file\r\n");
        data.sock.reset();
        s.Send("aborted\r\n");
        return 0;
    }
    DWORD err = GetLastError();
    if (err != ERROR_SUCCESS && err != ERROR_ALREADY_EXISTS) {
        Dbg(kZoneError, "Create Error %d\r\n", static_cast<int>(err));
        data.Send("error\r\n");
        CloseHandle(f.h);
        f.h = INVALID_HANDLE_VALUE;
        data.sock.reset();
        s.Send("aborted\r\n");
        return 0;
    }
    data.Send("ok\r\n");
    data.sock->Flush();

    // The transfer is complete only with the block flagged '0' written in full; a write that
    // fell short or a channel that ended first leaves a shorter file, which is reported.
    bool complete = false;
    char block[kBlockSize];
    for (;;) {
        int n = data.sock->Receive(block, kBlockSize);
        if (n <= 0) break;
        const DWORD payload = static_cast<DWORD>(n - 1);
        if (writeAll(f.h, block + 1, payload) < payload) {
            data.Send("error\r\n");
            break;
        }
        if (block[0] == kLastBlock) {
            data.Send("done\r\n");
            complete = true;
            break;
        }
        if (!data.Send("ack\r\n")) break;
    }
    // Cut at the written length: an overwritten file keeps nothing of its old content.
    SetEndOfFile(f.h);
    CloseHandle(f.h);
    f.h = INVALID_HANDLE_VALUE;
    data.sock.reset();

    if (complete && a.start && !StartProgram(path, nullptr)) Dbg(kZoneCommand, "ReadAll: Can't create process\r\n");
    s.Sendf("%s write file %S ", complete ? "successfully" : "error", path);
    return complete ? 1 : 0;
}

int CmdGetFile(CSession& s, const char* rest) {
    TransferArgs a;
    ParseTransferArgs(rest, &a);
    WCHAR path[MAX_PATH];
    c2t(path, a.path, MAX_PATH);
    Dbg(kZoneCommand, "file=%s\r\n", a.path);

    DataChannel data(TakeDataChannel());
    bool ok = false;
    if (data.sock) {
        WIN32_FIND_DATAW found;
        HANDLE search = FindFirstFileW(path, &found);
        File f;
        if (search == INVALID_HANDLE_VALUE) {
            data.Send("error\r\n");
        } else {
            FindClose(search);
            f.h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
            Dbg(kZoneCommand, "doCopy: file exist ? : dwErr = 0x%08x\r\n", static_cast<unsigned>(GetLastError()));
            if (f.h == INVALID_HANDLE_VALUE) data.Send("error\r\n");
            else ok = true;
        }
        if (ok && found.nFileSizeLow != 0) {
            // Reported as sent only when the whole file went out and every block was acknowledged.
            char head[32];
            k7::Format(head, sizeof head, "size %d\r\n", static_cast<int>(found.nFileSizeLow));
            ok = data.Send(head);
            char block[kBlockSize];
            while (ok) {
                DWORD got = 0;
                if (!ReadFile(f.h, block, kBlockSize, &got, nullptr)) {
                    ok = false;
                    break;
                }
                if (got == 0) break;
                char ack[10];
                if (!data.sock->Send(block, static_cast<int>(got)) || data.sock->RcvLine(ack, sizeof ack) < 0) ok = false;
            }
        }
    }
    data.sock.reset();
    s.Sendf("%s send file %S ", ok ? "successfully" : "error", path);
    return 1;
}

}  // namespace k7shell
