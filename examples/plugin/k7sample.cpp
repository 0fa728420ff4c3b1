// Sample plug-in of the maintenance shell.
//   upper <text>   sends the text back in capitals on the data channel, then CR LF
//   exists <path>  succeeds when the controller file or folder exists; else the call fails and
//                  LastError reports ERROR_FILE_NOT_FOUND
// The shell hands every function the parameter text and the data channel, which it owns.
#include <string>

#include "csock.h"
#include "plat/files.h"
#include "plat/text.h"

namespace {

DWORD gLastError = 0;

}  // namespace

extern "C" {

__attribute__((visibility("default"))) const char* FuncName() { return "upper/exists/"; }

__attribute__((visibility("default"))) int upper(WCHAR* params, CSock* data) {
    std::string text = k7::Narrow(params);
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    text += "\r\n";
    bool sent = data && data->Send(text.data(), static_cast<int>(text.size()));
    gLastError = sent ? DWORD{0} : DWORD{ERROR_BROKEN_PIPE};
    return sent ? 1 : 0;
}

__attribute__((visibility("default"))) int exists(WCHAR* params, CSock*) {
    const WCHAR* p = params;
    while (*p == u' ' || *p == u'\t') ++p;
    bool found = *p && GetFileAttributesW(p) != INVALID_FILE_ATTRIBUTES;
    gLastError = found ? DWORD{0} : DWORD{ERROR_FILE_NOT_FOUND};
    return found ? 1 : 0;
}

__attribute__((visibility("default"))) int LastError() { return static_cast<int>(gLastError); }
}
