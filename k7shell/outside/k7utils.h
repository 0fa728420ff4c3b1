// k7utils: text helpers of the shell. Sizes count characters of the output, terminator included.
#pragma once

#include "plat/types.h"

// Wide to 8-bit text (code page 1252); the length copied. size 0 writes nothing.
int t2c(char* output, const WCHAR* input, int size);
// 8-bit to wide text; the length copied. size 0 means no limit (the caller vouches for the room).
int c2t(WCHAR* output, const char* input, int size);
// Copies the index-th token (1 = the first) of input, tokens being separated by `separator`, into
// output (cut to size - 1 characters); the length copied, 0 when there is no such token.
int cpytoken(char* output, int size, const char* input, int index, char separator);
// Past blanks (spaces and tabs).
const char* skipSpaces(const char* p);
char* skipSpaces(char* p);
const WCHAR* skipSpaces(const WCHAR* p);
