// The command-line reader and the two token parsers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/common.h"
#include "control/cmdline.h"

namespace {

struct NumberCase {
    const char *szLine;
    std::vector<uint32_t> vExpected;   // successive ParseNumber results
};

TEST(ParseNumber, TableOfLines)
{
    const NumberCase aCases[] = {
        {"80", {80, 0, 0}},
        {"   80 443", {80, 443, 0}},
        {"80abc", {80, 0}},                    // the letter after the digits is consumed, "bc" gives 0
        {"-5 7", {0, 5, 7}},                   // no sign: "-" ends an empty number
        {"+5", {0, 5}},
        {"4294967296", {0}},                   // 2^32 wraps to 0
        {"4294967297", {1}},
        {"99999999999", {1215752191}},         // modulo 2^32
        {"65616", {65616}},                    // 65536 + 80: callers take the low 16 bits
        {"", {0, 0, 0}},
        {"x80", {0, 80}},                      // only the first character of a non-digit token is consumed
        {"1  2", {1, 2}},                      // spaces before a number are skipped
    };
    for (const NumberCase &c : aCases) {
        uint32_t dwPosition = 0;
        uint32_t dwLength = (uint32_t)std::strlen(c.szLine);
        for (size_t i = 0; i < c.vExpected.size(); ++i)
            EXPECT_EQ(ParseNumber(c.szLine, dwPosition, dwLength), c.vExpected[i])
                << "line \"" << c.szLine << "\", number " << i;
    }
}

TEST(ParseNumber, PositionPastTheEndKeepsGivingZero)
{
    uint32_t dwPosition = 0;
    EXPECT_EQ(ParseNumber("7", dwPosition, 1), 7u);
    EXPECT_EQ(dwPosition, 2u);
    EXPECT_EQ(ParseNumber("7", dwPosition, 1), 0u);
    EXPECT_EQ(dwPosition, 3u);
}

TEST(ParseWord, CutsSkipsAndGoesOn)
{
    struct {
        const char *szLine;
        uint32_t nSize;
        const char *szWord;
        uint32_t dwNext;   // ParseNumber after the word
    } aCases[] = {
        {"127.0.0.1 80", 16, "127.0.0.1", 80},
        {"   127.0.0.1    80", 16, "127.0.0.1", 80},
        {"123456789012345 80", 16, "123456789012345", 80},     // 15 characters fit
        {"1234567890123456 80", 16, "123456789012345", 80},    // the 16th is skipped
        {"12345678901234567 80", 16, "123456789012345", 7},    // the 17th starts the next token
        {"", 16, "", 0},
        {"abc", 2, "a", 0},
    };
    for (const auto &c : aCases) {
        uint32_t dwPosition = 0;
        uint32_t dwLength = (uint32_t)std::strlen(c.szLine);
        char szWord[32];
        std::memset(szWord, 'Z', sizeof szWord);
        ParseWord(c.szLine, dwPosition, dwLength, szWord, c.nSize);
        EXPECT_STREQ(szWord, c.szWord) << c.szLine;
        EXPECT_EQ(ParseNumber(c.szLine, dwPosition, dwLength), c.dwNext) << c.szLine;
    }
}

// A line fed in pieces, as a session receives it.
struct FedLine {
    CommandLine Line{};
    ~FedLine() { ReleaseCommandLine(&Line); }
    // Feed the pieces in turn; returns the last result and the bytes of the
    // last piece that were taken.
    LineResult Feed(const std::vector<std::string> &vPieces, size_t *lpnTaken = nullptr)
    {
        LineResult nResult = LINE_PARTIAL;
        for (const std::string &sPiece : vPieces) {
            size_t nTaken = 0;
            nResult = TakeCommandLine(&Line, sPiece.data(), sPiece.size(), &nTaken);
            if (lpnTaken)
                *lpnTaken = nTaken;
            if (nResult != LINE_PARTIAL)
                break;
        }
        return nResult;
    }
    std::string Text() const { return std::string(Line.lpBuffer, Line.dwLength); }
};

TEST(TakeCommandLine, TableOfLines)
{
    struct {
        std::vector<std::string> vPieces;
        LineResult nResult;
        std::string sLine;
    } aCases[] = {
        {{" 80\r\n"}, LINE_COMPLETE, " 80"},
        {{"8\r0\n"}, LINE_COMPLETE, "80"},                   // a CR anywhere is dropped
        {{"\r\r\n"}, LINE_COMPLETE, ""},
        {{std::string("a\0b\n", 4)}, LINE_COMPLETE, std::string("a\0b", 3)},  // every other byte is stored
        {{"8", "0", "\r", "\n"}, LINE_COMPLETE, "80"},        // a byte at a time
        {{"80"}, LINE_PARTIAL, "80"},                            // no line feed yet
        {{""}, LINE_PARTIAL, ""},
    };
    for (const auto &c : aCases) {
        FedLine line;
        EXPECT_EQ(line.Feed(c.vPieces), c.nResult);
        EXPECT_EQ(line.Text(), c.sLine);
        EXPECT_EQ(line.Line.lpBuffer[line.Line.dwLength], '\0');
    }
}

TEST(TakeCommandLine, OnlyOneLineIsTaken)
{
    FedLine line;
    size_t nTaken = 0;
    std::string sSent = "first\r\nsecond\r\n";
    ASSERT_EQ(line.Feed({sSent}, &nTaken), LINE_COMPLETE);
    EXPECT_EQ(line.Text(), "first");
    EXPECT_EQ(nTaken, 7u);
    ClearCommandLine(&line.Line);
    ASSERT_EQ(line.Feed({sSent.substr(nTaken)}, &nTaken), LINE_COMPLETE);
    EXPECT_EQ(line.Text(), "second");
}

TEST(TakeCommandLine, BufferGrowsBy31AndNeverShrinks)
{
    struct {
        size_t nChars;
        uint32_t dwCapacity;
    } aSteps[] = {{30, 32}, {31, 63}, {61, 63}, {62, 94}, {5, 94}};
    FedLine line;
    for (const auto &step : aSteps) {
        ClearCommandLine(&line.Line);
        ASSERT_EQ(line.Feed({std::string(step.nChars, 'a') + "\n"}), LINE_COMPLETE);
        EXPECT_EQ(line.Line.dwLength, step.nChars);
        EXPECT_EQ(line.Line.dwCapacity, step.dwCapacity) << step.nChars << " characters";
    }
}

TEST(TakeCommandLine, LongestLineIsTakenAndOneMoreOverruns)
{
    FedLine line;
    EXPECT_EQ(line.Feed({std::string(LINE_MAX_CHARS, 'a'), "\r\n"}), LINE_COMPLETE);
    EXPECT_EQ(line.Line.dwLength, LINE_MAX_CHARS);

    FedLine lineLong;
    EXPECT_EQ(lineLong.Feed({std::string(LINE_MAX_CHARS, 'a'), "a\r\n"}), LINE_OVERRUN);
}

TEST(FormatText, ConversionsOfTheMessages)
{
    char sz[128];
    FormatText(sz, sizeof sz, "port %lu, %u; %s%%", 4294967295u, 80u, "x");
    EXPECT_STREQ(sz, "port 4294967295, 80; x%");
    EXPECT_EQ(FormatText(sz, 5, "%s", "abcdefgh"), 4u);
    EXPECT_STREQ(sz, "abcd");
}

}  // namespace
