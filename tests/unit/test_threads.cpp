// Threads: a thread that its owner has seen end and released has finished
// all of its exit (its thread storage given back) before the owner goes on,
// so that nothing of it is left when the program ends; one released while
// it runs goes on and ends by itself.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/thread.h"

namespace {

// What the thread's storage does as the thread exits, after its function
// has returned: it waits for the owner to have looked (at most a second),
// then says it is done.
struct ExitSteps {
    std::mutex mtx;
    std::condition_variable cv;
    bool bLooked = false;
    std::atomic<bool> bDone{false};
    std::atomic<bool> bGo{true};
};

struct LastWords {
    ExitSteps *lpSteps = nullptr;
    ~LastWords()
    {
        if (!lpSteps)
            return;
        std::unique_lock<std::mutex> lock(lpSteps->mtx);
        lpSteps->cv.wait_for(lock, std::chrono::seconds(1), [this] { return lpSteps->bLooked; });
        lpSteps->bDone.store(true);
    }
};

thread_local LastWords lastWords;

uint32_t EndWithLastWords(void *lpArg)
{
    ExitSteps *lpSteps = (ExitSteps *)lpArg;
    lastWords.lpSteps = lpSteps;
    while (!lpSteps->bGo.load())
        SleepMilliseconds(1);
    return 0;
}

void Look(ExitSteps *lpSteps)
{
    std::lock_guard<std::mutex> lock(lpSteps->mtx);
    lpSteps->bLooked = true;
    lpSteps->cv.notify_all();
}

// The end that a wait sees comes as the thread's function returns; its exit
// goes on after that.  The release of an ended thread waits for the rest:
// once it has returned, the thread's storage has been destroyed.
TEST(Threads, TheReleaseOfAnEndedThreadWaitsForAllOfItsExit)
{
    ExitSteps steps;
    ThreadHandle hThread = StartThread(EndWithLastWords, &steps, nullptr);
    ASSERT_NE(hThread, nullptr);
    ASSERT_EQ(WaitThread(hThread, 10000), THREAD_ENDED);
    ReleaseThread(hThread);
    bool bDone = steps.bDone.load();
    Look(&steps);
    EXPECT_TRUE(bDone) << "the thread was still exiting after its release";
    // (Without the wait, the thread finishes here, before steps goes.)
    for (int i = 0; i < 5000 && !steps.bDone.load(); ++i)
        SleepMilliseconds(1);
}

// Released first, then let go: it ends by itself.
TEST(Threads, AThreadReleasedWhileItRunsEndsByItself)
{
    static ExitSteps steps;
    steps.bGo.store(false);
    steps.bLooked = true;
    ThreadHandle hThread = StartThread(EndWithLastWords, &steps, nullptr);
    ASSERT_NE(hThread, nullptr);
    EXPECT_EQ(WaitThread(hThread, 0), THREAD_TIMEOUT);
    ReleaseThread(hThread);
    steps.bGo.store(true);
    for (int i = 0; i < 10000 && !steps.bDone.load(); ++i)
        SleepMilliseconds(1);
    EXPECT_TRUE(steps.bDone.load());
}

}  // namespace
