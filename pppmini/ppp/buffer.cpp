/*
 * Implements the bounded byte buffer, the option view on top of it and the linked list that owns
 * such buffers. Appends go through Free or full, which keep mLength at or below mCapacity, and a
 * shortage is left in mError instead of being thrown. Each append clears mError first, so a caller
 * has to check it after every append that matters. The list shares one cursor among its iteration
 * and removal methods, so two walks over the same list cannot be nested.
 */
#include "buffer.h"

#include <cstring>
#include <new>

#include "pppdebug.h"
#include "pppdefs.h"

CBuffer::CBuffer(DWORD capacity) : mCapacity(capacity) {
    // A capacity of 0 still allocates one byte, so a null mData means that the allocation failed.
    mData = new (std::nothrow) BYTE[capacity ? capacity : 1];
    mState = mData ? kAllocated : kNoStorage;
}

CBuffer::CBuffer(const BYTE* bytes, DWORD count) : mCapacity(count) {
    mData = new (std::nothrow) BYTE[count ? count : 1];
    if (!mData) {
        mState = kNoStorage;
        return;
    }
    if (count) memcpy(mData, bytes, count);
    mLength = count;
    mState = kFilled;
}

// `other` must come from new, since it is deleted here. Its mData is cleared first; otherwise its
// destructor would free the storage that now belongs to this buffer.
CBuffer::CBuffer(CBuffer* other) {
    if (!other) return;
    mError = other->mError;
    mCapacity = other->mCapacity;
    mLength = other->mLength;
    mState = other->mState;
    mData = other->mData;
    other->mData = nullptr;
    other->mLength = 0;
    other->mState = kNoStorage;
    delete other;
}

CBuffer::~CBuffer() { delete[] mData; }

void CBuffer::Init() {
    mError = 0;
    mLength = 0;
}

bool CBuffer::full(DWORD need, const char* message) {
    // The subtraction cannot wrap because mLength never exceeds mCapacity. With capacity 10 and
    // length 7, a need of 3 fits and a need of 4 sets the error.
    if (mState != kNoStorage && mCapacity - mLength >= need) return false;
    mError = PPP_ERR_BUFFER_FULL;
    PppDbg(message, mCapacity);
    return true;
}

CBuffer& CBuffer::operator<<(BYTE b) {
    mError = 0;
    if (full(1, "&&& *** CBuffer::operator << (BYTE): buffer full (max = %d)\r\n")) return *this;
    mData[mLength++] = b;
    return *this;
}

CBuffer& CBuffer::operator<<(DWORD w) {
    mError = 0;
    // All or nothing: with three bytes free, nothing is written.
    if (full(4, "&&& *** CBuffer::operator << (DWORD): buffer full (max = %d)\r\n")) return *this;
    memcpy(mData + mLength, &w, 4);
    mLength += 4;
    return *this;
}

CBuffer& CBuffer::operator<<(const CBuffer* other) {
    mError = 0;
    if (!other || other->mLength == 0) return *this;
    DWORD n = other->mLength;
    DWORD room = Free();
    if (n > room) {
        // Called for the error code and the message; the part that fits is still appended below.
        full(n, "&&& *** CBuffer::operator << (CBuffer*): buffer full (max = %d)\r\n");
        n = room;
    }
    if (n) memcpy(mData + mLength, other->mData, n);
    mLength += n;
    return *this;
}

DWORD CBuffer::Append(const BYTE* bytes, DWORD count) {
    mError = 0;
    if (!bytes || count == 0) return 0;
    DWORD n = count;
    DWORD room = Free();
    if (n > room) {
        full(n, "&&& *** CBuffer::operator << : buffer full (max = %d)\r\n");
        n = room;
    }
    if (n) memcpy(mData + mLength, bytes, n);
    mLength += n;
    return n;
}

void CBuffer::AppendWordBE(WORD w) {
    *this << static_cast<BYTE>(w >> 8);
    // With one byte free, the high byte stays in the buffer and the low byte sets mError, so a
    // failed call can leave half a word behind.
    if (mError) return;
    *this << static_cast<BYTE>(w & 0xFF);
}

bool CBuffer::CopyOut(BYTE* dest, DWORD* size) const {
    if (!size) return false;
    // The room is compared with the capacity, not the length: 10 bytes held in a buffer of 1500
    // still need a destination of 1500.
    if (!dest || *size < mCapacity || mState == kNoStorage) {
        *size = 0;
        return false;
    }
    if (mLength) memcpy(dest, mData, mLength);
    *size = mLength;
    return true;
}

CBuffer* CBuffer::Clone() const {
    // The copy starts with no error and in state kAllocated, whatever the source reports.
    CBuffer* c = new (std::nothrow) CBuffer(mCapacity);
    if (!c) return nullptr;
    if (c->mState == kNoStorage) {
        delete c;
        return nullptr;
    }
    if (mLength) c->Append(mData, mLength);
    if (c->mError) {
        delete c;
        return nullptr;
    }
    return c;
}

void CBuffer::Truncate(DWORD length) {
    if (length < mLength) mLength = length;
}

bool CBuffer::SetLength(DWORD length) {
    if (mState == kNoStorage || length > mCapacity) return false;
    // Growing only moves the end; the writer must have filled the bytes that this takes in.
    mLength = length;
    return true;
}

void CBuffer::ReplaceStorage(BYTE* data, DWORD capacity, DWORD length) {
    // The old storage goes first, so `data` must not point into it. mError is left as it was.
    delete[] mData;
    mData = data;
    mCapacity = capacity;
    mLength = length;
    mState = kAllocated;
}

// ---- COption ----

BYTE COption::Type() {
    if (mState == kNoStorage || mLength < 1) {
        mError = PPP_ERR_OPTION_TYPE;
        return 0;
    }
    return mData[0];
}

BYTE COption::OptLength() {
    if (mState == kNoStorage || mLength < 2) {
        mError = PPP_ERR_OPTION_LENGTH;
        return 0;
    }
    return mData[1];
}

BYTE* COption::OptData() {
    if (mState == kNoStorage || mLength < 2) {
        mError = PPP_ERR_OPTION_DATA;
        return nullptr;
    }
    return mData + 2;
}

DWORD COption::OptDataLength() {
    if (mState == kNoStorage || mLength < 2) return 0;
    // The smaller of the length byte and the stored length counts, less the two header bytes:
    // length byte 10 with 6 bytes stored gives 4. A length byte below 2 gives 0.
    DWORD len = mData[1] < mLength ? mData[1] : mLength;
    return len > 2 ? len - 2 : 0;
}

// ---- CBufferList ----

CBufferList::CBufferList(Deleter deleter) : mDeleter(deleter) {}

CBufferList::~CBufferList() { DeleteAll(); }

bool CBufferList::Append(CBuffer* item) {
    Node* n = new (std::nothrow) Node{item, mTail, nullptr};
    if (!n) return false;
    if (mTail)
        mTail->next = n;
    else
        mHead = n;
    mTail = n;
    mCount++;
    return true;
}

void CBufferList::unlink(Node* n) {
    if (n->prev)
        n->prev->next = n->next;
    else
        mHead = n->next;
    if (n->next)
        n->next->prev = n->prev;
    else
        mTail = n->prev;
    // Keeps the cursor off the freed node. After a removal at the cursor, Current gives the
    // following item, while Next would skip it.
    if (mCursor == n) mCursor = n->next;
    mCount--;
    delete n;
}

CBuffer* CBufferList::TakeHead() {
    if (!mHead) return nullptr;
    CBuffer* item = mHead->item;
    unlink(mHead);
    return item;
}

CBuffer* CBufferList::First() {
    mCursor = mHead;
    return mCursor ? mCursor->item : nullptr;
}

CBuffer* CBufferList::Next() {
    if (mCursor) mCursor = mCursor->next;
    return mCursor ? mCursor->item : nullptr;
}

CBuffer* CBufferList::Current() { return mCursor ? mCursor->item : nullptr; }

CBuffer* CBufferList::TakeCurrent() {
    if (!mCursor) return nullptr;
    CBuffer* item = mCursor->item;
    unlink(mCursor);
    return item;
}

void CBufferList::DeleteAll() {
    while (mHead) {
        CBuffer* item = mHead->item;
        // The item pointer is read before its node is freed, and the item is unlinked before the
        // deleter runs.
        unlink(mHead);
        if (mDeleter)
            mDeleter(item);
        else
            delete item;
    }
    mCursor = nullptr;
}
