// Synchronisation and threads: critical sections (recursive), events (auto- and manual-reset,
// optionally named and then shared between processes of the same root), waits with time-out,
// threads with priorities, Sleep and the tick count. All waits run on the platform clock.
#pragma once

#include "plat/types.h"

struct CRITICAL_SECTION {
    void* impl;
    DWORD ownerThread;
    LONG recursion;
};
using LPCRITICAL_SECTION = CRITICAL_SECTION*;

void InitializeCriticalSection(CRITICAL_SECTION* cs);
void DeleteCriticalSection(CRITICAL_SECTION* cs);
void EnterCriticalSection(CRITICAL_SECTION* cs);
// Leaving a section the calling thread does not hold does nothing.
void LeaveCriticalSection(CRITICAL_SECTION* cs);
BOOL TryEnterCriticalSection(CRITICAL_SECTION* cs);

// Events. A named event is shared with every process of the root that creates the same name; the
// second creator gets the existing event and ERROR_ALREADY_EXISTS.
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES sa, BOOL manualReset, BOOL initialState, LPCWSTR name);
BOOL SetEvent(HANDLE h);
BOOL ResetEvent(HANDLE h);
// Releases the threads waiting at this moment (all of them for a manual-reset event, one for an
// auto-reset event) and leaves the event reset; a pulse with nobody waiting is lost.
BOOL PulseEvent(HANDLE h);

#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED 0x00000080u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu
#define MAXIMUM_WAIT_OBJECTS 64

// Waits on events, threads and processes. An unknown handle gives WAIT_FAILED with
// ERROR_INVALID_HANDLE. "Wait any" gives the lowest index that is signalled; "wait all" takes the
// signals of all objects at once or none. Named events in a wait on several objects are looked at
// every few milliseconds; in a "wait all" only their signal counts, not a pulse.
DWORD WaitForSingleObject(HANDLE h, DWORD ms);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD ms);

// Threads.
using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID);
#define CREATE_SUSPENDED 0x00000004u
#define STILL_ACTIVE 259u
#define THREAD_PRIORITY_TIME_CRITICAL 0
#define THREAD_PRIORITY_HIGHEST 1
#define THREAD_PRIORITY_ABOVE_NORMAL 2
#define THREAD_PRIORITY_NORMAL 3
#define THREAD_PRIORITY_BELOW_NORMAL 4
#define THREAD_PRIORITY_LOWEST 5
#define THREAD_PRIORITY_ABOVE_IDLE 6
#define THREAD_PRIORITY_IDLE 7

HANDLE CreateThread(LPSECURITY_ATTRIBUTES sa, DWORD stackSize, LPTHREAD_START_ROUTINE fn, LPVOID param,
                    DWORD flags, LPDWORD threadId);
DWORD ResumeThread(HANDLE h);
BOOL GetExitCodeThread(HANDLE h, LPDWORD code);
// Priorities are recorded; a real-time request (CE priorities below 248) is honoured with a Linux
// real-time policy only when K7_REALTIME=1 and the process may use it.
BOOL SetThreadPriority(HANDLE h, int priority);
int GetThreadPriority(HANDLE h);
BOOL CeSetThreadPriority(HANDLE h, int priority);
int CeGetThreadPriority(HANDLE h);
// A pseudo handle that names the calling thread (also one the platform did not start); closing it
// does nothing.
HANDLE GetCurrentThread();
DWORD GetCurrentThreadId();
DWORD GetCurrentProcessId();

void Sleep(DWORD ms);
DWORD GetTickCount();

LONG InterlockedIncrement(LONG volatile* p);
LONG InterlockedDecrement(LONG volatile* p);
LONG InterlockedExchange(LONG volatile* p, LONG v);
LONG InterlockedCompareExchange(LONG volatile* p, LONG exchange, LONG comparand);
