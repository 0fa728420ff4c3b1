// The registry in memory and its text form (the format is described in plat/registry.h).
// Internal to platform/: registry.cpp keeps one tree per root and reads and writes it with these.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "plat/types.h"

namespace k7::reg {

struct Value {
    std::u16string name;  // empty: the key's unnamed value
    DWORD type = 0;
    std::vector<uint8_t> data;
};

struct Key {
    std::u16string name;
    std::vector<Value> values;  // in the order of creation
    std::vector<std::unique_ptr<Key>> subkeys;

    Key* FindSub(const std::u16string& n) const;
    Key* AddSub(const std::u16string& n);
    bool RemoveSub(const std::u16string& n);
    Value* FindValue(const std::u16string& n);
    bool RemoveValue(const std::u16string& n);
};

enum RootId { kLocalMachine, kCurrentUser, kClassesRoot, kUsers, kRootCount };

struct Tree {
    Key roots[kRootCount];
    void Clear();
};

// Name of a root as written in section headers ("HKEY_LOCAL_MACHINE").
const char* RootName(int root);
// Names compare without regard to case.
bool NameEquals(const std::u16string& a, const std::u16string& b);

// Reads the text form into `tree` (which is cleared first). Lines that cannot be read are left out;
// each one adds a description ("line 7: ...") to `problems`.
void Parse(const std::string& text, Tree* tree, std::vector<std::string>* problems);
std::string Serialize(const Tree& tree);

// Text values stored as the controller's programs expect to read them: REG_SZ and REG_EXPAND_SZ
// end in a terminator, REG_MULTI_SZ in two (one alone for the empty list). Other data is kept.
void NormaliseData(DWORD type, std::vector<uint8_t>* data);

}  // namespace k7::reg
