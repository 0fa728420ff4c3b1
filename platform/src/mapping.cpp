// File mappings backed by memory: named ones are shared regions of the root (run/mappings/),
// unnamed ones private memory. The memory lives while a mapping handle or a view holds it.
#include "plat/mapping.h"

#include <sys/mman.h>

#include <map>
#include <mutex>

#include "handles.h"
#include "shm.h"

namespace k7 {
namespace {

// Creates memory mappings and hands out views as plain pointers into them. CreateFileMappingW puts
// a shared region or an anonymous block into a Backing, which the handle object holds by
// shared_ptr. MapViewOfFile reaches it through the handle and enters the pointer, with a second
// reference, in a process-wide table. UnmapViewOfFile gets nothing but that pointer, so the table
// is its way back to the Backing.
struct Backing {
    std::unique_ptr<SharedRegion> region;
    void* priv = nullptr;
    size_t privSize = 0;
    Backing() = default;
    Backing(const Backing&) = delete;
    Backing& operator=(const Backing&) = delete;
    ~Backing() {
        if (priv) munmap(priv, privSize);
    }
    uint8_t* base() const { return static_cast<uint8_t*>(region ? region->data() : priv); }
    size_t size() const { return region ? region->size() : privSize; }
};

class MappingObj : public KObject {
public:
    MappingObj() : KObject(KType::Mapping) {}
    std::shared_ptr<Backing> backing;
    bool writable = false;
};

struct View {
    std::shared_ptr<Backing> backing;
    int count = 0;
};

struct ViewTable {
    std::mutex mu;
    std::map<const void*, View> views;
};

// Allocated once and not deleted, so no static destructor takes the table away from code that
// still unmaps views at exit.
ViewTable& views() {
    static ViewTable* t = new ViewTable;
    return *t;
}

}  // namespace
}  // namespace k7

HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES, DWORD protect, DWORD sizeHigh, DWORD sizeLow,
                          LPCWSTR name) {
    if (file != INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    DWORD page = protect & 0xFF;
    if (page != PAGE_READONLY && page != PAGE_READWRITE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    uint64_t size = (static_cast<uint64_t>(sizeHigh) << 32) | sizeLow;
    // Zero is refused because there is no file whose length could stand in for it. The upper bound
    // keeps the casts to size_t below lossless.
    if (size == 0 || size > SIZE_MAX / 2) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto backing = std::make_shared<k7::Backing>();
    bool existed = false;
    if (name && *name) {
        DWORD err = 0;
        backing->region = k7::SharedRegion::Open("mappings", name, static_cast<size_t>(size), &existed, &err);
        if (!backing->region) {
            SetLastError(err ? err : ERROR_GEN_FAILURE);
            return nullptr;
        }
    } else {
        void* p = mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        // Set only after the MAP_FAILED test: that value is not null, so the destructor would try
        // to unmap it.
        backing->priv = p;
        backing->privSize = static_cast<size_t>(size);
    }
    auto obj = std::make_shared<k7::MappingObj>();
    obj->backing = std::move(backing);
    obj->writable = page == PAGE_READWRITE;
    HANDLE h = k7::NewHandle(obj);
    // Written on success too, since the handle alone cannot tell the caller that the named region
    // was already there.
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

LPVOID MapViewOfFile(HANDLE mapping, DWORD access, DWORD offsetHigh, DWORD offsetLow, SIZE_T bytes) {
    auto m = k7::LookupAs<k7::MappingObj>(mapping, k7::KType::Mapping);
    if (!m) return nullptr;
    if ((access & FILE_MAP_WRITE) && !m->writable) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    uint64_t off = (static_cast<uint64_t>(offsetHigh) << 32) | offsetLow;
    size_t total = m->backing->size();
    // Subtracting off from total avoids a sum that could wrap. With total 0x3000, offset 0x1000
    // allows up to 0x2000 bytes; bytes 0 means the rest and needs at least one byte left.
    if (off > total || (bytes && bytes > total - off) || (!bytes && off == total)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    void* p = m->backing->base() + off;
    k7::ViewTable& t = k7::views();
    std::lock_guard<std::mutex> l(t.mu);
    // Keyed by address: two views at the same offset of one mapping share an entry with count 2
    // and need two unmaps.
    k7::View& v = t.views[p];
    v.backing = m->backing;
    v.count++;
    return p;
}

BOOL UnmapViewOfFile(LPCVOID view) {
    std::shared_ptr<k7::Backing> last;  // released outside the lock
    k7::ViewTable& t = k7::views();
    std::lock_guard<std::mutex> l(t.mu);
    auto it = t.views.find(view);
    if (it == t.views.end()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (--it->second.count == 0) {
        last = std::move(it->second.backing);
        t.views.erase(it);
    }
    return TRUE;
}
