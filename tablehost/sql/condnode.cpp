/*
 * Builds, changes and frees the nodes of a condition tree. Deleting a node also deletes its
 * children, its pattern and a right value marked as owned, so deleting the root frees the whole
 * tree. The child list is created only when Add or Children first needs it, and a node without one
 * counts zero children.
 */
#include "sql/condnode.h"

#include <cstring>
#include <new>

#include "storage/colval.h"

CCondNode::CCondNode() : mLeft(nullptr), mRight(nullptr), mPattern(nullptr), mOp(0), mChildren(nullptr), mOwnsRight(false) {}

CCondNode::~CCondNode() {
    if (mChildren) {
        mChildren->DeleteAll();
        delete mChildren;
    }
    if (mOwnsRight) delete mRight;
    delete[] mPattern;
}

CyaList* CCondNode::Children() {
    if (!mChildren) mChildren = new (std::nothrow) CyaList;
    return mChildren;
}

LONG CCondNode::ChildCount() const { return mChildren ? mChildren->GetCount() : 0; }

CCondNode* CCondNode::Child(LONG i) const {
    return mChildren ? static_cast<CCondNode*>(mChildren->GetAt(i)) : nullptr;
}

bool CCondNode::Add(CCondNode* child) {
    CyaList* list = Children();
    LONG before = list ? list->GetCount() : 0;
    if (list) list->AddTail(child);
    if (!list || list->GetCount() == before) {
        delete child;
        return false;
    }
    return true;
}

void CCondNode::DropLast() {
    LONG n = ChildCount();
    if (n == 0) return;
    CyaObj* last = mChildren->GetAt(n - 1);
    mChildren->RemoveAt(n - 1);
    delete last;
}

void CCondNode::SetRight(CColVal* right, bool owned) {
    if (mOwnsRight) delete mRight;
    mRight = right;
    mOwnsRight = owned;
}

bool CCondNode::SetPattern(const char* pattern) {
    delete[] mPattern;
    size_t n = strlen(pattern);
    mPattern = new (std::nothrow) char[n + 1];
    // After a failure mPattern stays null, and evalFactor would then look for the pattern in
    // mRight.
    if (!mPattern) return false;
    memcpy(mPattern, pattern, n + 1);
    return true;
}
