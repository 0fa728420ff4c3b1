// Record files: layout on file, the start-up scan, damaged files, ids and the Log maximum.
#include "storage/pfile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "storage/rawrec.h"
#include "storage/test_support.h"
#include "testutil.h"

using thtest::Add;
using thtest::Dump;
using thtest::Entry;
using thtest::Update;

namespace {

// AUTO_ID has a field definition in the file header but takes no room among the stored values,
// since the id stands in each block header. The fixed area is therefore 24 bytes: int and float
// with 4 bytes of value and a 4-byte set flag each, and 8 bytes for the date. The text follows in
// continuation blocks.
const char* kFiveTypes =
    "TABLE T\n"
    "ITEM AUTO_ID N Y\n"
    "ITEM Zahl I Y\n"
    "ITEM Wert F2 Y\n"
    "ITEM Zeit DT Y\n"
    "ITEM Text A Y\n"
    "END\n";

// Bytes from hex pairs; "FF*20" repeats a byte.
std::string Hex(const char* s) {
    // Input must consist of whole two-digit pairs, because the pointer moves on by two whatever
    // sscanf found. The repeat count is decimal: "00*12" gives v = 0 and n = 12, so twelve zero
    // bytes are appended.
    std::string out;
    while (*s) {
        if (*s == ' ') {
            ++s;
            continue;
        }
        unsigned v = 0;
        sscanf(s, "%2x", &v);
        s += 2;
        int n = 1;
        if (*s == '*') {
            char* end = nullptr;
            n = static_cast<int>(strtol(s + 1, &end, 10));
            s = end;
        }
        out.append(static_cast<size_t>(n), static_cast<char>(v));
    }
    return out;
}

// The length is passed explicitly so that the terminating zero becomes part of the string, as it
// does on file: "abc" gives 4 bytes.
std::string Z(const char* text) { return std::string(text, strlen(text) + 1); }

class PFileTest : public ::testing::Test {
protected:
    // Declared before cat, so it is destroyed after it and the directory outlives the open record
    // files.
    k7test::ScratchRoot root{"pfile"};
    std::unique_ptr<CDBTables> cat;

    void SetUp() override { CPFile::SetDataDir("\\VarnFlash"); }
    void TearDown() override {
        // The catalog goes first, so its files are closed while the data directory they were
        // opened under is still set.
        cat.reset();
        CPFile::SetDataDir("");
    }
    // Stands for a restart: the old catalog is closed before the new one scans the same files.
    // Each CDBTable, CPFile and CRecEntry pointer from before the call is dead afterwards, so
    // tests must fetch them again.
    CDBTable* Open(const char* schema = kFiveTypes) {
        cat.reset();
        bool ok = false;
        cat = thtest::LoadSchema(schema, nullptr, &ok);
        EXPECT_TRUE(ok);
        return cat->GetCount() ? cat->GetAt(0) : nullptr;
    }
    // Reads the raw bytes through the scratch directory, not through CPFile. Several tests call it
    // with the table still open and so rely on finished calls being visible in the file without a
    // close.
    std::string File(const char* name = "T.dat") { return root.read(std::string("VarnFlash/") + name); }
};

// Pins the file format byte by byte. If this fails after a change to the layout, files already
// written can no longer be read the same way.
TEST_F(PFileTest, ByteImageOfASmallFile) {
    CDBTable* t = Open();
    CPFile* f = t->GetFile();
    EXPECT_EQ(f->GetFldsLen(), 24);
    // 12 bytes of block header plus the 24 of the fixed area. The data start below is 8 bytes of
    // file header plus 5 field definitions of 4 bytes.
    EXPECT_EQ(f->GetBlkLen(), 36);
    EXPECT_EQ(f->GetDataStart(), 28);
    ASSERT_TRUE(Add(t, {"5", "1.5", "2005.06.03.14.22.08", "abc"}));
    ASSERT_TRUE(Add(t, {"-1", nullptr, nullptr, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123"}));
    // The new copy goes behind record 2 although it is no longer than the old one, because an
    // update does not overwrite its own blocks. Afterwards only the header of the old first block
    // is zeroed; continuation block 1 keeps its id and count, and its datalen of 0 keeps it from
    // counting as a record start.
    ASSERT_TRUE(Update(t, Entry(t, 1), {{1, "6"}}));
    // The data length counts block headers too: 36 for the first block, 12 for the header of the
    // second and 4 for "abc" with its zero, 52 in all (hex 34 in the image).
    EXPECT_EQ(Entry(t, 1)->mDataLen, 52);
    EXPECT_EQ(Entry(t, 2)->mDataLen, 91);

    std::string want =
        // header: Version 1, FldCnt 5, 0, FFFF; one field definition per column (type, persist)
        Hex("01 00 05 00 00 00 FF FF") + Hex("01 01 00 00 02 01 00 00 03 01 00 00 04 01 00 00 05 01 00 00") +
        // block 0: record 1, first copy, header cleared by the update
        Hex("00*12") + Hex("05 00 00 00 01 00 00 00") + Hex("00 00 C0 3F 01 00 00 00") +
        Hex("00 A8 A0 9F 47 68 C5 01") +
        // block 1: its continuation, text "abc"
        Hex("00 00 00 00 01 00 00 00 01 00 00 00") + Z("abc") + Hex("FF*20") +
        // block 2: record 2, datalen 91 = 36 + 36 + 12 + 7; an absent float and date are zeros
        Hex("5B 00 00 00 01 00 00 00 02 00 00 00") + Hex("FF FF FF FF 01 00 00 00") + Hex("00*16") +
        // blocks 3 and 4: the text crosses from one block into the next behind its header
        Hex("00 00 00 00 01 00 00 00 02 00 00 00") + "ABCDEFGHIJKLMNOPQRSTUVWX" +
        Hex("00 00 00 00 01 00 00 00 02 00 00 00") + Z("YZ0123") + Hex("FF*17") +
        // blocks 5 and 6: record 1, second copy (update count 2) at the end
        Hex("34 00 00 00 02 00 00 00 01 00 00 00") + Hex("06 00 00 00 01 00 00 00") + Hex("00 00 C0 3F 01 00 00 00") +
        Hex("00 A8 A0 9F 47 68 C5 01") + Hex("00 00 00 00 02 00 00 00 01 00 00 00") + Z("abc") + Hex("FF*20");
    ASSERT_EQ(want.size(), 28u + 7 * 36);
    EXPECT_EQ(File(), want);

    Open();
    std::vector<std::string> rows = {"1|6|1.50|2005.06.03.14.22.08|abc",
                                     "2|-1|null|null|ABCDEFGHIJKLMNOPQRSTUVWXYZ0123"};
    EXPECT_EQ(Dump(cat->GetAt(0)), rows);
}

TEST_F(PFileTest, OneBlockRecords) {
    CDBTable* t = Open("TABLE T\nITEM AUTO_ID N Y\nITEM A I Y\nEND\n");
    EXPECT_EQ(t->GetFile()->GetFldsLen(), 8);
    // Header and fixed area need just 20 bytes here, yet the block is 32 long; the 12 bytes left
    // over are filled with FF.
    EXPECT_EQ(t->GetFile()->GetBlkLen(), 32);
    ASSERT_TRUE(Add(t, {"7"}));
    EXPECT_EQ(Entry(t, 1)->mDataLen, 20);
    EXPECT_EQ(File(), Hex("01 00 02 00 00 00 FF FF 01 01 00 00 02 01 00 00") +
                          Hex("14 00 00 00 01 00 00 00 01 00 00 00 07 00 00 00 01 00 00 00 FF*12"));
}

TEST_F(PFileTest, UpdatesReuseFreedBlocksBestFit) {
    // Free space is tracked by runs of blocks. A record with a short text takes 2 blocks; 40
    // characters and the zero are 41 bytes, at 24 per continuation block, so 3 blocks.
    CDBTable* t = Open();
    ASSERT_TRUE(Add(t, {"1", nullptr, nullptr, "a"}));  // blocks 0-1
    ASSERT_TRUE(Add(t, {"2", nullptr, nullptr, std::string(40, 'b').c_str()}));  // 2-4
    ASSERT_TRUE(Add(t, {"3", nullptr, nullptr, "c"}));  // 5-6
    ASSERT_TRUE(Update(t, Entry(t, 2), {{4, "short"}}));  // 2 blocks: none free, at the end 7-8
    EXPECT_EQ(Entry(t, 2)->mBlkIndex, 7);
    // Blocks 0-1 would be long enough but still hold the current copy of record 1, so the run
    // freed by record 2 is used. That leaves block 4 free, and 0-1 once the update is done.
    ASSERT_TRUE(Update(t, Entry(t, 1), {{1, "11"}}));  // best fit into 2-4 (run of 3)
    EXPECT_EQ(Entry(t, 1)->mBlkIndex, 2);
    ASSERT_TRUE(Update(t, Entry(t, 3), {{1, "33"}}));  // now 0-1 (run of 2) fits best
    EXPECT_EQ(Entry(t, 3)->mBlkIndex, 0);
    EXPECT_EQ(t->GetFile()->GetBlockMap().GetBlkCnt(), 9);
    // Three records of 2 blocks are in use; blocks 4 to 6 are free. The same count after reopening
    // shows that the scan rebuilds the map from the file alone.
    EXPECT_EQ(t->GetFile()->GetBlockMap().GetUsedCnt(), 6);
    std::vector<std::string> want = {"1|11|null|null|a", "2|2|null|null|short", "3|33|null|null|c"};
    EXPECT_EQ(Dump(t), want);
    t = Open();
    EXPECT_EQ(Dump(t), want);
    EXPECT_EQ(t->GetFile()->GetBlockMap().GetUsedCnt(), 6);
}

// Header of a first block and the copy's record.
std::string Block1(WORD datalen, DWORD upd, DWORD id, int32_t value) {
    // One block of the kOneInt layout: 12 bytes of header, the value, a 4-byte set flag of 1, then
    // FF filler from byte 20 on. With datalen 0 the block looks like a continuation instead of a
    // record start.
    std::string b(32, '\xFF');
    BYTE* p = reinterpret_cast<BYTE*>(b.data());
    PutBlkHdr(p, PFILE_BLKHDR{datalen, 0, upd, id});
    memcpy(p + 12, &value, 4);
    p[16] = 1;
    p[17] = p[18] = p[19] = 0;
    return b;
}

const char* kOneInt = "TABLE T\nITEM AUTO_ID N Y\nITEM A I Y\nEND\n";
const std::string kOneIntHeader = Hex("01 00 02 00 00 00 FF FF 01 01 00 00 02 01 00 00");

// Two complete copies of one record can be on file when power goes between writing the new one and
// clearing the old. The higher update count wins wherever it lies; with equal counts (3 and 3) the
// copy further back wins.
TEST_F(PFileTest, NewestCompleteCopyWins) {
    struct Case {
        DWORD upd1;
        DWORD upd2;
        const char* value;
    } cases[] = {{1, 2, "2|20"}, {2, 1, "2|10"}, {3, 3, "2|20"}};
    for (const auto& c : cases) {
        root.write("VarnFlash/T.dat", kOneIntHeader + Block1(20, 1, 1, 5) + Block1(20, c.upd1, 2, 10) +
                                          Block1(20, c.upd2, 2, 20));
        CDBTable* t = Open(kOneInt);
        std::vector<std::string> want = {"1|5", c.value};
        EXPECT_EQ(Dump(t), want) << c.upd1 << " " << c.upd2;
        EXPECT_EQ(t->GetFile()->GetBlockMap().GetUsedCnt(), 2);
        // the losing copy is gone from the file, so deleting the record deletes it for good
        ASSERT_TRUE(t->GetFile()->DeleteRecord(Entry(t, 2)));
        t = Open(kOneInt);
        // Had the losing copy kept its header, this second scan would find it as the only copy of
        // record 2 and bring the deleted record back.
        EXPECT_EQ(Dump(t), std::vector<std::string>{"1|5"});
    }
}

TEST_F(PFileTest, FileCutInsideTheLastRecord) {
    CDBTable* t = Open();
    ASSERT_TRUE(Add(t, {"1", nullptr, nullptr, "first"}));
    ASSERT_TRUE(Add(t, {"2", nullptr, nullptr, std::string(30, 'x').c_str()}));  // 3 blocks
    cat.reset();
    std::string full = File();
    // Record 2 fills blocks 2-4 and the file is 28 + 5 * 36 = 208 bytes long. The cuts leave 207,
    // 178, 168 and 131 bytes, ending in blocks 4, 4, 3 and 2. The first removes a single filler
    // byte, and even that drops the record: its blocks must all be there in full.
    for (size_t cut : {full.size() - 1, full.size() - 30, full.size() - 40, full.size() - 36 * 2 - 5}) {
        root.write("VarnFlash/T.dat", full.substr(0, cut));
        t = Open();
        EXPECT_EQ(Dump(t), std::vector<std::string>{"1|1|null|null|first"}) << cut;
        // the space behind is free, and the next record goes there
        CRecEntry* e = Add(t, {"3", nullptr, nullptr, "third"});
        ASSERT_TRUE(e);
        // The id is 2 again as well, since the scan found no higher id than 1.
        EXPECT_EQ(e->mBlkIndex, 2);
        t = Open();
        std::vector<std::string> want = {"1|1|null|null|first", "2|3|null|null|third"};
        EXPECT_EQ(Dump(t), want);
    }
}

// A datalen of 40 is more than one 32-byte block, so the scan needs a second one with datalen 0
// and the same update count and id. Each of the first three cases breaks one of these conditions.
// The smallest valid datalen is 20, header plus fixed area, hence the 19.
TEST_F(PFileTest, BrokenRecordsBecomeFreeSpace) {
    std::string good = Block1(20, 1, 1, 5);
    struct Case {
        const char* what;
        std::string blocks;
    } cases[] = {
        // two-block record whose second block is another record's start
        {"next block is a record", Block1(40, 1, 2, 9) + Block1(20, 1, 3, 7)},
        {"other update count", Block1(40, 1, 2, 9) + Block1(0, 2, 2, 0)},
        {"other record id", Block1(40, 1, 2, 9) + Block1(0, 1, 4, 0)},
        {"datalen below the fixed area", Block1(19, 1, 2, 9)},
        {"missing second block", Block1(40, 1, 2, 9)},
    };
    for (const auto& c : cases) {
        root.write("VarnFlash/T.dat", kOneIntHeader + good + c.blocks);
        CDBTable* t = Open(kOneInt);
        std::vector<std::string> rows = Dump(t);
        ASSERT_GE(rows.size(), 1u) << c.what;
        EXPECT_EQ(rows[0], "1|5") << c.what;
        // Other rows are allowed, since a block that fails as a continuation can be a record of
        // its own, as record 3 in the first case. Only record 2 must not appear.
        for (size_t i = 1; i < rows.size(); ++i) EXPECT_NE(rows[i].substr(0, 2), "2|") << c.what;
        EXPECT_EQ(t->GetFile()->GetBlockMap().GetBlkCnt(), 1 + static_cast<LONG>(c.blocks.size() / 32)) << c.what;
    }
}

TEST_F(PFileTest, GarbageOpensWithoutCrash) {
    // The fixed seed makes each run see the same junk, so a failing round can be repeated. The
    // length grows by one byte a round, which also tests files ending in part of a block.
    std::mt19937 rng(7);
    for (int round = 0; round < 20; ++round) {
        std::string junk(32 * 40 + round, '\0');
        for (auto& ch : junk) ch = static_cast<char>(rng());
        // small datalens here and there, so that the scan takes some blocks for records
        for (size_t b = 0; b + 32 <= junk.size(); b += 96) junk[b + 1] = 0;
        root.write("VarnFlash/T.dat", kOneIntHeader + junk);
        CDBTable* t = Open(kOneInt);
        std::vector<std::string> before = Dump(t);
        for (const auto& row : before) EXPECT_EQ(row.find("unreadable"), std::string::npos) << row;
        // the file stays usable: a new record takes free blocks and nothing found is overwritten
        CRecEntry* e = Add(t, {"42"});
        ASSERT_TRUE(e) << round;
        DWORD id = e->GetId();
        t = Open(kOneInt);
        std::vector<std::string> after = Dump(t);
        // The new row is expected last, behind those the scan had accepted; a changed or missing
        // earlier row would mean that the add had taken blocks in use.
        before.push_back(std::to_string(id) + "|42");
        EXPECT_EQ(after, before) << round;
    }
}

TEST_F(PFileTest, HeaderThatDoesNotMatchIsNotOpened) {
    CDBTable* t = Open();
    ASSERT_TRUE(Add(t, {"1", nullptr, nullptr, "x"}));
    std::string good = File();
    // Each case changes one byte of a good file: version, field count, the type of column 2, and
    // the persist flag of column 3. Field definitions start at byte 8 and are 4 bytes each, so
    // column 2 is at 16 and the flag of column 3 at 21.
    struct Case {
        size_t at;
        char byte;
        const char* message;
    } cases[] = {
        {0, 2, "*** Tabsrv: \\VarnFlash/T.dat: InitFile Version =  2"},
        {2, 4, "*** Tabsrv: \\VarnFlash/T.dat: InitFile FldCnt =  4"},
        {8 + 4 * 2, 2, "*** Tabsrv: \\VarnFlash/T.dat: InitFile: ReadFile Field failed: field type"},
        {8 + 4 * 3 + 1, 0, "*** Tabsrv: \\VarnFlash/T.dat: InitFile: ReadFile Field failed: field props"},
    };
    for (const auto& c : cases) {
        std::string bad = good;
        bad[c.at] = c.byte;
        root.write("VarnFlash/T.dat", bad);
        thtest::DebugLines dbg;
        // A second CPFile on the same table is opened by hand, so that the result of InitFile can
        // be checked directly. A mismatch makes it return false but does not count as a hard
        // failure.
        CPFile probe(t, 0);
        EXPECT_FALSE(probe.InitFile(false)) << c.message;
        EXPECT_FALSE(probe.InitFailedHard());
        EXPECT_TRUE(dbg.HasLine(c.message)) << c.message;
    }
    // Five bytes are less than the 8-byte file header; the message ends with the number of bytes
    // found.
    root.write("VarnFlash/T.dat", good.substr(0, 5));
    thtest::DebugLines dbg;
    CPFile probe(t, 0);
    EXPECT_FALSE(probe.InitFile(false));
    EXPECT_FALSE(probe.InitFailedHard());
    EXPECT_TRUE(dbg.HasLine("*** Tabsrv: \\VarnFlash/T.dat: InitFile no file header  5"));
}

TEST_F(PFileTest, RecordIds) {
    CDBTable* t = Open(kOneInt);
    CPFile* f = t->GetFile();
    for (const char* v : {"1", "2", "3"}) ASSERT_TRUE(Add(t, {v}));
    ASSERT_TRUE(f->DeleteRecord(Entry(t, 3)));
    // While the file is open the highest id given out is remembered, even after its record is
    // deleted. A restart knows only the ids still on file, so below the highest is 2 and the next
    // record gets 3.
    EXPECT_EQ(Add(t, {"4"})->GetId(), 4u);  // not free again while others remain
    ASSERT_TRUE(f->DeleteRecord(Entry(t, 4)));
    t = Open(kOneInt);  // after a restart the id of a deleted last record comes back
    f = t->GetFile();
    EXPECT_EQ(Add(t, {"5"})->GetId(), 3u);
    ASSERT_TRUE(f->DelDataAll());
    // Deleting everything cuts the file back to its header and field definitions, so the next
    // record starts at block 0 with id 1.
    EXPECT_EQ(File(), kOneIntHeader);
    EXPECT_EQ(f->GetRecCount(), 0);
    CRecEntry* e = Add(t, {"6"});
    ASSERT_TRUE(e);
    EXPECT_EQ(e->GetId(), 1u);
    EXPECT_EQ(e->mBlkIndex, 0);
    for (CRecEntry* x = f->GetIndex()->Next(nullptr); x; x = f->GetIndex()->Next(x)) {
        ASSERT_TRUE(f->DeleteRecord(x));
        // Only the first record is to be deleted; leaving here keeps the loop from stepping on
        // from an entry that was just removed.
        break;
    }
    EXPECT_EQ(Add(t, {"7"})->GetId(), 1u);  // an empty table starts again at 1

    // AddData writes the new id into value 0
    thtest::Row r(t, {nullptr, "8"});
    ASSERT_TRUE(f->AddData(&r.list));
    EXPECT_EQ(r.Texts()[0], "2");
}

// At the maximum of 3, an add pushes out the record with the lowest id. Five adds leave ids 3 to
// 5, and numbering goes on instead of reusing 1 and 2.
TEST_F(PFileTest, LogTableKeepsItsMaximum) {
    CDBTable* t = Open("TABLE L Log 3 80\nITEM AUTO_ID N Y\nITEM A I Y\nEND\n");
    EXPECT_EQ(t->GetFile()->GetMaxRec(), 3);
    for (const char* v : {"10", "20", "30", "40", "50"}) ASSERT_TRUE(Add(t, {v}));
    std::vector<std::string> want = {"3|30", "4|40", "5|50"};
    EXPECT_EQ(Dump(t), want);
    t = Open("TABLE L Log 3 80\nITEM AUTO_ID N Y\nITEM A I Y\nEND\n");
    EXPECT_EQ(Dump(t), want);
    // One block per record, so the blocks of the two records pushed out really are free after the
    // restart.
    EXPECT_EQ(t->GetFile()->GetBlockMap().GetUsedCnt(), 3);
}

TEST_F(PFileTest, NonPersistentAndIndexedValues) {
    const char* schema =
        "TABLE T\nITEM AUTO_ID N Y\nITEM Code I Y I\nITEM Note A N\nITEM Count I N\nITEM Name A Y I\nEND\n";
    CDBTable* t = Open(schema);
    // Only Code takes fixed space: Count is not persistent and Name is a text.
    EXPECT_EQ(t->GetFile()->GetFldsLen(), 8);
    CRecEntry* e = Add(t, {"4", "in memory", "9", "disk"});
    ASSERT_TRUE(e);
    EXPECT_EQ(Dump(t), std::vector<std::string>{"1|4|in memory|9|disk"});
    ASSERT_TRUE(Update(t, e, {{2, "changed"}, {3, "10"}}));
    EXPECT_EQ(Dump(t), std::vector<std::string>{"1|4|changed|10|disk"});
    // the cache holds the indexed columns once a whole record was read
    ASSERT_TRUE(e->IsCached());
    CyaList* cached = e->GetCachedVals(false);
    // Code and Name, the columns marked I, in column order; the list is indexed by position in the
    // cache, not by column number.
    ASSERT_EQ(cached->GetCount(), 2);
    char buf[32];
    static_cast<CColVal*>(cached->GetAt(0))->GetText(buf, sizeof buf);
    EXPECT_STREQ(buf, "4");
    static_cast<CColVal*>(cached->GetAt(1))->GetText(buf, sizeof buf);
    EXPECT_STREQ(buf, "disk");
    // building without writing changes only what lives in memory
    {
        thtest::Row r(t);
        ASSERT_TRUE(t->GetFile()->ReadData(e, &r.list));
        r.at(2)->SetVal("not stored");
        r.at(1)->SetVal("99");
        // With false nothing goes to the file, so the persistent Code still reads as 4 while Note,
        // which lives only in memory, changes.
        ASSERT_TRUE(t->GetFile()->WriteValues(e, &r.list, false));
    }
    EXPECT_EQ(Dump(t), std::vector<std::string>{"1|4|not stored|10|disk"});
    {
        // a partial list fills only its own columns
        thtest::Row all(t);
        CyaList part;
        part.AddTail(all.at(4));
        ASSERT_TRUE(t->GetFile()->ReadData(e, &part));
        EXPECT_STREQ(all.at(4)->GetStr(), "disk");
        // Column 1 was not in the list and so stays unset, even though its value is stored in the
        // same record.
        EXPECT_FALSE(all.at(1)->IsSet());
        part.RemoveAll();
        // An empty list is refused rather than treated as a read of nothing.
        EXPECT_FALSE(t->GetFile()->ReadData(e, &part));
    }

    t = Open(schema);
    // Values that were not persistent are gone after the restart: the text reads as empty, the int
    // as null.
    EXPECT_EQ(Dump(t), std::vector<std::string>{"1|4||null|disk"});
}

TEST_F(PFileTest, TextLimits) {
    CDBTable* t = Open();
    // The longest text accepted: 299 characters, or 300 bytes with the terminating zero. One more
    // makes the add fail as a whole, and the reopened file shows no trace of it.
    std::string t299(299, 'x');
    ASSERT_TRUE(Add(t, {"1", nullptr, nullptr, t299.c_str()}));
    thtest::DebugLines dbg;
    EXPECT_FALSE(Add(t, {"2", nullptr, nullptr, std::string(300, 'y').c_str()}));
    EXPECT_TRUE(dbg.HasLine("*** Tabsrv: \\VarnFlash/T.dat: WriteValues: text too long"));
    EXPECT_TRUE(dbg.HasLine("*** Tabsrv: \\VarnFlash/T.dat: AddData failed"));
    t = Open();
    EXPECT_EQ(Dump(t), std::vector<std::string>{"1|1|null|null|" + t299});
    EXPECT_EQ(Add(t, {"3"})->GetId(), 2u);
}

TEST_F(PFileTest, MessagesCarryThePath) {
    thtest::DebugLines dbg;
    CDBTable* t = Open();
    ASSERT_TRUE(Add(t, {"1", nullptr, nullptr, "x"}));
    ASSERT_TRUE(Add(t, {"1", nullptr, nullptr, "x"}));
    // Cleared before reopening, because the close message of the old catalog is one of the lines
    // checked; it appears inside Open, ahead of the lines from the new scan.
    dbg.Clear();
    t = Open();
    EXPECT_TRUE(dbg.HasLine("Tabsrv: \\VarnFlash/T.dat: ~CPFile Close"));
    EXPECT_TRUE(dbg.HasLine("Tabsrv: \\VarnFlash/T.dat: BlkLen:  36  FldsLen:  24"));
    EXPECT_TRUE(dbg.HasLine("Tabsrv: \\VarnFlash/T.dat: Version: 1  FldCnt:   5"));
    // The second record starts at block 2 as each takes two blocks; its length is 36 + 12 + 2 for
    // "x" and its zero.
    EXPECT_TRUE(dbg.HasLine("Tabsrv: \\VarnFlash/T.dat: Record: Block:   2  ID:     2 upd:    1   DataLen:  50"));
    EXPECT_TRUE(dbg.HasLine("Tabsrv: \\VarnFlash/T.dat    :   BlkLen:  36   RecCnt:   2"));
    EXPECT_TRUE(dbg.HasLine("Tabsrv: BlkCnt:   4  Used:   4"));
    EXPECT_TRUE(dbg.HasLine("Tabsrv: XXXX"));
    dbg.Clear();
    EXPECT_FALSE(t->GetFile()->DeleteRecord(nullptr));
    // An entry made by hand was never given a block, so deleting or reading it must fail instead
    // of touching the file.
    CRecEntry ghost(77);
    EXPECT_FALSE(t->GetFile()->DeleteRecord(&ghost));
    EXPECT_TRUE(dbg.HasLine("*** Tabsrv: \\VarnFlash/T.dat: DelRecord: mBlkIndex undefined"));
    EXPECT_FALSE(t->GetFile()->ReadData(&ghost, nullptr));
}

}  // namespace
