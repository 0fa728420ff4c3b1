/*
 * Builds each debug or error line in a fixed buffer on the stack and passes it to the outputs that
 * are switched on. The print forms all end in write, which tests level and outputs before it
 * formats, so a suppressed line costs little. The switches, the sink and the capture are plain
 * globals without a lock.
 */
#include "server/debugout.h"

#include <cstdio>
#include <cstring>

#include "plat/debug.h"
#include "plat/text.h"

WORD DebugMask = 0x11;

namespace {

// Counts the closing null, so a line has at most 299 characters.
constexpr size_t kLineMax = 300;
constexpr const char* kTracePrefix = "Tabsrv: ";
constexpr const char* kErrorPrefix = "*** Tabsrv: ";

bool gKernel = false;
bool gDbgLib = false;
void (*gErrorLog)(const char*) = nullptr;
std::function<void(const std::string&)> gCapture;

// Bit 0x80 on either side passes the line; otherwise one common bit is enough. With mask 0x11,
// level 1 passes and level 2 does not.
bool levelOn(WORD level) { return (level & 0x80) || (DebugMask & 0x80) || (level & DebugMask); }

// prefix + text, and " arg" only while the whole stays below the line limit.
void buildLine(char* line, const char* prefix, const char* text, const char* arg) {
    // snprintf returns the length the uncut text would have, so 300 or more means it was cut and
    // no argument may follow.
    int n = snprintf(line, kLineMax, "%s%s", prefix, text ? text : "");
    if (n < 0 || static_cast<size_t>(n) >= kLineMax || !arg) return;
    size_t len = static_cast<size_t>(n);
    if (len + 1 + strlen(arg) >= kLineMax) return;
    snprintf(line + len, kLineMax - len, " %s", arg);
}

void emit(const char* line) {
    if (gKernel) NKDbgPrintfW(u"%a\r\n", line);
    if (gDbgLib) {
        // Room for 299 characters, CR, LF and the null.
        char out[kLineMax + 2];
        snprintf(out, sizeof out, "%s\r\n", line);
        DbgPrint(out);
    }
    if (gCapture) gCapture(line);
}

bool anyOutput() { return gKernel || gDbgLib || gCapture; }

void write(WORD level, const char* prefix, const char* text, const char* arg, bool logged) {
    bool out = levelOn(level) && anyOutput();
    // A logged error still reaches the sink when every output is off.
    if (!out && !(logged && gErrorLog)) return;
    char line[kLineMax];
    buildLine(line, prefix, text, arg);
    if (out) emit(line);
    if (logged && gErrorLog) gErrorLog(line + strlen(prefix));
}

}  // namespace

void print(WORD level, const char* text, const char* arg) { write(level, kTracePrefix, text, arg, false); }

void printInt(WORD level, const char* text, int number) {
    char num[16];
    snprintf(num, sizeof num, "%d", number);
    write(level, kTracePrefix, text, num, false);
}

bool printError(const char* text, const char* arg) {
    // DBG_ALWAYS carries bit 0x80, so no value of DebugMask can silence an error.
    write(DBG_ALWAYS, kErrorPrefix, text, arg, false);
    return false;
}

bool printErrorInt(const char* text, int number) {
    char num[16];
    snprintf(num, sizeof num, "%d", number);
    write(DBG_ALWAYS, kErrorPrefix, text, num, false);
    return false;
}

bool printErrorLogged(const char* text, const char* arg) {
    write(DBG_ALWAYS, kErrorPrefix, text, arg, true);
    return false;
}

bool printErrorLoggedInt(const char* text, int number) {
    char num[16];
    snprintf(num, sizeof num, "%d", number);
    write(DBG_ALWAYS, kErrorPrefix, text, num, true);
    return false;
}

namespace tabsrv {

void SetDebugOutputs(bool kernel, bool dbglib) {
    gKernel = kernel;
    gDbgLib = dbglib;
}

void SetErrorLogSink(void (*sink)(const char*)) { gErrorLog = sink; }

void SetDebugCapture(std::function<void(const std::string&)> capture) { gCapture = std::move(capture); }

bool DebugWanted(WORD level) { return levelOn(level) && anyOutput(); }

}  // namespace tabsrv
