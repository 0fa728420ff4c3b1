// Numbered error messages of the statement executor. Texts are the client contract: German, code
// page 1252, printf-style with "%s" for texts and "%d" for the number of the fallback message.
#pragma once

#include <cstddef>

#include "plat/types.h"

// No error (the executor keeps numbers in 8 bits).
constexpr BYTE SQLERR_NONE = 0xFF;

// The error numbers the server raises.
enum : DWORD {
    SQLERR_FREE_TEXT = 0,  // the first argument is the whole message
    SQLERR_TABLE = 1,
    SQLERR_COLUMN = 2,
    SQLERR_KEYWORD = 5,
    SQLERR_TABLE_NAME = 6,
    SQLERR_SEMICOLON = 7,
    SQLERR_OPEN_PAREN = 8,
    SQLERR_CLOSE_PAREN = 9,
    SQLERR_COLUMN_NAME = 10,
    SQLERR_OPERATOR = 11,
    SQLERR_TYPE = 12,
    SQLERR_PARAM_COUNT = 13,
    SQLERR_STRING = 14,
    SQLERR_ACCESS = 15,
    SQLERR_NONE_SELECTED = 16,
    SQLERR_NONE_UPDATED = 17,
    SQLERR_NONE_DELETED = 18,
    SQLERR_UPDATE_FIELD = 19,
    SQLERR_WHERE_EMPTY = 27,
    SQLERR_WHERE_MISSING = 28,
    SQLERR_ILLEGAL_NUMBER = 400,
};

// Whole texts that replace the table's text for two WHERE errors.
extern const char kWhereIncomplete[];  // with 27
extern const char kWhereFault[];       // with 28

struct SQLMessage {
    DWORD number;
    const char* text;
};

// The message table, ascending, closed by { 0xFFFFFFFF, "" }.
extern const SQLMessage kSQLMessages[];

// The message of `number` with its arguments, always terminated and cut to the buffer. Number 0 is
// the first argument itself; a number not in the table gives the text of 400 with that number.
void FormatError(char* out, size_t size, DWORD number, const char* arg1 = nullptr, const char* arg2 = nullptr);
