// Threads on POSIX.  A handle outlives neither its thread nor its owner's
// release: whichever of the two comes last frees it.  A thread is joined
// when its owner releases it after its end, so that it is gone from the
// process, stack and thread storage freed, before the owner goes on (the
// end that a wait sees comes a moment before the thread's own exit); one
// released while it still runs is detached and cleans up after itself.
#include "../thread.h"

#include <cerrno>
#include <condition_variable>
#include <chrono>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <time.h>

// Runs each thread detached and tells its end through a heap record shared by the thread and the
// holder of the handle. ThreadBody sets bEnded once the work returns, WaitThread waits for that
// flag, and ReleaseThread sets bReleased. Both flags change only under mtx, so just one side finds
// the other's flag set and deletes the record.
struct ThreadRec {
    pthread_t tid;
    THREADPROC lpfn;
    void *lpArg;
    std::mutex mtx;
    std::condition_variable cv;
    bool bEnded = false;
    bool bReleased = false;
};

static void *ThreadBody(void *lpv)
{
    ThreadRec *lpThread = (ThreadRec *)lpv;
    lpThread->lpfn(lpThread->lpArg);
    bool bFree;
    {
        std::lock_guard<std::mutex> lock(lpThread->mtx);
        lpThread->bEnded = true;
        bFree = lpThread->bReleased;
        // Notified under the lock: once it is dropped, ReleaseThread may delete the record, and cv
        // with it.
        lpThread->cv.notify_all();
    }
    if (bFree)
        delete lpThread;
    return nullptr;
}

ThreadHandle StartThread(THREADPROC lpfn, void *lpArg, uint32_t *lpdwError)
{
    ThreadRec *lpThread = new ThreadRec;
    lpThread->lpfn = lpfn;
    lpThread->lpArg = lpArg;
    int nError = pthread_create(&lpThread->tid, nullptr, ThreadBody, lpThread);
    if (nError != 0) {
        delete lpThread;
        if (lpdwError)
            *lpdwError = (uint32_t)nError;
        return nullptr;
    }
    if (lpdwError)
        *lpdwError = 0;
    return lpThread;
}

uint32_t WaitThread(ThreadHandle hThread, uint32_t dwTimeoutMs)
{
    if (!hThread)
        return THREAD_ENDED;
    std::unique_lock<std::mutex> lock(hThread->mtx);
    // The flag is tested before any waiting, so a thread that has already ended answers at once.
    bool bEnded = hThread->cv.wait_for(lock, std::chrono::milliseconds(dwTimeoutMs),
                                       [hThread] { return hThread->bEnded; });
    return bEnded ? THREAD_ENDED : THREAD_TIMEOUT;
}

void ReleaseThread(ThreadHandle hThread)
{
    if (!hThread)
        return;
    bool bEnded;
    pthread_t tid;
    {
        std::lock_guard<std::mutex> lock(hThread->mtx);
        hThread->bReleased = true;
        bEnded = hThread->bEnded;
        tid = hThread->tid;
    }
    // A thread that has not ended frees the handle itself; its pthread_t
    // stays valid until it is detached here, whenever it ends.
    if (!bEnded) {
        pthread_detach(tid);
        return;
    }
    pthread_join(tid, nullptr);
    delete hThread;
}

void SleepMilliseconds(uint32_t dwMs)
{
    timespec ts;
    ts.tv_sec = dwMs / 1000;
    ts.tv_nsec = (long)(dwMs % 1000) * 1000000L;
    // A signal leaves the unslept rest in ts, and the loop sleeps on with that.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

uint32_t CountUsableProcessors()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    int n = CPU_COUNT(&set);
    return n > 0 ? (uint32_t)n : 1;
}
