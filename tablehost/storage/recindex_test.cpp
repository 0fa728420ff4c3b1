/*
 * Checks the record index: order and predecessor search, bounds and id counter as entries go, and
 * the end of the 32-bit id range. Put links new entries in any order of ids. What is still linked
 * at the end is destroyed with the index, while a removed entry has to be deleted by the test.
 */
#include "storage/recindex.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<DWORD> Ids(CRecIndex& idx) {
    std::vector<DWORD> v;
    for (CRecEntry* e = idx.Next(nullptr); e; e = idx.Next(e)) v.push_back(e->GetId());
    return v;
}

CRecEntry* Put(CRecIndex& idx, DWORD id) {
    CRecEntry* e = new CRecEntry(id);
    idx.Insert(e, idx.Find(id));
    return e;
}

TEST(RecIndex, FindGivesTheEntryOrItsPredecessor) {
    CRecIndex idx(0);
    EXPECT_EQ(idx.Find(5), nullptr);
    for (DWORD id : {10u, 30u, 20u}) Put(idx, id);
    EXPECT_EQ(Ids(idx), (std::vector<DWORD>{10, 20, 30}));
    EXPECT_EQ(idx.Find(5), nullptr);
    EXPECT_EQ(idx.Find(10)->GetId(), 10u);
    EXPECT_EQ(idx.Find(15)->GetId(), 10u);
    EXPECT_EQ(idx.Find(29)->GetId(), 20u);
    EXPECT_EQ(idx.Find(99)->GetId(), 30u);
    EXPECT_EQ(idx.GetLowId(), 10u);
    EXPECT_EQ(idx.GetHighId(), 30u);
    // The counter follows the highest id inserted, 30, although 20 came last.
    EXPECT_EQ(idx.NextId(), 31u);
    EXPECT_EQ(idx.NextId(), 32u);
}

TEST(RecIndex, RemoveMovesBoundsAndEmptyIndexStartsAtOne) {
    CRecIndex idx(3);
    EXPECT_EQ(idx.GetMaxRec(), 3);
    CRecEntry* a = Put(idx, 1);
    CRecEntry* b = Put(idx, 2);
    CRecEntry* c = Put(idx, 3);
    idx.Remove(c);
    delete c;
    EXPECT_EQ(idx.GetHighId(), 2u);
    EXPECT_EQ(idx.NextId(), 4u);  // not given back while others remain
    idx.Remove(a);
    delete a;
    EXPECT_EQ(idx.GetLowId(), 2u);
    EXPECT_EQ(idx.Find(1), nullptr);
    idx.Remove(b);
    delete b;
    EXPECT_EQ(idx.GetCount(), 0);
    EXPECT_EQ(idx.First(), nullptr);
    EXPECT_EQ(idx.Last(), nullptr);
    EXPECT_EQ(idx.NextId(), 1u);
    // Lives on the stack, so the index must not take it over.
    CRecEntry stray(7);
    idx.Remove(&stray);  // not in the index: nothing happens
    EXPECT_EQ(idx.GetCount(), 0);
}

TEST(RecIndex, ClearAndIdsUsedUp) {
    CRecIndex idx(0);
    // Leaves a single id, 0xFFFFFFFF, to give out.
    Put(idx, 0xFFFFFFFEu);
    EXPECT_EQ(idx.NextId(), 0xFFFFFFFFu);
    EXPECT_EQ(idx.NextId(), 0u);  // used up
    // A low id can still be inserted by hand when the counter has run out.
    Put(idx, 4);
    EXPECT_EQ(Ids(idx), (std::vector<DWORD>{4, 0xFFFFFFFEu}));
    idx.Clear();
    EXPECT_EQ(idx.GetCount(), 0);
    EXPECT_EQ(idx.NextId(), 1u);
}

}  // namespace
