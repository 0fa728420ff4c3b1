#include "plat/debug.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "plat/root.h"
#include "plat/text.h"
#include "plat/time.h"
#include "shm.h"

namespace k7::debug {
namespace {

struct DebugState {
    std::mutex mu;
    int stderrMode = -1;  // -1: not decided yet
    std::string dbgoutId;
    std::string yadbgId;
};

DebugState& st() {
    static DebugState* s = new DebugState;
    return *s;
}

bool toStderr() {
    DebugState& s = st();
    if (s.stderrMode < 0) {
        const char* e = getenv("K7_DEBUG_STDERR");
        s.stderrMode = e && *e == '1';
    }
    return s.stderrMode == 1;
}

// One line per call: time stamp, process id, the text without its leading and trailing line ends.
// A text of several lines gets the stamp on each of them, so every line of the file has one (and no
// text can pass for a line of its own).
void writeLine(const std::string& file, const char* tag, const std::string& text) {
    SYSTEMTIME t;
    GetLocalTime(&t);
    size_t b = 0, e = text.size();
    while (b < e && (text[b] == '\n' || text[b] == '\r')) b++;
    while (e > b && (text[e - 1] == '\n' || text[e - 1] == '\r')) e--;
    char head[64];
    snprintf(head, sizeof head, "%04d.%02d.%02d %02d:%02d:%02d.%03d [%d] ", t.wYear, t.wMonth, t.wDay, t.wHour,
             t.wMinute, t.wSecond, t.wMilliseconds, static_cast<int>(getpid()));
    std::string out;      // for the file: 8-bit text as it was given
    std::string console;  // for standard error: UTF-8
    bool err;
    {
        std::lock_guard<std::mutex> l(st().mu);
        err = toStderr();
    }
    size_t i = b;
    for (;;) {
        size_t j = i;
        while (j < e && text[j] != '\n' && text[j] != '\r') j++;
        std::string part = text.substr(i, j - i);
        out += head + part + "\n";
        if (err) console += std::string(tag) + ": " + WideToUtf8(Widen(part)) + "\n";
        if (j >= e) break;
        // one line end: CR LF, LF or CR
        i = (text[j] == '\r' && j + 1 < e && text[j + 1] == '\n') ? j + 2 : j + 1;
    }
    // One write with O_APPEND: lines of several processes and threads never mix.
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ssize_t n = write(fd, out.data(), out.size());
        (void)n;
        close(fd);
    }
    if (err) {
        ssize_t n = write(2, console.data(), console.size());
        (void)n;
    }
}

std::string fileFor(const char* channel, const std::string& id) {
    std::string name = channel;
    if (!id.empty()) name += "-" + id;
    return RootFile("log/" + name + ".log");
}

}  // namespace

void SetStderr(bool on) {
    std::lock_guard<std::mutex> l(st().mu);
    st().stderrMode = on ? 1 : 0;
}

std::string LogFile(const char* channel) {
    DebugState& s = st();
    std::string id;
    {
        std::lock_guard<std::mutex> l(s.mu);
        if (!strcmp(channel, "dbgout")) id = s.dbgoutId;
        if (!strcmp(channel, "yadbgout")) id = s.yadbgId;
    }
    return fileFor(channel, id);
}

}  // namespace k7::debug

using namespace k7;

void NKDbgPrintfW(LPCWSTR fmt, ...) {
    WCHAR buf[2048];
    va_list ap;
    va_start(ap, fmt);
    VFormatW(buf, 2048, fmt, ap);
    va_end(ap);
    debug::writeLine(debug::LogFile("kernel"), "kernel", Narrow(buf));
}

void OutputDebugStringW(LPCWSTR text) { debug::writeLine(debug::LogFile("kernel"), "kernel", Narrow(text)); }

BOOL DbgInit(const char* ident) {
    {
        std::lock_guard<std::mutex> l(debug::st().mu);
        debug::st().dbgoutId = ident ? ObjectFileName(Widen(ident)) : "";
    }
    return TRUE;
}

BOOL DbgPrint(const char* text) {
    if (!text) return FALSE;
    debug::writeLine(debug::LogFile("dbgout"), "dbgout", text);
    return TRUE;
}

BOOL YADbgInit(const char* ident) {
    {
        std::lock_guard<std::mutex> l(debug::st().mu);
        debug::st().yadbgId = ident ? ObjectFileName(Widen(ident)) : "";
    }
    return TRUE;
}

BOOL YADbgPrint(const char* text) {
    if (!text) return FALSE;
    debug::writeLine(debug::LogFile("yadbgout"), "yadbgout", text);
    return TRUE;
}
