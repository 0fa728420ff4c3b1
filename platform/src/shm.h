// Memory shared between the processes of one root: a file under run/<kind>/ mapped by every user.
// Each user holds a shared lock on the file for as long as it is mapped, so the first creator after
// all users went (or crashed) finds it unused and starts it afresh.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "plat/types.h"

namespace k7 {

class SharedRegion {
public:
    // Opens or creates the region `name` of `kind` ("events", "mappings") with at least `size` bytes.
    // existed: somebody else had it open. New regions are zero-filled.
    static std::unique_ptr<SharedRegion> Open(const std::string& kind, const std::u16string& name, size_t size,
                                              bool* existed, DWORD* err);
    // The same; `init` prepares a fresh region before any other process can open it.
    static std::unique_ptr<SharedRegion> Open(const std::string& kind, const std::u16string& name, size_t size,
                                              bool* existed, DWORD* err, const std::function<void(void*)>& init);
    ~SharedRegion();
    SharedRegion(const SharedRegion&) = delete;
    SharedRegion& operator=(const SharedRegion&) = delete;
    void* data() const { return data_; }
    size_t size() const { return size_; }
    // The same number in every process that has this region open (an order for locking several).
    uint64_t Id() const { return id_; }

private:
    SharedRegion() = default;
    int fd_ = -1;
    void* data_ = nullptr;
    size_t size_ = 0;
    uint64_t id_ = 0;
};

// A file name for an object name: letters, digits, '_' and '-' kept, the rest as %XX of UTF-8. Names
// too long for a file name keep their start and end in a hash of the whole.
std::string ObjectFileName(const std::u16string& name);

}  // namespace k7
