// CCondNode: one node of a WHERE tree. The root's children are the OR terms, each term's children
// its AND factors; a factor is a comparison (left set) or a group whose children are again OR
// terms. Left and a column on the right point into the executor's table values; a constant on the
// right and a LIKE pattern belong to the node.
#pragma once

#include "cyalist.h"
#include "plat/types.h"

class CColVal;

constexpr SHORT OP_LIKE = 7;

class CCondNode : public CyaObj {
public:
    CCondNode();
    ~CCondNode() override;
    CCondNode(const CCondNode&) = delete;
    CCondNode& operator=(const CCondNode&) = delete;

    // Made on first use; null when memory runs out.
    CyaList* Children();
    LONG ChildCount() const;
    CCondNode* Child(LONG i) const;
    // Takes the node (owned from now on); false when it could not be kept (the node is then deleted).
    bool Add(CCondNode* child);
    // Removes and deletes the last child (a factor that failed to parse).
    void DropLast();

    // A constant right side is owned, a column of the table values is not.
    void SetRight(CColVal* right, bool owned);
    bool SetPattern(const char* pattern);

    CColVal* mLeft;
    CColVal* mRight;
    char* mPattern;
    SHORT mOp;

private:
    CyaList* mChildren;
    bool mOwnsRight;
};
