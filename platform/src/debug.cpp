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

// One line per call: time stamp, process id, the text without its trailing line end.
void writeLine(const std::string& file, const char* tag, const std::string& text) {
    SYSTEMTIME t;
    GetLocalTime(&t);
    std::string body = text;
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
    char head[64];
    snprintf(head, sizeof head, "%04d.%02d.%02d %02d:%02d:%02d.%03d [%d] ", t.wYear, t.wMonth, t.wDay, t.wHour,
             t.wMinute, t.wSecond, t.wMilliseconds, static_cast<int>(getpid()));
    std::string line = head + body + "\n";
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ssize_t n = write(fd, line.data(), line.size());
        (void)n;
        close(fd);
    }
    bool err;
    {
        std::lock_guard<std::mutex> l(st().mu);
        err = toStderr();
    }
    if (err) {
        std::string out = std::string(tag) + ": " + WideToUtf8(Widen(body)) + "\n";
        ssize_t n = write(2, out.data(), out.size());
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
