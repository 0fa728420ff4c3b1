// Plug-ins for the shell's tests. Built twice: with FuncName listing "a/b/" while only "a" exists,
// and (K7_NO_FUNCNAME) without FuncName at all, which the shell must refuse.
// a: answers "[<parameters>]" and CR LF on the data channel.
#include <string>

#include "csock.h"
#include "plat/text.h"

extern "C" {

#ifndef K7_NO_FUNCNAME
__attribute__((visibility("default"))) const char* FuncName() { return "a/b/"; }
#endif

__attribute__((visibility("default"))) int a(WCHAR* params, CSock* data) {
    std::string out = "[" + k7::Narrow(params) + "]\r\n";
    return data->Send(out.data(), static_cast<int>(out.size())) ? 1 : 0;
}
}
