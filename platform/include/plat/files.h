// Files and folders with the controller's semantics, below the device root (plat/root.h). Names of
// the form "XXXn:" open stream devices instead (plat/devices.h); ReadFile, WriteFile and CloseHandle
// serve both. Write-through and FlushFileBuffers give real durability. All file content goes through
// the file back end (plat/filebackend.h), which tests may replace by a fault-injecting one.
#pragma once

#include "plat/time.h"
#include "plat/types.h"

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u

#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u

#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5

#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_HIDDEN 0x00000002u
#define FILE_ATTRIBUTE_SYSTEM 0x00000004u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_ATTRIBUTE_TEMPORARY 0x00000100u
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu

#define FILE_FLAG_WRITE_THROUGH 0x80000000u
#define FILE_FLAG_RANDOM_ACCESS 0x10000000u
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000u

#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2
#define INVALID_SET_FILE_POINTER 0xFFFFFFFFu
#define INVALID_FILE_SIZE 0xFFFFFFFFu

struct OVERLAPPED;
using LPOVERLAPPED = OVERLAPPED*;

// Dispositions: CREATE_NEW fails with ERROR_FILE_EXISTS when the file exists; CREATE_ALWAYS
// truncates an existing file (last error ERROR_ALREADY_EXISTS) or creates it; OPEN_EXISTING fails
// with ERROR_FILE_NOT_FOUND (or ERROR_PATH_NOT_FOUND when the folder is missing); OPEN_ALWAYS
// opens or creates (ERROR_ALREADY_EXISTS when it existed); TRUNCATE_EXISTING truncates an
// existing file. Sharing flags are accepted and not enforced. Access 0 opens for neither reading
// nor writing (devices are opened so for control calls). On success the last error is
// ERROR_SUCCESS unless ERROR_ALREADY_EXISTS applies. A folder cannot be opened as a file, and a
// read-only file (FILE_ATTRIBUTE_READONLY) cannot be opened for writing or truncated
// (ERROR_ACCESS_DENIED); FILE_ATTRIBUTE_READONLY given at creation makes the new file read-only
// but leaves the creating handle writable. Names with < > : " | * ? or control characters are
// refused with ERROR_INVALID_NAME. FILE_FLAG_WRITE_THROUGH: each write, truncation and the new
// name are on the medium when the call returns.
HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD disposition,
                   DWORD flagsAndAttributes, HANDLE templateFile);
// Each handle has its own position. Reading at or behind the end gives TRUE with 0 bytes; writing
// behind the end fills the gap with zeros. Overlapped I/O is not offered (`ov` is ignored).
BOOL ReadFile(HANDLE h, LPVOID buf, DWORD toRead, LPDWORD read, LPOVERLAPPED ov);
BOOL WriteFile(HANDLE h, LPCVOID buf, DWORD toWrite, LPDWORD written, LPOVERLAPPED ov);
// With distanceHigh the distance is 64-bit (high:low) and the high part of the result is stored
// there; without it the distance is a signed 32-bit value and the result must fit in 32 bits. A
// negative result fails with ERROR_NEGATIVE_SEEK and leaves the position. Success sets
// ERROR_SUCCESS, so that a position whose low part is 0xFFFFFFFF can be told from a failure.
DWORD SetFilePointer(HANDLE h, LONG distance, PLONG distanceHigh, DWORD method);
// Cuts or extends (with zeros) the file at the handle's position.
BOOL SetEndOfFile(HANDLE h);
// Puts the file's data on the medium (fdatasync). Needs write access; TRUE for devices.
BOOL FlushFileBuffers(HANDLE h);
DWORD GetFileSize(HANDLE h, LPDWORD sizeHigh);
// Linux has no settable creation time: it is the file system's birth time where it keeps one,
// else the last write time, and SetFileTime ignores it. SetFileTime needs write access.
BOOL GetFileTime(HANDLE h, FILETIME* creation, FILETIME* lastAccess, FILETIME* lastWrite);
BOOL SetFileTime(HANDLE h, const FILETIME* creation, const FILETIME* lastAccess, const FILETIME* lastWrite);

// The calls on names below are durable when they return (the folder is flushed). Missing names
// give ERROR_FILE_NOT_FOUND, or ERROR_PATH_NOT_FOUND when their folder is missing.
// A folder or a read-only file cannot be deleted (ERROR_ACCESS_DENIED).
BOOL DeleteFileW(LPCWSTR name);
// failIfExists: ERROR_FILE_EXISTS when the target exists. The copy is durable when it returns and
// replaces the target in one step (a reader or a power loss sees the old or the new file, never a
// part); it keeps the source's attributes and last write time. A read-only target or a copy onto
// the source itself fails (ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION).
BOOL CopyFileW(LPCWSTR from, LPCWSTR to, BOOL failIfExists);
// Files and folders. Fails with ERROR_ALREADY_EXISTS when the target exists; a target that names
// the source itself in other letter case renames it to that case.
BOOL MoveFileW(LPCWSTR from, LPCWSTR to);
// ERROR_ALREADY_EXISTS when the name exists; ERROR_PATH_NOT_FOUND when the parent is missing.
BOOL CreateDirectoryW(LPCWSTR name, LPSECURITY_ATTRIBUTES sa);
// ERROR_DIR_NOT_EMPTY for a folder with content, ERROR_DIRECTORY for a file.
BOOL RemoveDirectoryW(LPCWSTR name);
// FILE_ATTRIBUTE_DIRECTORY and FILE_ATTRIBUTE_READONLY (no owner write bit), else
// FILE_ATTRIBUTE_NORMAL.
DWORD GetFileAttributesW(LPCWSTR name);
// Only FILE_ATTRIBUTE_READONLY has an effect: it clears the write bits, its absence restores them.
BOOL SetFileAttributesW(LPCWSTR name, DWORD attributes);

struct WIN32_FIND_DATAW {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwOID;
    WCHAR cFileName[MAX_PATH];
};
using LPWIN32_FIND_DATAW = WIN32_FIND_DATAW*;

// Directory search: the last component may hold the wildcards * and ? ("*.*" matches every name,
// also names without a dot), compared without regard to case. "." and ".." are not reported.
// No match: INVALID_HANDLE_VALUE with ERROR_NO_MORE_FILES (ERROR_PATH_NOT_FOUND without folder).
// Names come in the case stored on disk, sorted without regard to case; the entries are taken
// when the search starts.
HANDLE FindFirstFileW(LPCWSTR pattern, WIN32_FIND_DATAW* data);
BOOL FindNextFileW(HANDLE h, WIN32_FIND_DATAW* data);
BOOL FindClose(HANDLE h);
