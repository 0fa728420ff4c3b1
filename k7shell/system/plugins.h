// Plug-in libraries: a command word that is no command of the shell names a library W.DLL and
// its function W. A library is loaded at its first call and stays loaded until the shell ends; its
// "FuncName" lists the functions it offers ("a/b/"), each called with the parameter text and a
// data channel that the PC opens for the call.
//
// The list is touched only by the client thread and by the unloading at the end.
#pragma once

#include "connection.h"

// What a plug-in exports (extern "C").
using PluginFuncNameFn = const char* (*)();
using PluginFunctionFn = int (*)(WCHAR* params, CSock* data);  // non-zero for success
using PluginLastErrorFn = int (*)();                            // non-zero: the last call failed

namespace k7shell {

enum class PluginCall {
    kDone,        // the library is loaded; its functions of that name ran
    kFailed,      // a function reported an error, or its data channel never came
    kCannotCall,  // no such library, or it has no "FuncName"
};

// word: the command word (the library's name); params: the raw line after its first blank.
PluginCall CallPlugin(CSession& s, const char* word, const char* params);

// "dlls" [-funcs]
int CmdDlls(CSession& s, const char* rest);

// Frees every library and empties the list ("dlls unloaded").
void UnloadPlugins();

}  // namespace k7shell
