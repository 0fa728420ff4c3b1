// CRawRec, CDynRec and CBlockMap.
#include "storage/rawrec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "storage/blockmap.h"
#include "storage/dynrec.h"
#include "storage/test_support.h"

namespace {

// Header and fixed area take 12 + 24 = 36 bytes, the whole first block, so the text has to begin
// behind the second header, at 36 + 12 = 48.
TEST(RawRec, TextStartingAtBlockEndGoesToSecondBlock) {
    CRawRec r;
    // The 99 and 7 must not reach the buffer: StartWrite sets datalen to 0 and AddBlock sets
    // reserved to 0, both in the caller's struct.
    PFILE_BLKHDR h{99, 7, 3, 42};
    ASSERT_TRUE(r.StartWrite(36, 24, h));
    EXPECT_EQ(h.datalen, 0);
    EXPECT_EQ(r.GetCursor(), 36);
    EXPECT_EQ(r.GetRawLen(), 36);
    ASSERT_TRUE(r.PutString("abc"));
    EXPECT_EQ(r.GetRawLen(), 72);
    EXPECT_EQ(r.GetCursor(), 52);
    const BYTE* b = r.GetBuffer();
    // Four bytes, so the terminator is compared too.
    EXPECT_EQ(memcmp(b + 48, "abc", 4), 0);
    // both headers: datalen 0 (set by the caller later), reserved 0, updcnt 3, recid 42
    const BYTE hdr[12] = {0, 0, 0, 0, 3, 0, 0, 0, 42, 0, 0, 0};
    EXPECT_EQ(memcmp(b, hdr, 12), 0);
    EXPECT_EQ(memcmp(b + 36, hdr, 12), 0);
    for (int i = 52; i < 72; ++i) EXPECT_EQ(b[i], 0xFF) << i;
    for (int i = 12; i < 36; ++i) EXPECT_EQ(b[i], 0xFF) << i;  // fixed area left to the caller
}

TEST(RawRec, TextCrossingIntoNextBlock) {
    // The texts start at 12 + 8 = 20, so the first block takes 12 bytes and each later one 20. The
    // last text has 41 bytes with its terminator: 12 + 20 + 9, which ends at 64 + 12 + 9 = 85.
    // rawLen and cursor hold for the first text alone, before "z" follows.
    struct Case {
        const char* text;
        WORD rawLen;
        WORD cursor;
    } cases[] = {
        {"", 32, 21},
        {"12345678901", 32, 32},   // 12 bytes fill the first block exactly
        {"123456789012", 64, 45},  // the terminator goes behind the second header
        {"1234567890123456789012345678901234567890", 96, 85},
    };
    for (const auto& c : cases) {
        CRawRec w;
        PFILE_BLKHDR h{0, 0, 1, 5};
        ASSERT_TRUE(w.StartWrite(32, 8, h));
        ASSERT_TRUE(w.PutString(c.text));
        ASSERT_TRUE(w.PutString("z"));
        // "z" takes two bytes. After cursor 32 they do not fit in 32 and a second block comes;
        // after 85 they end at 87, within 96.
        EXPECT_EQ(w.GetRawLen(), c.rawLen + (c.cursor + 2 > c.rawLen ? 32 : 0)) << c.text;
        // read the blocks back as ReadRecord does and take the texts
        CRawRec r;
        ASSERT_TRUE(r.StartRead(32, 8, w.GetBuffer()));
        for (WORD off = 32; off < w.GetRawLen(); off += 32) ASSERT_TRUE(r.AppendBlock(w.GetBuffer() + off));
        // Ends the record right behind the terminator of "z", so the third GetString has no byte
        // left to take and must leave out empty.
        ASSERT_TRUE(r.SetRawLen(w.GetCursor()));
        char out[300];
        ASSERT_TRUE(r.GetString(out, 300));
        EXPECT_STREQ(out, c.text);
        EXPECT_EQ(r.GetCursor(), c.cursor) << c.text;
        ASSERT_TRUE(r.GetString(out, 300));
        EXPECT_STREQ(out, "z");
        EXPECT_FALSE(r.GetString(out, 300));
        EXPECT_STREQ(out, "");
    }
}

TEST(RawRec, GetStringLimits) {
    // 299 characters and the terminator just fill out[300]; 300 characters are one too many.
    std::string t299(299, 'x'), t300(300, 'y');
    CRawRec w;
    PFILE_BLKHDR h{0, 0, 1, 1};
    ASSERT_TRUE(w.StartWrite(32, 8, h));
    ASSERT_TRUE(w.PutString(t299.c_str()));
    ASSERT_TRUE(w.PutString(t300.c_str()));
    WORD end = w.GetCursor();
    ASSERT_TRUE(w.SetRawLen(end));
    // re-read in place: the cursor goes back behind the fixed area
    CRawRec r;
    ASSERT_TRUE(r.StartRead(32, 8, w.GetBuffer()));
    for (WORD off = 32; off < end; off += 32) ASSERT_TRUE(r.AppendBlock(w.GetBuffer() + off));
    ASSERT_TRUE(r.SetRawLen(end));
    char out[300];
    ASSERT_TRUE(r.GetString(out, 300));
    EXPECT_EQ(std::string(out), t299);
    thtest::DebugLines dbg;
    EXPECT_FALSE(r.GetString(out, 300));
    EXPECT_STREQ(out, "");
    EXPECT_TRUE(dbg.HasLine("*** Tabsrv: CRawRec::GetString: strlen > max"));
    // The failed GetString left the cursor on the terminator of the second text, so skipping moves
    // by that one byte, to the end of the record.
    EXPECT_TRUE(r.SkipString());
    EXPECT_EQ(r.GetCursor(), end);
    EXPECT_FALSE(r.GetString(out, 300));
    EXPECT_TRUE(dbg.HasLine("*** Tabsrv: CRawRec::GetString: no end of string"));
}

TEST(RawRec, IncreaseAndRawLen) {
    CRawRec r;
    // A request below 32 is raised to 32; the next one adds its full 40 to make 72.
    ASSERT_TRUE(r.increase(10));
    EXPECT_EQ(r.GetMemLen(), 32);
    ASSERT_TRUE(r.increase(40));
    EXPECT_EQ(r.GetMemLen(), 72);
    PFILE_BLKHDR h{0, 0, 1, 1};
    ASSERT_TRUE(r.StartWrite(32, 8, h));
    thtest::DebugLines dbg;
    // The memory holds 72 bytes and the single block uses 32. So 100 fails the memory check, while
    // 40 passes it and fails the check against the used length.
    EXPECT_FALSE(r.SetRawLen(100));
    EXPECT_TRUE(dbg.HasLine("*** Tabsrv: CRawRec::SetRawLen > mMemLen"));
    EXPECT_FALSE(r.SetRawLen(40));
    EXPECT_TRUE(dbg.HasLine("*** Tabsrv: CRawRec::SetRawLen > mRawLen"));
    EXPECT_TRUE(r.SetRawLen(20));
    EXPECT_EQ(r.GetRawLen(), 20);
}

TEST(RawRec, RecordStaysWithin16Bits) {
    CRawRec r;
    PFILE_BLKHDR h{0, 0, 1, 1};
    ASSERT_TRUE(r.StartWrite(32, 8, h));
    std::string big(250, 'q');
    thtest::DebugLines dbg;
    bool ok = true;
    int n = 0;
    // Each text takes 251 bytes. At most 2047 blocks of 32 fit, with room for 12 + 2046 * 20 =
    // 40932 bytes of text, so the 164th call fails. The limit of 1000 ends the loop should no call
    // ever fail.
    while (ok && n < 1000) {
        ok = r.PutString(big.c_str());
        ++n;
    }
    EXPECT_FALSE(ok);
    EXPECT_LT(n, 1000);
    EXPECT_TRUE(dbg.Has("CRawRec::AddBlock: increase failed"));
    EXPECT_LE(r.GetRawLen(), 0xFFFF);
}

TEST(DynRec, PutAndTakeInOrder) {
    CDynRec d;
    d.SetCursor(0);
    DWORD v = 0x01020304;
    ASSERT_TRUE(d.Append(&v, 4));
    // The size is the room made, not the bytes put in: 4 bytes were appended.
    EXPECT_EQ(d.GetSize(), 36);
    ASSERT_TRUE(d.Append("text", 5));
    std::string longer(100, 'L');
    ASSERT_TRUE(d.Append(longer.c_str(), 101));
    // 4 + 5 + 101 bytes are in by now, terminators included; how much spare room comes on top is
    // left open.
    EXPECT_GE(d.GetSize(), 110);
    d.SetCursor(0);
    const BYTE* p = d.ReadBytes(4);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(memcmp(p, &v, 4), 0);
    EXPECT_STREQ(d.ReadString(), "text");
    EXPECT_EQ(std::string(d.ReadString()), longer);
    EXPECT_EQ(d.ReadBytes(1), nullptr);
    EXPECT_EQ(d.ReadString(), nullptr);
    // putting again from 0 makes the record shorter
    d.SetCursor(0);
    ASSERT_TRUE(d.Append("x", 2));
    d.SetCursor(0);
    EXPECT_STREQ(d.ReadString(), "x");
    // The bytes of the longer record may still lie behind "x", but must no longer be readable.
    EXPECT_EQ(d.ReadString(), nullptr);
}

std::string MapText(CBlockMap& m) {
    std::string s;
    for (LONG b = 0; b < m.GetBlkCnt(); ++b) s += m.IsUsed(b) ? 'X' : '_';
    return s;
}

void SetMap(CBlockMap& m, const std::string& s) {
    m.Clear();
    // Free blocks are marked as well, so that a trailing '_' counts towards the length of the map.
    for (size_t b = 0; b < s.size(); ++b) m.SetUsed(static_cast<LONG>(b), s[b] == 'X', 1);
}

TEST(BlockMap, SetUsedCounts) {
    CBlockMap m;
    ASSERT_TRUE(m.SetUsed(5, true, 3));
    EXPECT_EQ(m.GetBlkCnt(), 8);
    EXPECT_EQ(MapText(m), "_____XXX");
    EXPECT_EQ(m.GetUsedCnt(), 3);
    // Marking blocks that are already used must not count them twice.
    ASSERT_TRUE(m.SetUsed(5, true, 3));
    EXPECT_EQ(m.GetUsedCnt(), 3);
    ASSERT_TRUE(m.SetUsed(6, false, 1));
    EXPECT_EQ(m.GetUsedCnt(), 2);
    ASSERT_TRUE(m.SetUsed(9, false, 1));
    EXPECT_EQ(m.GetBlkCnt(), 10);  // marking free at the end grows the count too
    thtest::DebugLines dbg;
    EXPECT_FALSE(m.SetUsed(-1, true, 1));
    EXPECT_TRUE(dbg.HasLine("*** Tabsrv: CBlockMap::SetUsed: pos undefined"));
    // Two used blocks are added to the two left from before, and the map now ends behind block
    // 100001.
    ASSERT_TRUE(m.SetUsed(100000, true, 2));  // far beyond a page
    EXPECT_EQ(m.GetBlkCnt(), 100002);
    EXPECT_EQ(m.GetUsedCnt(), 4);
    m.Clear();
    EXPECT_EQ(m.GetBlkCnt(), 0);
    EXPECT_EQ(m.GetUsedCnt(), 0);
}

// The smallest run that is long enough wins. In "X___X__X" two blocks go to the run of two at 5,
// not to the three at 1. A free run at the end of the map can grow: "X___" takes up to 10000
// blocks at 1, whereas the closed run in "X__X" cannot take 3.
TEST(BlockMap, BestFit) {
    struct Case {
        const char* map;
        LONG count;
        LONG first;
    } cases[] = {
        {"_X__X___", 2, 2}, {"_X__X___", 3, 5}, {"_X__X___", 1, 0}, {"XXXX", 1, -1},
        {"", 1, -1},        {"X___X__X", 2, 5}, {"X__X__X_", 2, 1},  // equal runs: the first
        {"X__X", 3, -1},    {"X___", 10000, 1}, {"X___", 10001, -1},
    };
    for (const auto& c : cases) {
        CBlockMap m;
        SetMap(m, c.map);
        EXPECT_EQ(m.FindFree(c.count), c.first) << c.map << " " << c.count;
    }
}

// The run index must give what walking the map gives, whatever was marked before.
TEST(BlockMap, RunIndexAgreesWithTheWalk) {
    // The fixed seed makes a failure repeatable.
    std::mt19937 rng(11);
    for (int round = 0; round < 200; ++round) {
        CBlockMap m;
        // Every fifth round starts in bulk mode and leaves it at operation 30; FindFree is
        // compared from there on, which shows that EndBulk brings the index up to date.
        bool bulk = round % 5 == 0;
        if (bulk) m.BeginBulk();
        for (int op = 0; op < 60; ++op) {
            // Odd rounds crowd the marks into 80 starting positions, even rounds spread them over
            // 300.
            LONG first = static_cast<LONG>(rng() % (round % 2 ? 80 : 300));
            // Mostly short stretches of 0 to 3 blocks, now and then up to 39; a count of 0 is
            // among them.
            LONG count = static_cast<LONG>(rng() % (rng() % 4 ? 4 : 40));
            ASSERT_TRUE(m.SetUsed(first, rng() % 3 != 0, count));
            if (bulk && op == 30) {
                m.EndBulk();
                bulk = false;
            }
            if (bulk) continue;
            for (LONG want : {0, 1, 2, 3, 5, 8, 13, 40, 9999, 10000, 10001})
                ASSERT_EQ(m.FindFree(want), m.FindFreeByScan(want)) << round << " " << op << " " << want;
        }
    }
    // runs of 10000 and more inside the map, against the tail
    CBlockMap m;
    m.SetUsed(0, true, 1);
    m.SetUsed(20001, true, 1);  // a run of 20000
    m.SetUsed(20003, true, 1);
    m.SetUsed(20004, false, 5);  // and a tail from 20004
    for (LONG want : {1, 2, 10000, 10001, 20000, 20001})
        EXPECT_EQ(m.FindFree(want), m.FindFreeByScan(want)) << want;
    // One block more than the tail may take, so the closed run of 20000 at 1 gets it.
    EXPECT_EQ(m.FindFree(10001), 1);
    // Block 20002 is a run of one and too short; the tail is a closer fit than the run of 20000.
    EXPECT_EQ(m.FindFree(3), 20004);
    // The former tail is now closed by block 200000 and runs from 20004 to 199999.
    m.SetUsed(200000, true, 1);  // a run of more than 100000 never fits
    EXPECT_EQ(m.FindFree(150000), -1);
    EXPECT_EQ(m.FindFreeByScan(150000), -1);
}

TEST(BlockMap, ShowLines) {
    CBlockMap m;
    SetMap(m, std::string(32, 'X') + "__X");
    thtest::DebugLines dbg;
    m.Show(nullptr);
    // One line shows 32 blocks, so the last 3 of the 35 go on a second line.
    std::vector<std::string> want = {"Tabsrv: BlkCnt:  35  Used:  33", "Tabsrv: " + std::string(32, 'X'),
                                     "Tabsrv: __X"};
    EXPECT_EQ(dbg.lines, want);
}

}  // namespace
