/*
 * Maps numeric handles to shared objects under one mutex, with a second map counting the handles
 * per object. Creating or duplicating a handle adds an entry and a count; closing takes both back
 * and runs OnClose at zero. Lookups return shared ownership, so an object can outlive its last
 * handle while a caller still holds it.
 */
#include "handles.h"

#include <mutex>
#include <unordered_map>

namespace k7 {
namespace {

struct Table {
    std::mutex mu;
    std::unordered_map<uintptr_t, std::shared_ptr<KObject>> map;
    // Reference counts by object, so OnClose runs when the last handle goes.
    std::unordered_map<KObject*, int> refs;
    // Closing never winds this back: after 0x100 and 0x104 the next handle is 0x108, even if both
    // are closed.
    uintptr_t next = 0x100;
};

Table& table() {
    static Table* t = new Table;  // never destroyed: handles may be closed from static destructors
    return *t;
}

thread_local DWORD tls_last_error = 0;

}  // namespace

HANDLE NewHandle(std::shared_ptr<KObject> obj) {
    Table& t = table();
    std::lock_guard<std::mutex> l(t.mu);
    uintptr_t id = t.next;
    t.next += 4;
    // Must come before the move below, which leaves obj null.
    t.refs[obj.get()]++;
    t.map.emplace(id, std::move(obj));
    return reinterpret_cast<HANDLE>(id);
}

HANDLE DupHandle(HANDLE h) {
    auto o = LookupHandle(h);
    if (!o) return nullptr;
    return NewHandle(std::move(o));
}

std::shared_ptr<KObject> LookupHandle(HANDLE h) {
    Table& t = table();
    std::lock_guard<std::mutex> l(t.mu);
    auto it = t.map.find(reinterpret_cast<uintptr_t>(h));
    if (it == t.map.end()) {
        tls_last_error = ERROR_INVALID_HANDLE;
        return nullptr;
    }
    return it->second;
}

}  // namespace k7

DWORD GetLastError() { return k7::tls_last_error; }
void SetLastError(DWORD code) { k7::tls_last_error = code; }

BOOL CloseHandle(HANDLE h) {
    if (h == k7::kCurrentThreadPseudoHandle) return TRUE;
    k7::Table& t = k7::table();
    std::shared_ptr<k7::KObject> obj;
    bool last = false;
    {
        std::lock_guard<std::mutex> l(t.mu);
        auto it = t.map.find(reinterpret_cast<uintptr_t>(h));
        if (it == t.map.end()) {
            k7::tls_last_error = ERROR_INVALID_HANDLE;
            return FALSE;
        }
        obj = std::move(it->second);
        t.map.erase(it);
        auto r = t.refs.find(obj.get());
        if (--r->second == 0) {
            t.refs.erase(r);
            last = true;
        }
    }
    // Called with the mutex released, because it is not recursive and an OnClose that closes
    // another handle would lock it again.
    if (last) obj->OnClose();
    return TRUE;
}
