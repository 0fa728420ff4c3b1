/*
 * Keeps a process-wide list of loaded libraries and runs their functions by command word. A call
 * looks the word up in the list, loads the library when it is not there, and then runs each listed
 * function whose name equals the word, each with its own data channel. Function addresses are
 * resolved once, at loading, and stay usable only while the library is loaded. The list has no
 * lock, so its users must not overlap.
 */
#include "plugins.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "k7utils.h"
#include "plat/modules.h"
#include "plat/text.h"
#include "shell.h"

namespace k7shell {
namespace {

// A function list longer than this is no list.
constexpr size_t kFuncNameMax = 4096;

struct PluginFunction {
    std::string name;
    PluginFunctionFn fn;
};

// Held through unique_ptr, so a Plugin keeps its address when the list grows and the pointers from
// find and load stay good until UnloadPlugins.
struct Plugin {
    std::string name;
    HMODULE module = nullptr;
    std::vector<PluginFunction> functions;
    PluginLastErrorFn lastError = nullptr;
};

std::vector<std::unique_ptr<Plugin>>& plugins() {
    static auto* list = new std::vector<std::unique_ptr<Plugin>>;
    return *list;
}

Plugin* find(const char* word) {
    Plugin* hit = nullptr;
    for (auto& p : plugins())
        if (!hit && p->name == word) hit = p.get();
    return hit;
}

Plugin* load(const char* word) {
    WCHAR file[MAX_PATH];
    k7::FormatW(file, MAX_PATH, u"%S.DLL", word);
    HMODULE module = LoadLibraryW(file);
    if (!module) {
        Dbg(kZoneTrace, "Cannot load library !\r\n");
        return nullptr;
    }
    auto funcName = reinterpret_cast<PluginFuncNameFn>(GetProcAddressW(module, u"FuncName"));
    if (!funcName) {
        Dbg(kZoneTrace, "Cannot find function 'FuncName' in library !\r\n");
        // Nothing was added to the list, so the next call with this word tries to load the library
        // again.
        FreeLibrary(module);
        return nullptr;
    }
    auto p = std::make_unique<Plugin>();
    p->name = word;
    p->module = module;
    // Optional: null when the library does not export it, which CallPlugin checks.
    p->lastError = reinterpret_cast<PluginLastErrorFn>(GetProcAddressW(module, u"LastError"));

    const char* text = funcName();
    size_t len = text ? strnlen(text, kFuncNameMax) : 0;
    std::string name;
    // A name counts only once its '/' is reached: "a/b/" gives a and b, "a/b" gives a alone. Names
    // that the library does not export are traced and left out.
    for (size_t i = 0; i < len; ++i) {
        if (text[i] != '/') {
            name += text[i];
            continue;
        }
        auto fn = reinterpret_cast<PluginFunctionFn>(GetProcAddressW(module, k7::Widen(name).c_str()));
        if (fn)
            p->functions.push_back({name, fn});
        else
            Dbg(kZoneTrace, "Cannot find function '%a' in library !\r\n", name.c_str());
        name.clear();
    }
    plugins().push_back(std::move(p));
    return plugins().back().get();
}

}  // namespace

PluginCall CallPlugin(CSession&, const char* word, const char* params) {
    Dbg(kZoneTrace, "StartDLL: name=%s\r\n", word);
    Plugin* p = find(word);
    if (!p) p = load(word);
    if (!p) return PluginCall::kCannotCall;

    WCHAR wideParams[kWordMax + 1];
    // Stays kDone when the library is loaded but lists no function of this name.
    PluginCall result = PluginCall::kDone;
    for (const auto& f : p->functions) {
        if (f.name != word) continue;
        CSock* data = TakeDataChannel();
        if (!data) {
            // A plug-in must never see a missing channel; the call does not take place.
            Dbg(kZoneTrace, "*** no data channel for dll function '%a'\r\n", f.name.c_str());
            result = PluginCall::kFailed;
            continue;
        }
        Dbg(kZoneTrace, "Calling dll function '%a'...\r\n", f.name.c_str());
        c2t(wideParams, params, kWordMax + 1);  // fresh for each call: a function may change it
        // LastError is asked only after a result of 0. Without that export, or when it returns 0,
        // the call still counts as done.
        if (f.fn(wideParams, data) == 0 && p->lastError && p->lastError() != 0) {
            Dbg(kZoneTrace, "Dll function returned an error\r\n");
            result = PluginCall::kFailed;
        }
        // The channel belongs to this loop, so a plug-in must neither delete it nor keep it after
        // returning.
        delete data;
    }
    return result;
}

int CmdDlls(CSession& s, const char* rest) {
    char first[kWordMax + 1];
    FirstWord(rest, first, sizeof first);
    const bool funcs = strcmp(first, "-funcs") == 0;
    for (const auto& p : plugins()) {
        s.Sendf("%s\r\n", p->name.c_str());
        if (funcs)
            for (const auto& f : p->functions) s.Sendf("  %s\r\n", f.name.c_str());
    }
    return 1;
}

void UnloadPlugins() {
    // No plug-in code may be running here. Emptying the list afterwards drops the function
    // addresses, which are dead once the libraries are freed.
    for (auto& p : plugins()) FreeLibrary(p->module);
    plugins().clear();
    Dbg(kZoneTrace, "dlls unloaded\r\n");
}

}  // namespace k7shell
