// The platform's clock. Every wait with a time-out, Sleep, GetTickCount and the controller's local
// and system time run on it. Normally it is the real clock; a test can run it faster (a scale) or
// drive it step by step (manual), so behaviour over minutes is tested in a fraction of a second
// without changing the code under test. K7_CLOCK_SCALE=<factor> in the environment sets the scale
// for a whole process (tests that start programs as separate processes use that).
#pragma once

#include <cstdint>

namespace k7::clock {

// Milliseconds on the platform's monotonic clock (what GetTickCount reports).
uint64_t NowMs();

// Virtual time runs `factor` times as fast as real time (1 = real time).
void SetScale(double factor);
double Scale();
// Manual mode: time stands still except for Advance. Leaving it continues from the time reached.
void SetManual(bool on);
bool IsManual();
void Advance(uint64_t ms);

// Real nanoseconds to wait at most before a virtual deadline should be checked again: what a
// timed wait inside the platform sleeps per round (always short in manual mode).
int64_t RealWaitNs(uint64_t deadlineMs);
// Blocks the calling thread until the platform clock reaches `deadlineMs` (what Sleep does). Uses
// the clock's own lock, and Advance or a change of scale or mode wakes it at once.
void SleepUntilMs(uint64_t deadlineMs);

// Milliseconds since 1601-01-01 UTC of the controller's clock: the Linux wall clock plus the
// controller's offset kept under the root (dev/clock), read by every process of the root. A process
// whose clock runs scaled or manual sees its calendar run the same way from the moment the offset
// was last set or changed.
int64_t ControllerUtcMs();
// Moves the controller's clock so that it reads `utcMs` now, for every process of the root (never
// the Linux clock). False when the offset cannot be stored.
bool SetControllerUtcMs(int64_t utcMs);

}  // namespace k7::clock
