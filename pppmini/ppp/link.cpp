/*
 * Ties the lifetime of the automaton lock to the link.
 */
#include "link.h"

CPppLink::CPppLink() { InitializeCriticalSection(&mAutomatonLock); }

CPppLink::~CPppLink() { DeleteCriticalSection(&mAutomatonLock); }
