// Handle table of the platform layer: every HANDLE the layer gives out names a KObject here.
// Internal to platform/; deliverables see only HANDLE.
#pragma once

#include <memory>

#include "plat/types.h"

namespace k7 {

enum class KType { File, Device, Event, Thread, Process, Mapping, FindFile, Module, Other };

class KObject {
public:
    explicit KObject(KType t) : type_(t) {}
    virtual ~KObject() = default;
    KObject(const KObject&) = delete;
    KObject& operator=(const KObject&) = delete;
    KType type() const { return type_; }
    // Called once when the last handle to the object is closed (before destruction).
    virtual void OnClose() {}

private:
    KType type_;
};

// What GetCurrentThread gives: names the calling thread wherever a thread handle is taken; closing
// it does nothing.
inline const HANDLE kCurrentThreadPseudoHandle = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2));

// Enters an object in the table and returns its new handle (never null, never INVALID_HANDLE_VALUE).
HANDLE NewHandle(std::shared_ptr<KObject> obj);
// Another handle to the same object (DuplicateHandle-like; the object lives until all are closed).
HANDLE DupHandle(HANDLE h);
// The object behind a handle, or null (last error ERROR_INVALID_HANDLE) when the handle is unknown.
std::shared_ptr<KObject> LookupHandle(HANDLE h);
template <class T>
std::shared_ptr<T> LookupAs(HANDLE h, KType t) {
    auto o = LookupHandle(h);
    if (!o || o->type() != t) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return std::static_pointer_cast<T>(o);
}

}  // namespace k7
