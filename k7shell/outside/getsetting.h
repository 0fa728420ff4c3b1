// k7ini: one value of an ini file ("[Section]" lines, then "key=value" lines; names without regard
// to letter case; ';' begins a comment line).
#pragma once

// Longest value given back; the output needs room for it and its terminator.
constexpr int kSettingMax = 259;

// The value of `key` in `section` of `file` (a controller path), blanks around it and enclosing
// double quotes removed, cut to kSettingMax characters. False when the file, the section or the
// key is missing.
bool GetSetting(char* output, const char* file, const char* section, const char* key);
