#include "repeats.h"

#include <chrono>
#include <atomic>
#include <string>
#include <unordered_map>
#include <vector>

#include "../platform/desktop.h"

namespace {

struct RepeatWindow {
    uint64_t qwStartMs;         // when its first line was written
    uint32_t dwWritten;         // lines written in it
    uint64_t qwRepeats;         // lines counted since, not written
    int nPriority;
};

// The table's lock: held only for a lookup, never while a line is written.
// (A spin lock: the platforms' compilers share no mutex type.)
std::atomic_flag bTableLocked = ATOMIC_FLAG_INIT;

struct TableLock {
    TableLock()
    {
        while (bTableLocked.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~TableLock() { bTableLocked.clear(std::memory_order_release); }
};
std::unordered_map<std::string, RepeatWindow> mapWindows;

uint64_t NowMs()
{
    using namespace std::chrono;
    return (uint64_t)duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::string FormatCountLine(const std::string &sKey, const RepeatWindow &window)
{
    size_t nEnd = sKey.find_last_not_of('\n');
    return sKey.substr(0, nEnd == std::string::npos ? 0 : nEnd + 1) + " (" + std::to_string(window.qwRepeats) +
           " more in " + std::to_string(REPEAT_WINDOW_MS / 1000) + " s)";
}

// Takes the windows that are over (all, with bAll) out of the table, with
// their count lines; the lines are written after the lock is let go.
void TakeEndedWindows(uint64_t qwNow, bool bAll, std::vector<std::pair<int, std::string>> *lpvLines)
{
    for (auto it = mapWindows.begin(); it != mapWindows.end();) {
        if (!bAll && qwNow - it->second.qwStartMs < REPEAT_WINDOW_MS) {
            ++it;
            continue;
        }
        if (it->second.qwRepeats)
            lpvLines->emplace_back(it->second.nPriority, FormatCountLine(it->first, it->second));
        it = mapWindows.erase(it);
    }
}

}  // namespace

void WriteRepeatedLine(const char *szKey, int nPriority, const char *szLine, uint32_t dwPerWindow)
{
    std::string sKey = szKey ? szKey : szLine;
    std::vector<std::pair<int, std::string>> vLines;
    {
        TableLock lock;
        uint64_t qwNow = NowMs();
        auto it = mapWindows.find(sKey);
        if (it != mapWindows.end() && qwNow - it->second.qwStartMs < REPEAT_WINDOW_MS) {
            if (it->second.dwWritten >= dwPerWindow) {
                ++it->second.qwRepeats;
                return;
            }
            ++it->second.dwWritten;
        } else {
            // The window of this key is over: its count goes first.
            if (it != mapWindows.end()) {
                if (it->second.qwRepeats)
                    vLines.emplace_back(it->second.nPriority, FormatCountLine(it->first, it->second));
                mapWindows.erase(it);
            }
            mapWindows.emplace(sKey, RepeatWindow{qwNow, 1, 0, nPriority});
        }
        vLines.emplace_back(nPriority, szLine);
    }
    for (const auto &line : vLines)
        ShowLogLine(line.first, line.second.c_str());
}

void FlushRepeatedLines(bool bAll)
{
    std::vector<std::pair<int, std::string>> vLines;
    {
        TableLock lock;
        TakeEndedWindows(NowMs(), bAll, &vLines);
    }
    for (const auto &line : vLines)
        ShowLogLine(line.first, line.second.c_str());
}
