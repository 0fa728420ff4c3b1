// Debug output of the table server: one line per event, "Tabsrv: " for traces and "*** Tabsrv: "
// for errors, selected by DebugMask, written to the kernel debug channel and/or the debug library.
// Every part of the server reports through these calls.
#pragma once

#include <functional>
#include <string>

#include "plat/types.h"

// Enabled levels; 0x11 from the start of the process.
extern WORD DebugMask;

// Level bits used by the server: 0x80 always, 2 statement trace, 8 connection events.
constexpr WORD DBG_ALWAYS = 0x80;
constexpr WORD DBG_STATEMENT = 2;
constexpr WORD DBG_CONNECTION = 8;

void print(WORD level, const char* text, const char* arg = nullptr);
void printInt(WORD level, const char* text, int number);
// The error forms always give false, so that callers can return their result.
bool printError(const char* text, const char* arg = nullptr);
bool printErrorInt(const char* text, int number);
// As printError, and the line (without its prefix) also goes to the test log.
bool printErrorLogged(const char* text, const char* arg = nullptr);
bool printErrorLoggedInt(const char* text, int number);

namespace tabsrv {

// Which outputs are on (settings RETAIL and DBGMSG).
void SetDebugOutputs(bool kernel, bool dbglib);
// Where the logged error forms put their line; the server points it at its test-log queue.
void SetErrorLogSink(void (*sink)(const char* line));
// Every line that passes the level test also goes here, whether an output is on or not. For tests;
// set it before other threads run.
void SetDebugCapture(std::function<void(const std::string& line)> capture);
// True when a line of this level would be written anywhere: callers test it before formatting
// texts that cost time.
bool DebugWanted(WORD level);

}  // namespace tabsrv
