// The command-line reader and the two token parsers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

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

// A connected pair of loopback sockets: the reader's end and the writer's.
struct SocketPair {
    NetSocket sRead = INVALID_NET_SOCKET;
    NetSocket sWrite = INVALID_NET_SOCKET;
    NetEvent hEvent = nullptr;

    SocketPair()
    {
        NetSocket sListen = NetOpen(NET_AF_INET, NET_SOCK_STREAM, NET_IPPROTO_TCP);
        SockAddrIn sa = MakeSockAddr(LoopbackAddress(), 0);
        NetBind(sListen, &sa);
        NetListen(sListen, 4);
        NetGetSockName(sListen, &sa);
        sWrite = NetOpen(NET_AF_INET, NET_SOCK_STREAM, NET_IPPROTO_TCP);
        NetConnect(sWrite, &sa);
        sRead = NetAccept(sListen, nullptr);
        NetClose(sListen);
        hEvent = NetCreateEvent();
        NetEventSelect(sRead, hEvent, NET_FD_READ | NET_FD_CLOSE);
    }
    ~SocketPair()
    {
        NetCloseEvent(hEvent);
        NetClose(sRead);
        if (sWrite != INVALID_NET_SOCKET)
            NetClose(sWrite);
    }
    void Write(const std::string &s) { ASSERT_EQ(NetSend(sWrite, s.data(), (int)s.size(), 0), (int)s.size()); }
    void CloseWriter()
    {
        NetClose(sWrite);
        sWrite = INVALID_NET_SOCKET;
    }
};

struct LineBuffer {
    char *lpBuffer = (char *)std::calloc(32, 1);
    uint32_t dwLength = 0;
    uint32_t dwCapacity = 32;
    ~LineBuffer() { std::free(lpBuffer); }
    int Read(SocketPair &pair) { return ReadCommandLine(pair.sRead, pair.hEvent, lpBuffer, dwLength, dwCapacity); }
};

TEST(ReadCommandLine, TableOfLines)
{
    struct {
        std::string sSent;
        int nResult;
        std::string sLine;
    } aCases[] = {
        {" 80\r\n", READLINE_OK, " 80"},
        {"8\r0\n", READLINE_OK, "80"},                // a CR anywhere is dropped
        {"\r\r\n", READLINE_OK, ""},
        {std::string("a\0b\n", 4), READLINE_OK, std::string("a\0b", 3)},  // every other byte is stored
        {"80", READLINE_ENDED, "80"},                  // the peer closed before the LF
    };
    for (const auto &c : aCases) {
        SocketPair pair;
        LineBuffer line;
        pair.Write(c.sSent);
        if (c.nResult == READLINE_ENDED)
            pair.CloseWriter();
        EXPECT_EQ(line.Read(pair), c.nResult);
        EXPECT_EQ(std::string(line.lpBuffer, line.dwLength), c.sLine);
        EXPECT_EQ(line.lpBuffer[line.dwLength], '\0');
    }
}

TEST(ReadCommandLine, OnlyOneLineIsTaken)
{
    SocketPair pair;
    LineBuffer line;
    pair.Write("first\r\nsecond\r\n");
    ASSERT_EQ(line.Read(pair), READLINE_OK);
    EXPECT_STREQ(line.lpBuffer, "first");
    ASSERT_EQ(line.Read(pair), READLINE_OK);
    EXPECT_STREQ(line.lpBuffer, "second");
}

TEST(ReadCommandLine, BufferGrowsBy31AndNeverShrinks)
{
    struct {
        size_t nChars;
        uint32_t dwCapacity;
    } aSteps[] = {{30, 32}, {31, 63}, {61, 63}, {62, 94}, {5, 94}};
    SocketPair pair;
    LineBuffer line;
    for (const auto &step : aSteps) {
        pair.Write(std::string(step.nChars, 'a') + "\n");
        ASSERT_EQ(line.Read(pair), READLINE_OK);
        EXPECT_EQ(line.dwLength, step.nChars);
        EXPECT_EQ(line.dwCapacity, step.dwCapacity) << step.nChars << " characters";
    }
}

TEST(ReadCommandLine, LongestLineIsTakenAndOneMoreOverruns)
{
    SocketPair pair;
    LineBuffer line;
    pair.Write(std::string(LINE_MAX_CHARS, 'a') + "\r\n");
    EXPECT_EQ(line.Read(pair), READLINE_OK);
    EXPECT_EQ(line.dwLength, LINE_MAX_CHARS);

    SocketPair pairLong;
    pairLong.Write(std::string(LINE_MAX_CHARS + 1, 'a') + "\r\n");
    EXPECT_EQ(line.Read(pairLong), READLINE_OVERRUN);
}

TEST(ReadCommandLine, SilentPeerOverrunsAfterTheTimeout)
{
    SocketPair pair;
    LineBuffer line;
    pair.Write("80");
    EXPECT_EQ(line.Read(pair), READLINE_OVERRUN);
    EXPECT_STREQ(line.lpBuffer, "80");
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
