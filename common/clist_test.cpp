/*
 * Checks the locked list where it departs from CyaList, its growth steps, and its behaviour under
 * eight threads. The elements are owned by the tests, on the stack or in unique_ptrs, so DeleteAll
 * must not be used on these lists.
 */
#include "clist.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace {

struct Item : CyaObj {
    explicit Item(int v) : v(v) {}
    int v;
};

TEST(CList, DiffersFromCyaListWhereItShould) {
    Item a(1), b(2), c(3);
    CList l;
    l.AddTail(&a);
    l.InsertAt(-1, &b);  // negative index counts as very large: appends
    EXPECT_EQ(l.GetCount(), 2);
    EXPECT_EQ(l.GetAt(1), &b);
    EXPECT_EQ(l.GetAt(-1), nullptr);
    l.SetAt(-1, &c);
    l.RemoveAt(-1);
    EXPECT_EQ(l.GetCount(), 2);
    EXPECT_TRUE(l.Remove(&c));  // absent, still true, nothing removed
    EXPECT_EQ(l.GetCount(), 2);
    std::unique_ptr<CList> k(l.Clone(true));
    // Two elements, doubled for sorting.
    EXPECT_EQ(k->Capacity(), 4);
    EXPECT_EQ(k->GetAt(0), &a);
}

TEST(CList, GrowsLikeCyaList) {
    Item a(1);
    CList l;
    l.AddTail(&a);
    l.AddTail(&a);
    // The default list starts with one slot and grows by 64.
    EXPECT_EQ(l.Capacity(), 65);
    CList m(10);
    for (int i = 0; i < 11; i++) m.AddTail(&a);
    // The eleventh element adds another step of 10.
    EXPECT_EQ(m.Capacity(), 20);
}

TEST(CList, ConcurrentUseKeepsEveryElement) {
    constexpr int kThreads = 8, kPer = 2000;
    std::vector<std::unique_ptr<Item>> items;
    for (int i = 0; i < kThreads * kPer; i++) items.push_back(std::make_unique<Item>(i));
    CList l;
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; t++) {
        ts.emplace_back([&, t] {
            for (int i = 0; i < kPer; i++) {
                Item* it = items[t * kPer + i].get();
                if (i % 3 == 0) l.InsertAt(0, it);
                else l.AddTail(it);
                // Each thread removes and re-adds only its own items, so the final count must
                // still be the full 16000.
                if (i % 5 == 0) {
                    l.Remove(it);
                    l.AddTail(it);
                }
                (void)l.GetAt(i % 17);
            }
        });
    }
    for (auto& th : ts) th.join();
    ASSERT_EQ(l.GetCount(), kThreads * kPer);
    std::vector<bool> seen(kThreads * kPer);
    // The count alone would not reveal one item lost and another doubled, so each value is ticked
    // off.
    for (LONG i = 0; i < l.GetCount(); i++) seen[static_cast<Item*>(l.GetAt(i))->v] = true;
    for (bool s : seen) EXPECT_TRUE(s);
    l.Sort([](void* a, void* b) { return static_cast<Item*>(a)->v <= static_cast<Item*>(b)->v; });
    for (LONG i = 0; i < l.GetCount(); i++) ASSERT_EQ(static_cast<Item*>(l.GetAt(i))->v, i);
}

}  // namespace
