/*
 * Checks the byte buffer, the option reader and the linked list that the protocol code is built
 * on. Overfilling a buffer is checked twice, through its error value and through the message in
 * the debug log, which is why that test first sets up a scratch root and debug output. The list
 * test follows ownership with a buffer type that counts its living instances.
 */
#include "buffer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "plat/debug.h"
#include "pppdefs.h"
#include "testutil.h"

namespace {

std::string debugLog() {
    std::ifstream f(k7::debug::LogFile("yadbgout"));
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

TEST(CBuffer, AppendsStopAtCapacityWithTheirMessages) {
    k7test::ScratchRoot root;
    YADbgInit("NCOM");
    CBuffer b(4);
    b << BYTE(1) << BYTE(2) << BYTE(3) << BYTE(4);
    EXPECT_EQ(b.GetError(), 0u);
    b << BYTE(5);
    EXPECT_EQ(b.GetError(), PPP_ERR_BUFFER_FULL);
    EXPECT_EQ(b.Length(), 4u);
    EXPECT_EQ(b.Data()[3], 4);

    // A 32-bit append needs four free bytes or appends nothing.
    CBuffer w(6);
    // Three of the six bytes are taken, so the 32-bit value lacks one byte of room. The length
    // stays at 3, with no partial value written.
    w << BYTE(9) << BYTE(9) << BYTE(9) << DWORD(0x11223344);
    EXPECT_EQ(w.GetError(), PPP_ERR_BUFFER_FULL);
    EXPECT_EQ(w.Length(), 3u);
    w.Init();
    w << DWORD(0x11223344);
    EXPECT_EQ(w.GetError(), 0u);
    EXPECT_EQ(w.Data()[0], 0x44);  // native (little-endian) order

    // Ranges and buffers append what fits; the next successful append clears the error.
    CBuffer r(5);
    const BYTE src[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(r.Append(src, 3), 3u);
    // Five minus the three bytes already held leaves room for two; the return value is the number
    // actually copied.
    EXPECT_EQ(r.Append(src, 8), 2u);
    EXPECT_EQ(r.GetError(), PPP_ERR_BUFFER_FULL);
    CBuffer other(src, 8);
    CBuffer t(6);
    t << &other;
    EXPECT_EQ(t.Length(), 6u);
    EXPECT_EQ(t.GetError(), PPP_ERR_BUFFER_FULL);

    std::string log = debugLog();
    // The capacity in each message ties it to one of the buffers above, and the operator text
    // tells the two buffers of six bytes apart.
    EXPECT_NE(log.find("&&& *** CBuffer::operator << (BYTE): buffer full (max = 4)"), std::string::npos);
    EXPECT_NE(log.find("&&& *** CBuffer::operator << (DWORD): buffer full (max = 6)"), std::string::npos);
    EXPECT_NE(log.find("&&& *** CBuffer::operator << : buffer full (max = 5)"), std::string::npos);
    EXPECT_NE(log.find("&&& *** CBuffer::operator << (CBuffer*): buffer full (max = 6)"), std::string::npos);
}

TEST(CBuffer, ConstructionCopyOutCloneAndTakeOver) {
    const BYTE src[3] = {7, 8, 9};
    CBuffer a(src, 3);
    EXPECT_EQ(a.GetState(), CBuffer::kFilled);
    EXPECT_EQ(a.Capacity(), 3u);

    BYTE out[8] = {};
    // The size goes in as the room available and comes back as the number of bytes copied, so it
    // must be set again before the next call.
    DWORD size = 2;  // smaller than the capacity: nothing copied
    EXPECT_FALSE(a.CopyOut(out, &size));
    EXPECT_EQ(size, 0u);
    size = sizeof out;
    EXPECT_TRUE(a.CopyOut(out, &size));
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(out[2], 9);

    CBuffer* c = a.Clone();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->Capacity(), 3u);
    EXPECT_EQ(c->Data()[1], 8);
    CBuffer moved(c);  // takes the storage, destroys c
    EXPECT_EQ(moved.Length(), 3u);
    EXPECT_EQ(moved.Data()[0], 7);
}

TEST(COption, FieldsAndRecordsWithoutStorage) {
    const BYTE o[4] = {1, 4, 0x05, 0xDC};
    COption opt(o, 4);
    EXPECT_EQ(opt.Type(), 1);
    EXPECT_EQ(opt.OptLength(), 4);
    EXPECT_EQ(opt.OptDataLength(), 2u);
    EXPECT_EQ(opt.OptData()[1], 0xDC);

    // Each accessor records its own error, so GetError is read straight after each call, before
    // the next one replaces it.
    COption empty(static_cast<const BYTE*>(nullptr), 0);
    EXPECT_EQ(empty.Type(), 0);
    EXPECT_EQ(empty.GetError(), PPP_ERR_OPTION_TYPE);
    EXPECT_EQ(empty.OptLength(), 0);
    EXPECT_EQ(empty.GetError(), PPP_ERR_OPTION_LENGTH);
    EXPECT_EQ(empty.OptData(), nullptr);
    EXPECT_EQ(empty.GetError(), PPP_ERR_OPTION_DATA);

    // A length byte beyond the record does not let readers run past it.
    const BYTE lying[3] = {3, 200, 1};
    COption l(lying, 3);
    EXPECT_EQ(l.OptDataLength(), 1u);
}

// Overriding the virtual destructor keeps the count right when the list deletes through a CBuffer
// pointer.
struct Counted : CBuffer {
    static int alive;
    Counted() : CBuffer(1) { alive++; }
    ~Counted() override { alive--; }
};
int Counted::alive = 0;

TEST(CBufferList, OrderTakeIterateAndOwnership) {
    {
        CBufferList list;
        for (int i = 0; i < 3; i++) {
            auto* c = new Counted;
            *c << BYTE(i);
            ASSERT_TRUE(list.Append(c));
        }
        EXPECT_EQ(list.Count(), 3u);
        CBuffer* head = list.TakeHead();  // unlinked, not deleted
        EXPECT_EQ(head->Data()[0], 0);
        EXPECT_EQ(Counted::alive, 3);
        delete head;

        // Removing at the cursor while iterating keeps the rest in order.
        BYTE seen[4];
        int n = 0;
        // The loop header has no step, because removal already moves the cursor to the following
        // element. With 1 and 2 left, taking 1 makes Current() return 2, and calling Next() there
        // would skip it.
        for (CBuffer* b = list.First(); b;) {
            if (b->Data()[0] == 1) {
                delete list.TakeCurrent();
                b = list.Current();
            } else {
                seen[n++] = b->Data()[0];
                b = list.Next();
            }
        }
        EXPECT_EQ(n, 1);
        EXPECT_EQ(seen[0], 2);
        EXPECT_EQ(list.Count(), 1u);
    }
    EXPECT_EQ(Counted::alive, 0);  // the destructor deleted what was left
}

}  // namespace
