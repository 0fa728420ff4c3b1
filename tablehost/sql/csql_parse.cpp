// The statement grammar: table, SELECT, UPDATE, INSERT, DELETE, column lists, assignments, LIMIT and
// the WHERE condition. Each parser stops at the first point where the text does not fit and leaves
// the error for it; nothing of a statement that failed to parse is executed.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "server/debugout.h"
#include "server/strutil.h"
#include "sql/condnode.h"
#include "sql/csql.h"
#include "sql/sqlerrors.h"
#include "sql/sqltoken.h"
#include "storage/colval.h"
#include "storage/dbtable.h"
#include "storage/dbtables.h"

namespace {

// The sizes include the terminating zero, so a table name of 64 characters already fails in
// getToken. A token that is too long gets the same error as an absent one.
constexpr size_t kNameSize = 32;         // column names, words after a part
constexpr size_t kTableSize = 64;        // table names, keywords
constexpr size_t kOperandSize = 260;     // SET and WHERE tokens
constexpr size_t kInsertValueSize = 255;
// Groups in a WHERE condition nest at most this deep (each level is parsed and evaluated
// recursively).
constexpr int kMaxDepth = 32;

// Decimal text to integer as atoi reads it (leading blanks, sign, digits, the rest ignored); a
// non-number gives 0 and a number out of range the nearest bound.
LONG toLong(const char* text) {
    // Where long has 64 bits, strtol can return more than a LONG holds: 3000000000 is cut to
    // 2147483647 here.
    long v = strtol(text, nullptr, 10);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<LONG>(v);
}

}  // namespace

// Must run before any column name is read, since columns are looked up in mTable. ClearMarks and
// AccessTableNamed take effect at once, even if the rest of the statement then fails to parse.
bool CSQL::parseTable() {
    char name[kTableSize];
    if (!getToken(name, sizeof name)) return SetError(SQLERR_TABLE, "?");
    CDBTable* t = mCatalogue->FindTable(name);
    if (!t) return SetError(SQLERR_TABLE, name);
    mEnv->ClearMarks(t->GetSubs());
    if (StrEqualNoCase(t->GetName(), "Zugriff")) mEnv->AccessTableNamed();
    return setTable(t);
}

// Reads names up to the first token that is no comma and leaves that token for the caller to
// judge. After a comma a column must follow: in "Zahl, FROM" the word FROM is looked up and
// refused. Repeated names are accepted.
bool CSQL::parseColumnList(CyaList* target) {
    for (;;) {
        char name[kNameSize];
        if (!getToken(name, sizeof name)) return SetError(SQLERR_COLUMN_NAME);
        CColDef* c = mTable->FindCol(name);
        if (!c) return SetError(SQLERR_COLUMN, name);
        if (!addValue(target, c)) return false;
        const char* back = mPos;
        if (!nextTokenIs(",")) {
            mPos = back;
            return true;
        }
    }
}

bool CSQL::parseLimit() {
    if (!nextTokenIs("(")) return SetError(SQLERR_OPEN_PAREN);
    char count[kNameSize];
    if (!getToken(count, sizeof count)) return SetError(SQLERR_FREE_TEXT, "Limit count fehlt");
    if (!nextTokenIs(")")) return SetError(SQLERR_CLOSE_PAREN);
    // "(x)" gives 0 and so selects nothing; a negative count passes too and acts as no limit.
    mLimit = toLong(count);
    return true;
}

bool CSQL::parseWhere() {
    mCond = new (std::nothrow) CCondNode;
    if (!mCond) return noMemory();
    return parseCondition(mCond, 0);
}

bool CSQL::parseSelect() {
    // Column names can be resolved only once the table is known, but they stand before it. So the
    // text is read twice: ahead to FROM for the table, then again from start for the columns.
    const char* start = mPos;
    if (!skipToToken("FROM")) return SetError(SQLERR_KEYWORD, "FROM");
    if (!parseTable()) return false;
    mPos = start;

    char first[kNameSize];
    if (!getToken(first, sizeof first)) return SetError(SQLERR_COLUMN_NAME);
    if (StrEqual(first, "*")) {
        for (LONG i = 0; i < mTable->GetColCount(); ++i)
            if (!addValue(&mSelect, mTable->GetCol(i))) return false;
    } else {
        if (nextTokenIs("(")) {
            if (StrEqualNoCase(first, "MAX")) {
                if (!parseColumnList(&mSelect)) return false;
                if (!nextTokenIs(")")) return SetError(SQLERR_CLOSE_PAREN);
                mFunction = FN_MAX;
            } else if (StrEqualNoCase(first, "COUNT")) {
                if (!nextTokenIs("*")) return SetError(SQLERR_FREE_TEXT, "* fehlt");
                if (!nextTokenIs(")")) return SetError(SQLERR_CLOSE_PAREN);
                // COUNT(*) names no column; column 0 stands in mSelect for it.
                if (!addValue(&mSelect, mTable->GetCol(0))) return false;
                mFunction = FN_COUNT;
            } else {
                return SetError(SQLERR_FREE_TEXT, "Funktion nicht definiert");
            }
        } else {
            // The first name and the token after it are already consumed; the list parser needs
            // both again.
            mPos = start;
            if (!parseColumnList(&mSelect)) return false;
        }
    }
    if (!nextTokenIs("FROM")) return SetError(SQLERR_KEYWORD, "FROM");
    char table[kTableSize];
    if (!getToken(table, sizeof table)) return SetError(SQLERR_TABLE_NAME);

    // WHERE, ORDER BY and LIMIT, each optional, in this order; a token follows every part
    char tok[kNameSize];
    // tok holds the next undecided word: a part that is present reads its successor into it, an
    // absent one leaves it for the next test. A part out of order, such as WHERE after ORDER BY,
    // therefore ends at the semicolon test.
    if (!getToken(tok, sizeof tok)) return SetError(SQLERR_SEMICOLON);
    if (StrEqualNoCase(tok, "WHERE")) {
        if (!parseWhere()) return false;
        if (!getToken(tok, sizeof tok)) return SetError(SQLERR_SEMICOLON);
    }
    if (StrEqualNoCase(tok, "ORDER")) {
        if (!nextTokenIs("BY")) return SetError(SQLERR_KEYWORD, "BY");
        if (!parseColumnList(&mOrder)) return false;
        if (!getToken(tok, sizeof tok)) return SetError(SQLERR_SEMICOLON);
    }
    if (StrEqualNoCase(tok, "LIMIT")) {
        if (!parseLimit()) return false;
        if (!getToken(tok, sizeof tok)) return SetError(SQLERR_SEMICOLON);
    }
    if (!StrEqual(tok, ";")) return SetError(SQLERR_SEMICOLON);
    return true;
}

// Each column gets its own value object in mSelect. Unlike a column list, the assignments need a
// token behind them: text that ends after a value is reported as a missing semicolon.
bool CSQL::parseAssignments() {
    for (;;) {
        char name[kOperandSize];
        if (!getToken(name, sizeof name)) return SetError(SQLERR_COLUMN_NAME);
        CColDef* c = mTable->FindCol(name);
        if (!c) return SetError(SQLERR_COLUMN, name);
        if (!nextTokenIs("=")) return SetError(SQLERR_KEYWORD, "=");
        if (!addValue(&mSelect, c)) return false;
        // addValue appends, so the last entry belongs to c. It starts out null, and NULL for a
        // column that is not text simply leaves it so.
        CColVal* v = static_cast<CColVal*>(mSelect.GetAt(mSelect.GetCount() - 1));
        char value[kOperandSize];
        if (!getToken(value, sizeof value)) return SetError(SQLERR_STRING, c->GetName());
        // a text column takes the token as it stands, NULL included
        if (c->GetType() == BT_STRING) {
            v->SetVal(value);
        } else if (!StrEqualNoCase(value, "NULL") && !v->SetVal(value)) {
            printError("SetVal failed", value);
            return SetError(SQLERR_TYPE, c->GetName());
        }
        const char* back = mPos;
        char sep[kTableSize];
        if (!getToken(sep, sizeof sep)) return SetError(SQLERR_SEMICOLON);
        if (!StrEqual(sep, ",")) {
            mPos = back;
            return true;
        }
    }
}

bool CSQL::parseUpdate() {
    if (!parseTable()) return false;
    if (!nextTokenIs("SET")) return SetError(SQLERR_KEYWORD, "SET");
    if (!parseAssignments()) return false;
    char tok[kNameSize];
    if (!getToken(tok, sizeof tok)) return SetError(SQLERR_SEMICOLON);
    if (StrEqualNoCase(tok, "WHERE")) {
        if (!parseWhere()) return false;
        if (!getToken(tok, sizeof tok)) return SetError(SQLERR_SEMICOLON);
    }
    if (!StrEqual(tok, ";")) return SetError(SQLERR_SEMICOLON);
    return true;
}

// The values are matched to the columns by position. NULL leaves the value object untouched, for a
// text column too, which differs from SET in an UPDATE.
bool CSQL::parseInsert() {
    if (!parseTable()) return false;
    if (!nextTokenIs("(")) return SetError(SQLERR_OPEN_PAREN);
    if (!parseColumnList(&mSelect)) return false;
    if (!nextTokenIs(")")) return SetError(SQLERR_CLOSE_PAREN);
    if (!nextTokenIs("VALUES")) return SetError(SQLERR_KEYWORD, "VALUES");
    if (!nextTokenIs("(")) return SetError(SQLERR_OPEN_PAREN);
    LONG n = 0;
    for (;; ++n) {
        // v is null once the values outnumber the columns. A surplus value is refused at once, a
        // surplus NULL only by the count after the loop.
        CColVal* v = static_cast<CColVal*>(mSelect.GetAt(n));
        const char* colName = v ? v->GetColDef()->GetName() : "?";
        char value[kInsertValueSize];
        if (!getToken(value, sizeof value)) return SetError(SQLERR_STRING, colName);
        if (!StrEqualNoCase(value, "NULL")) {
            if (!v) {
                print(DBG_STATEMENT, "CSQL::SetValue no more columns");
                return SetError(SQLERR_PARAM_COUNT);
            }
            if (!v->SetVal(value)) return SetError(SQLERR_TYPE, colName);
        }
        char sep[kTableSize];
        if (!getToken(sep, sizeof sep)) return SetError(SQLERR_CLOSE_PAREN);
        if (StrEqual(sep, ")")) break;
        if (!StrEqual(sep, ",")) return SetError(SQLERR_CLOSE_PAREN);
    }
    if (mSelect.GetCount() == 0) return SetError(SQLERR_COLUMN_NAME);
    // n is the index of the last value, because break skips the increment: two values for three
    // columns leave n at 1, and 2 != 3.
    if (n + 1 != mSelect.GetCount()) return SetError(SQLERR_PARAM_COUNT);
    if (!nextTokenIs(";")) return SetError(SQLERR_SEMICOLON);
    return true;
}

bool CSQL::parseDelete() {
    if (!parseTable()) return false;
    char tok[kNameSize];
    if (!getToken(tok, sizeof tok)) return SetError(SQLERR_SEMICOLON);
    if (StrEqualNoCase(tok, "WHERE")) {
        if (!parseWhere()) return false;
        if (!getToken(tok, sizeof tok)) return SetError(SQLERR_SEMICOLON);
    }
    if (StrEqualNoCase(tok, "LIMIT")) {
        if (!parseLimit()) return false;
        if (!getToken(tok, sizeof tok)) return SetError(SQLERR_SEMICOLON);
    }
    if (!StrEqual(tok, ";")) return SetError(SQLERR_SEMICOLON);
    return true;
}

// condition = term { OR term }
bool CSQL::parseCondition(CCondNode* parent, int depth) {
    for (;;) {
        // One child per OR term. AND is handled a level below and so binds tighter: a OR b AND c
        // becomes two terms, the second with two factors.
        CCondNode* term = new (std::nothrow) CCondNode;
        if (!term || !parent->Add(term)) return noMemory();
        if (!parseTerm(term, depth)) return false;
        const char* back = mPos;
        if (!nextTokenIs("OR")) {
            mPos = back;
            return true;
        }
    }
}

// term = factor { AND factor }
bool CSQL::parseTerm(CCondNode* term, int depth) {
    for (;;) {
        CCondNode* factor = new (std::nothrow) CCondNode;
        if (!factor || !term->Add(factor)) return noMemory();
        if (!parseFactor(factor, depth)) {
            // A factor that failed may have only its left side or operator, so it does not stay in
            // the tree.
            term->DropLast();
            return false;
        }
        const char* back = mPos;
        if (!nextTokenIs("AND")) {
            mPos = back;
            return true;
        }
    }
}

// factor = "(" condition ")" | column operator operand
bool CSQL::parseFactor(CCondNode* factor, int depth) {
    char tok[kOperandSize];
    if (!getToken(tok, sizeof tok)) return SetError(SQLERR_COLUMN_NAME);
    if (StrEqual(tok, "(")) {
        // depth is 0 outside all parentheses. The 31st open one is still accepted at depth 30; the
        // 32nd fails, as 31 + 1 reaches the limit.
        if (depth + 1 >= kMaxDepth) return SetError(SQLERR_FREE_TEXT, "Zu viele Klammerebenen");
        if (!parseCondition(factor, depth + 1)) return false;
        if (!nextTokenIs(")")) return SetError(SQLERR_CLOSE_PAREN);
        return true;
    }
    CColDef* c = mTable->FindCol(tok);
    if (!c) return SetError(SQLERR_COLUMN, tok);
    factor->mLeft = TableValue(c);
    if (!factor->mLeft) return noMemory();
    // One unindexed column on either side is enough: the condition can then no longer be tested on
    // cached index values alone.
    if (!c->IsIndexed()) mCachedCond = false;

    char op[kOperandSize];
    if (!getToken(op, sizeof op)) return SetError(SQLERR_OPERATOR);
    size_t oplen = strlen(op);
    // The token may be just the first character of an operator. For ">=3" op is ">" and mPos
    // stands on "=", which is joined to it. "==" and "=>" are joined as well and then match no
    // operator.
    if ((*mPos == '>' || *mPos == '=') && oplen + 1 < sizeof op) {
        op[oplen] = *mPos++;
        op[oplen + 1] = 0;
    }
    static const char* const kOps[] = {"=", "<>", "<", ">", "<=", ">="};
    factor->mOp = 0;
    // mOp is the position in kOps plus one, from 1 for "=" to 6 for ">="; 0 means not recognised.
    // The order of the table is therefore fixed.
    for (SHORT i = 0; i < 6; ++i)
        if (StrEqual(op, kOps[i])) factor->mOp = static_cast<SHORT>(i + 1);
    if (StrEqualNoCase(op, "LIKE")) factor->mOp = OP_LIKE;
    if (!factor->mOp) return SetError(SQLERR_OPERATOR);

    char operand[kOperandSize];
    if (!getToken(operand, sizeof operand)) return whereError(SQLERR_WHERE_MISSING, kWhereFault);
    // The column test comes before the constant and does not see quotes, so Name = 'Name' compares
    // the column with itself. It also lets LIKE take its pattern from a column.
    if (CColDef* rc = mTable->FindCol(operand)) {
        factor->SetRight(TableValue(rc), false);
        if (!factor->mRight) return noMemory();
        if (!rc->IsIndexed()) mCachedCond = false;
        return true;
    }
    if (!operand[0] || sqltok::IsDelimiter(static_cast<unsigned char>(operand[0])))
        return whereError(SQLERR_WHERE_EMPTY, kWhereIncomplete);
    // The pattern stays text and is not converted to the column's type, so LIKE also works on
    // dates and numbers.
    if (factor->mOp == OP_LIKE) return factor->SetPattern(operand) || noMemory();
    // The constant takes the type of the left column; text that does not convert is refused here,
    // before any record is tested.
    CColVal* k = new (std::nothrow) CColVal(c);
    if (!k) return noMemory();
    factor->SetRight(k, true);
    if (!k->SetVal(operand)) return SetError(SQLERR_STRING, c->GetName());
    return true;
}
