// The system's names of errors that the posix desktop adds to a box's text.
#include <gtest/gtest.h>

#include <string>

#include "platform/posix/desktop_posix.h"

namespace {

TEST(AddErrorNames, TableOfTexts)
{
    const struct {
        const char *szText;
        const char *szShown;
    } aCases[] = {
        {"Could not listen on administrative port 256.  Error code 98 returned.\n",
         "Could not listen on administrative port 256.  Error code 98 returned. (Address already in use)\n"},
        {"Could not create thread for port 80!  Error code is 11 returned.\n",
         "Could not create thread for port 80!  Error code is 11 returned. (Resource temporarily unavailable)\n"},
        // Each number of a text gets its own name.
        {"Error code 13 returned. Error code 111 returned.",
         "Error code 13 returned. (Permission denied) Error code 111 returned. (Connection refused)"},
        // No name: no error, a number the system does not know, or one too
        // long to be an error number.
        {"Error code 0 returned.", "Error code 0 returned."},
        {"Error code 99999 returned.", "Error code 99999 returned."},
        {"Error code 4294967394 returned.", "Error code 4294967394 returned."},
        {"Error code 00000000098 returned.", "Error code 00000000098 returned."},
        // Only the two forms count.
        {"Error code 98", "Error code 98"},
        {"Error code 98 was returned.", "Error code 98 was returned."},
        {"Could not accept socket!  98\n", "Could not accept socket!  98\n"},
        {"Error code  returned.", "Error code  returned."},
        {"", ""},
    };
    for (const auto &c : aCases)
        EXPECT_EQ(AddErrorNames(c.szText), c.szShown) << c.szText;
}

}
