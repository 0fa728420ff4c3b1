/*
 * Tests the unlocked list: growth steps, index rules, removal, sorting, cloning and behaviour
 * without memory. The array forms of operator new and delete are replaced for the whole binary,
 * and a flag makes the nothrow form return null, which is the form the list allocates with. Most
 * tests read the list back as a vector of item values and compare it with the expected order.
 * Items carry an optional counter that shows how often their destructor ran.
 */
#include "cyalist.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <vector>

#include "plat/debug.h"
#include "testutil.h"

// Array allocations of this binary can be made to fail, to reach the list's out-of-memory path.
static bool g_failArrays = false;
// Only the nothrow form looks at the flag, so array allocations that use the throwing form go on
// working while the flag is set.
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    if (g_failArrays) return nullptr;
    return malloc(n ? n : 1);
}
void* operator new[](std::size_t n) {
    void* p = malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    return p;
}
// The replaced forms of new take their memory from malloc, so it must go back through free.
void operator delete[](void* p) noexcept { free(p); }
void operator delete[](void* p, std::size_t) noexcept { free(p); }

namespace {

struct Item : CyaObj {
    explicit Item(int v, int* dtorCount = nullptr) : v(v), dtors(dtorCount) {}
    ~Item() override {
        if (dtors) ++*dtors;
    }
    int v;
    int* dtors;
};

// Casts each element to Item without a test, so the list may hold neither null nor other types.
std::vector<int> values(CyaList& l) {
    std::vector<int> r;
    for (LONG i = 0; i < l.GetCount(); i++) r.push_back(static_cast<Item*>(l.GetAt(i))->v);
    return r;
}

TEST(CyaList, GrowsByItsFixedStep) {
    CyaList a;
    EXPECT_EQ(a.Capacity(), 1);
    std::vector<LONG> seen;
    Item x(0);
    for (int i = 0; i < 200; i++) {
        a.AddTail(&x);
        if (seen.empty() || seen.back() != a.Capacity()) seen.push_back(a.Capacity());
    }
    // One slot at first, then steps of 64; the 194th element brings the last step, from 193 to
    // 257.
    EXPECT_EQ(seen, (std::vector<LONG>{1, 65, 129, 193, 257}));

    CyaList b(10);
    seen.clear();
    for (int i = 0; i < 31; i++) {
        b.AddTail(&x);
        if (seen.empty() || seen.back() != b.Capacity()) seen.push_back(b.Capacity());
    }
    // Here the constructor argument is both the first capacity and the step; the 31st element
    // needs the fourth block.
    EXPECT_EQ(seen, (std::vector<LONG>{10, 20, 30, 40}));
    EXPECT_EQ(b.GrowBy(), 10);
}

TEST(CyaList, InsertSetGetFollowTheIndexRules) {
    Item a(1), b(2), c(3), d(4), e(5);
    CyaList l;
    l.InsertAt(0, &a);  // empty list: appends
    l.InsertAt(1, &b);  // at count: appends
    l.InsertAt(8, &c);  // beyond count: appends
    l.InsertAt(-1, &d); // negative: nothing
    l.InsertAt(0, &e);
    EXPECT_EQ(values(l), (std::vector<int>{5, 1, 2, 3}));
    EXPECT_EQ(l.GetAt(-1), nullptr);
    EXPECT_EQ(l.GetAt(l.GetCount()), nullptr);
    l.SetAt(l.GetCount(), &d);
    l.SetAt(-1, &d);
    EXPECT_EQ(values(l), (std::vector<int>{5, 1, 2, 3}));
    l.SetAt(1, &d);
    EXPECT_EQ(values(l), (std::vector<int>{5, 4, 2, 3}));
    l.RemoveAt(-1);
    // Four elements are in the list, so index 4 is just past the end and nothing is removed.
    l.RemoveAt(4);
    l.RemoveAt(0);
    EXPECT_EQ(values(l), (std::vector<int>{4, 2, 3}));
}

TEST(CyaList, RemoveTakesOnlyTheFirstOccurrence) {
    Item a(1), b(2), other(9);
    CyaList l;
    l.AddTail(&a);
    l.AddTail(&b);
    l.AddTail(&a);
    EXPECT_EQ(l.Find(&a), 0);
    EXPECT_TRUE(l.Remove(&a));
    EXPECT_EQ(values(l), (std::vector<int>{2, 1}));
    EXPECT_FALSE(l.Remove(&other));
    EXPECT_EQ(l.Find(&other), -1);
    l.RemoveAll();
    EXPECT_EQ(l.GetCount(), 0);
    // The second AddTail grew the list from 1 to 65, and RemoveAll keeps that storage.
    EXPECT_EQ(l.Capacity(), 65);
}

TEST(CyaList, DeleteAllSkipsNullsAndEmptiesTheList) {
    int dtors = 0;
    CyaList l;
    l.AddTail(new Item(1, &dtors));
    l.AddTail(nullptr);
    l.AddTail(new Item(2, &dtors));
    l.AddTail(nullptr);
    l.DeleteAll();
    EXPECT_EQ(dtors, 2);
    EXPECT_EQ(l.GetCount(), 0);
}

bool lessEq(void* a, void* b) { return static_cast<Item*>(a)->v <= static_cast<Item*>(b)->v; }
bool always(void*, void*) { return true; }
bool never(void*, void*) { return false; }

TEST(CyaList, SortIsStableAndUsesTheUpperHalf) {
    // equal keys keep their order with a comparison that answers true for equals
    std::vector<Item> items;
    int keys[] = {3, 1, 2, 1, 3, 2, 1};
    // Key and original position are packed into one number: the second 1, at position 3, becomes
    // 13. The sort compares only the tens, so the units show whether equal keys kept their order.
    // Pointers are taken only after the vector is full, as its growth would move the items.
    for (int i = 0; i < 7; i++) items.emplace_back(keys[i] * 10 + i);
    CyaList l;
    for (auto& it : items) l.AddTail(&it);
    l.Sort([](void* a, void* b) { return static_cast<Item*>(a)->v / 10 <= static_cast<Item*>(b)->v / 10; });
    EXPECT_EQ(values(l), (std::vector<int>{11, 13, 16, 22, 25, 30, 34}));
    EXPECT_GE(l.Capacity(), 14);

    Item a(1), b(2);
    CyaList two;
    two.AddTail(&a);
    two.AddTail(&b);
    // With a constant answer the merge takes the left run first for true and the right run first
    // for false, so two elements stay or swap.
    two.Sort(always);
    EXPECT_EQ(values(two), (std::vector<int>{1, 2}));
    two.Sort(never);
    EXPECT_EQ(values(two), (std::vector<int>{2, 1}));

    CyaList one;
    one.AddTail(&a);
    one.Sort(lessEq);
    EXPECT_EQ(one.Capacity(), 1);  // nothing allocated
}

// Records the pairs the comparison sees, to show the 2 + 3 split of five elements.
std::vector<std::pair<int, int>>* g_calls;
bool recording(void* a, void* b) {
    g_calls->push_back({static_cast<Item*>(a)->v, static_cast<Item*>(b)->v});
    return static_cast<Item*>(a)->v <= static_cast<Item*>(b)->v;
}

TEST(CyaList, FiveElementsSplitTwoThenThree) {
    Item i1(1), i2(2), i3(3), i4(4), i5(5);
    CyaList l;
    for (Item* p : {&i1, &i2, &i3, &i4, &i5}) l.AddTail(p);
    std::vector<std::pair<int, int>> calls;
    // recording writes through this pointer, which is valid only while the local vector lives.
    g_calls = &calls;
    l.Sort(recording);
    // left run {1,2}; right run {3,4,5} split 1 + 2; then the top merge of 2 and 3 elements
    std::vector<std::pair<int, int>> expected{{1, 2}, {4, 5}, {3, 4}, {1, 3}, {2, 3}};
    EXPECT_EQ(calls, expected);
    EXPECT_EQ(values(l), (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST(CyaList, CloneCapacities) {
    CyaList empty;
    std::unique_ptr<CyaList> c(empty.Clone(false));
    EXPECT_EQ(c->Capacity(), 1);
    EXPECT_EQ(c->GetCount(), 0);

    Item a(1), b(2), x(3), y(4);
    CyaList four;
    for (Item* p : {&a, &b, &x, &y}) four.AddTail(p);
    std::unique_ptr<CyaList> d(four.Clone(true));
    EXPECT_EQ(d->Capacity(), 8);
    // The clone is built with 8 as its constructor argument, so its growth step is 8 too and not
    // the 64 of the source.
    EXPECT_EQ(d->GrowBy(), 8);
    EXPECT_EQ(values(*d), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(d->GetAt(0), &a);  // shared, not copied
    std::unique_ptr<CyaList> e(four.Clone(false));
    EXPECT_EQ(e->Capacity(), 4);
}

TEST(CyaList, OutOfMemoryLeavesTheListUnchanged) {
    // Created before the failures are provoked, because the message is read back from the log
    // under this root.
    k7test::ScratchRoot root("cyalist");
    Item a(1), b(2);
    CyaList l;
    l.AddTail(&a);
    // The list has one slot and it is taken, so both calls below have to grow and fail.
    g_failArrays = true;
    l.AddTail(&b);
    l.InsertAt(0, &b);
    g_failArrays = false;
    EXPECT_EQ(values(l), (std::vector<int>{1}));
    EXPECT_EQ(l.Capacity(), 1);
    std::string log = root.read("log/kernel.log");
    EXPECT_NE(log.find("CyaList::increase: no memory !"), std::string::npos);

    // Sort without scratch space leaves the list as it was
    CyaList s(2);  // full: Sort needs two more slots
    s.AddTail(&b);
    s.AddTail(&a);
    // Two elements need four slots for sorting, and the refused growth makes Sort return before it
    // moves anything.
    g_failArrays = true;
    s.Sort(lessEq);
    g_failArrays = false;
    EXPECT_EQ(values(s), (std::vector<int>{2, 1}));
}

}  // namespace
