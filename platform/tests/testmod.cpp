// A library for the module tests: it exports "FuncName" and "a"; it uses wcslen of the platform,
// which a lookup in this library must not find.
#include "plat/text.h"

extern "C" {

__attribute__((visibility("default"))) const char* FuncName() { return "a/b/"; }

__attribute__((visibility("default"))) int a(const WCHAR* params, void*) {
    return static_cast<int>(wcslen(params)) + 1;
}
}
