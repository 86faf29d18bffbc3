// The add command's options, and the address literals they take.
#include <gtest/gtest.h>

#include <cstring>

#include "control/options.h"
#include "platform/net.h"

namespace {

TEST(AddOptions, TableOfWords)
{
    struct {
        const char *szWord;
        uint32_t dwType;
        OptionResult nResult;
    } aCases[] = {
        {"plain", 6, OPTION_OK},                    // no "=": no option
        {"listen=127.0.0.2", 6, OPTION_OK},
        {"listen=::1", 17, OPTION_OK},
        {"listen=::", 6, OPTION_OK},
        {"listen=fe80::1%1", 6, OPTION_OK},        // only parsed: nothing is bound or sent
        {"listen=127.1", 6, OPTION_BAD_VALUE},      // a dotted quad in full only
        {"listen=localhost", 6, OPTION_BAD_VALUE},  // no names
        {"listen=", 6, OPTION_BAD_VALUE},
        {"udp=reply", 17, OPTION_OK},
        {"udp=oneway", 17, OPTION_OK},
        {"udp=reply", 6, OPTION_WRONG_PROTOCOL},
        {"udp=both", 17, OPTION_BAD_VALUE},
        {"udp-idle=1", 17, OPTION_OK},
        {"udp-idle=0", 17, OPTION_BAD_VALUE},
        {"udp-idle=31536001", 17, OPTION_BAD_VALUE},
        {"udp-idle=99999999999999999999", 17, OPTION_BAD_VALUE},
        {"udp-max=4096", 17, OPTION_OK},
        {"udp-max=-1", 17, OPTION_BAD_VALUE},
        {"idle=300", 6, OPTION_OK},
        {"idle=300", 17, OPTION_WRONG_PROTOCOL},
        {"idle=5s", 6, OPTION_BAD_VALUE},
        {"proxy=v1", 6, OPTION_OK},
        {"proxy=v2", 0, OPTION_OK},                 // type 0 runs as TCP
        {"proxy=v3", 6, OPTION_BAD_VALUE},
        {"proxy=v1", 17, OPTION_WRONG_PROTOCOL},
        {"Listen=::1", 6, OPTION_UNKNOWN},          // names are exact
        {"connect-timeout=10", 6, OPTION_OK},
        {"connect-timeout=0", 6, OPTION_BAD_VALUE},
        {"connect-timeout=5", 17, OPTION_WRONG_PROTOCOL},
        {"send-timeout=0", 6, OPTION_OK},            // the system's own limit
        {"send-timeout=1728000", 6, OPTION_OK},
        {"send-timeout=1728001", 6, OPTION_BAD_VALUE},
        {"keepalive=off", 6, OPTION_OK},
        {"keepalive=60,10,6", 6, OPTION_OK},
        {"keepalive=32767,32767,127", 6, OPTION_OK},
        {"keepalive=0", 6, OPTION_BAD_VALUE},
        {"keepalive=1,1,0", 6, OPTION_BAD_VALUE},
        {"keepalive=1,1,128", 6, OPTION_BAD_VALUE},
        {"keepalive=1,1", 6, OPTION_BAD_VALUE},
        {"keepalive=1,1,1,1", 6, OPTION_BAD_VALUE},
        {"keepalive=1,,1", 6, OPTION_BAD_VALUE},
        {"keepalive=,1,1", 6, OPTION_BAD_VALUE},
        {"keepalive=1,1,1,", 6, OPTION_BAD_VALUE},
        {"keepalive=99999999999999999,1,1", 6, OPTION_BAD_VALUE},
        {"keepalive=off", 17, OPTION_WRONG_PROTOCOL},
        {"log=1", 6, OPTION_OK},
        {"log=0", 6, OPTION_OK},
        {"log=2", 6, OPTION_BAD_VALUE},
        {"busy-poll=0", 6, OPTION_OK},
        {"busy-poll=1000", 6, OPTION_OK},
        {"busy-poll=1001", 6, OPTION_BAD_VALUE},
        {"busy-poll=-1", 6, OPTION_BAD_VALUE},
        {"busy-poll=50", 17, OPTION_WRONG_PROTOCOL},
        {"=1", 6, OPTION_UNKNOWN},
    };
    for (const auto &c : aCases) {
        RegistrationOptions options;
        InitRegistrationOptions(&options);
        EXPECT_EQ(ApplyOptionWord(&options, c.szWord, c.dwType), c.nResult) << c.szWord;
    }
}

TEST(AddOptions, ValuesLandInTheRecord)
{
    RegistrationOptions options;
    InitRegistrationOptions(&options);
    // Checked before any word is applied, so that the true result at the end can only come from
    // the four words below.
    EXPECT_FALSE(HasRegistrationOptions(&options));
    // The words add up in one record, under type 17 because the udp ones are refused for 6. ASSERT
    // ends the test at the first refusal, as the checks below need all four.
    for (const char *szWord : {"udp=reply", "udp-idle=7", "udp-max=3", "listen=::1"})
        ASSERT_EQ(ApplyOptionWord(&options, szWord, 17), OPTION_OK);
    EXPECT_EQ(options.nUdpMode, UDP_REPLIES);
    EXPECT_EQ(options.dwUdpIdleSeconds, 7u);
    EXPECT_EQ(options.dwUdpMax, 3u);
    EXPECT_STREQ(options.szListen, "::1");
    EXPECT_TRUE(HasRegistrationOptions(&options));
}

TEST(AddOptions, TheWordsComeBackAsGivenAndDefaultsHaveNone)
{
    struct {
        const char *szWord;
        const char *szFormatted;
    } aCases[] = {
        {"connect-timeout=10", ""},     // the default
        {"connect-timeout=3", "connect-timeout=3"},
        {"send-timeout=120", ""},
        {"send-timeout=0", "send-timeout=0"},
        {"keepalive=60,10,6", ""},
        {"keepalive=off", "keepalive=off"},
        {"keepalive=5,2,3", "keepalive=5,2,3"},
        {"log=0", ""},
        {"log=1", "log=1"},
        {"busy-poll=0", ""},
        {"busy-poll=50", "busy-poll=50"},
    };
    for (const auto &c : aCases) {
        RegistrationOptions options;
        InitRegistrationOptions(&options);
        ASSERT_EQ(ApplyOptionWord(&options, c.szWord, 6), OPTION_OK) << c.szWord;
        char sz[256];
        FormatRegistrationOptions(&options, sz, sizeof sz);
        EXPECT_STREQ(sz, c.szFormatted) << c.szWord;
        EXPECT_EQ(HasRegistrationOptions(&options), c.szFormatted[0] != 0) << c.szWord;
    }
}

TEST(Addresses, LiteralsOfBothFamiliesAndNothingElse)
{
    NetAddress address;
    ASSERT_EQ(NetParseAddress("::1", 8080, &address), 0);
    EXPECT_EQ(address.wFamily, NET_AF_INET6);
    // "::1" is fifteen zero bytes followed by a 1, so the 1 is at index 15.
    EXPECT_EQ(address.abAddress[15], 1);
    char sz[64];
    EXPECT_STREQ(NetFormatAddress(&address, sz, sizeof sz), "::1");
    // The same variable is parsed into again, so the family and the text must follow the new
    // literal and keep nothing of the IPv6 one.
    ASSERT_EQ(NetParseAddress("127.0.0.1", 80, &address), 0);
    EXPECT_EQ(address.wFamily, NET_AF_INET);
    EXPECT_STREQ(NetFormatAddress(&address, sz, sizeof sz), "127.0.0.1");
    // The port is held in network byte order: 80 is 0x0050, stored as the bytes 0 and 80.
    // Comparing bytes gives the same answer on any host, whereas reading wPort as a number on a
    // little-endian one would give 20480.
    const uint8_t abPort[2] = {0, 80};
    EXPECT_EQ(std::memcmp(&address.wPort, abPort, 2), 0);
    // "2" and "127.1" are short forms that inet_aton would accept, and the last entry differs from
    // a good address only by its trailing space.
    for (const char *szBad : {"", "2", "127.1", "1.2.3.4.5", "::g", "example.org", "127.0.0.1 "})
        EXPECT_NE(NetParseAddress(szBad, 0, &address), 0) << szBad;
}

}  // namespace
