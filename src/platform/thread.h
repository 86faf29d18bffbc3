// Threads.
#pragma once

#include <cstdint>

typedef struct ThreadRec *ThreadHandle;
typedef uint32_t (*THREADPROC)(void *lpArg);

const uint32_t THREAD_ENDED = 0;
const uint32_t THREAD_TIMEOUT = 0x102;

// Start lpfn(lpArg) at once with the default stack size.  Returns the handle,
// or null with the platform's error code in *lpdwError.
ThreadHandle StartThread(THREADPROC lpfn, void *lpArg, uint32_t *lpdwError);
// Wait at most dwTimeoutMs for the thread to end: THREAD_ENDED or
// THREAD_TIMEOUT.  A timeout of 0 only looks.
uint32_t WaitThread(ThreadHandle hThread, uint32_t dwTimeoutMs);
// Release the handle.  A thread still running goes on and cleans up after
// itself when it ends.
void ReleaseThread(ThreadHandle hThread);
void SleepMilliseconds(uint32_t dwMs);
// The number of processors that this process may run on (its affinity
// mask), at least 1.
uint32_t CountUsableProcessors();
