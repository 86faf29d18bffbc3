// Threads on Windows.  The handle is the system's thread handle; releasing
// it leaves a running thread alone.
#include "../thread.h"

#include <windows.h>

struct ThreadStart {
    THREADPROC lpfn;
    void *lpArg;
};

static DWORD WINAPI ThreadBody(LPVOID lpv)
{
    // The new thread owns the heap block: it copies it and frees it before the thread function
    // runs, however long that takes.
    ThreadStart start = *(ThreadStart *)lpv;
    delete (ThreadStart *)lpv;
    return start.lpfn(start.lpArg);
}

ThreadHandle StartThread(THREADPROC lpfn, void *lpArg, uint32_t *lpdwError)
{
    ThreadStart *lpStart = new ThreadStart{lpfn, lpArg};
    DWORD dwId = 0;
    HANDLE h = CreateThread(nullptr, 0, ThreadBody, lpStart, 0, &dwId);
    if (!h) {
        // The error code is fetched before the delete, which could change it. No thread exists to
        // free the block, so it is freed here.
        DWORD dwError = GetLastError();
        delete lpStart;
        if (lpdwError)
            *lpdwError = (uint32_t)dwError;
        return nullptr;
    }
    if (lpdwError)
        *lpdwError = 0;
    return (ThreadHandle)h;
}

uint32_t WaitThread(ThreadHandle hThread, uint32_t dwTimeoutMs)
{
    if (!hThread)
        return THREAD_ENDED;
    DWORD dwResult = WaitForSingleObject((HANDLE)hThread, dwTimeoutMs);
    // A wait that fails also reports THREAD_TIMEOUT, so THREAD_ENDED is given only for a null
    // handle or a thread seen to have ended.
    return dwResult == WAIT_OBJECT_0 ? THREAD_ENDED : THREAD_TIMEOUT;
}

void ReleaseThread(ThreadHandle hThread)
{
    if (hThread)
        CloseHandle((HANDLE)hThread);
}

void SleepMilliseconds(uint32_t dwMs)
{
    Sleep(dwMs);
}

uint32_t CountUsableProcessors()
{
    DWORD_PTR dwProcess = 0, dwSystem = 0;
    // A failed call or an empty mask counts as one processor, so the result is never 0.
    if (!GetProcessAffinityMask(GetCurrentProcess(), &dwProcess, &dwSystem) || !dwProcess)
        return 1;
    uint32_t n = 0;
    // Each step clears the lowest set bit: mask 1011 becomes 1010, 1000, then 0, which gives 3.
    for (; dwProcess; dwProcess &= dwProcess - 1)
        ++n;
    return n;
}
