// Byte buffers of the PPP stack: CBuffer (fixed capacity, bounded appends), COption (one
// configuration option in wire form) and CBufferList (an owning list of buffers or options).
// A buffer is owned by one thread at a time; handing it on passes the ownership.
#pragma once

#include "plat/types.h"

class CBuffer {
public:
    // State values.
    static constexpr LONG kNoStorage = -1;
    static constexpr LONG kAllocated = 0;
    static constexpr LONG kFilled = 1;

    explicit CBuffer(DWORD capacity);
    CBuffer(const BYTE* bytes, DWORD count);
    // Takes over the storage of `other` and destroys it.
    explicit CBuffer(CBuffer* other);
    virtual ~CBuffer();
    CBuffer(const CBuffer&) = delete;
    CBuffer& operator=(const CBuffer&) = delete;

    // Empties the buffer for reuse (capacity and storage stay).
    virtual void Init();

    BYTE* Data() { return mData; }
    const BYTE* Data() const { return mData; }
    DWORD Length() const { return mLength; }
    DWORD Capacity() const { return mCapacity; }
    DWORD Free() const { return mState == kNoStorage ? 0 : mCapacity - mLength; }
    LONG GetState() const { return mState; }
    DWORD GetError() const { return mError; }

    CBuffer& operator<<(BYTE b);
    // Native byte order: callers convert to network order first. Needs four free bytes.
    CBuffer& operator<<(DWORD w);
    CBuffer& operator<<(const CBuffer* other);
    // Appends what fits and returns the number of bytes appended.
    DWORD Append(const BYTE* bytes, DWORD count);
    // Appends a 16-bit value in network order (two single-byte appends).
    void AppendWordBE(WORD w);

    // Copies the content to dest if *size (in) is at least the capacity; *size (out) is the length
    // copied, 0 when dest is too small.
    bool CopyOut(BYTE* dest, DWORD* size) const;
    // A new buffer of the same capacity and content; none if that buffer reports an error.
    CBuffer* Clone() const;

    // Drops bytes from the end (keeps at most `length`).
    void Truncate(DWORD length);
    // For writers that fill Data() in place: the new length, at most the capacity.
    bool SetLength(DWORD length);

protected:
    // Replaces the storage (used by frame decoding); takes ownership of `data`.
    void ReplaceStorage(BYTE* data, DWORD capacity, DWORD length);
    bool full(DWORD need, const char* message);

    DWORD mError = 0;
    DWORD mCapacity = 0;
    DWORD mLength = 0;
    LONG mState = kNoStorage;
    BYTE* mData = nullptr;
};

// One configuration option: type (byte 0), length (byte 1), data (from byte 2).
class COption : public CBuffer {
public:
    using CBuffer::CBuffer;
    BYTE Type();
    BYTE OptLength();
    // Data bytes of the option (from byte 2), none without storage.
    BYTE* OptData();
    // Bytes that the data field really holds (length byte and storage both respected).
    DWORD OptDataLength();
};

// Ordered owning list. Items are deleted only by DeleteAll or the destructor.
class CBufferList {
public:
    using Deleter = void (*)(CBuffer*);
    explicit CBufferList(Deleter deleter = nullptr);
    ~CBufferList();
    CBufferList(const CBufferList&) = delete;
    CBufferList& operator=(const CBufferList&) = delete;

    // False (item not taken) when no list node could be allocated.
    bool Append(CBuffer* item);
    // Unlinks and returns the head (not deleted), none if the list is empty.
    CBuffer* TakeHead();
    DWORD Count() const { return mCount; }
    // Iteration: First resets the cursor; Next advances it. None at the end.
    CBuffer* First();
    CBuffer* Next();
    CBuffer* Current();
    // Unlinks the item at the cursor and returns it; the cursor moves on to the following item
    // (read it with Current).
    CBuffer* TakeCurrent();
    void DeleteAll();

private:
    struct Node {
        CBuffer* item;
        Node* prev;
        Node* next;
    };
    void unlink(Node* n);

    Node* mHead = nullptr;
    Node* mTail = nullptr;
    Node* mCursor = nullptr;
    DWORD mCount = 0;
    Deleter mDeleter;
};
