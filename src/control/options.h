// The options of the add command: words NAME=VALUE after its four
// arguments.
#pragma once

#include <cstdint>

#include "../registrations/options.h"

enum OptionResult {
    OPTION_OK,
    OPTION_UNKNOWN,         // no option has this name
    OPTION_BAD_VALUE,       // the value is not one the option takes
    OPTION_WRONG_PROTOCOL,  // the option does not apply to the registration's protocol
};

// Apply one word to lpOptions for a registration of protocol dwType.  A word
// without "=" is no option and changes nothing (OPTION_OK).
OptionResult ApplyOptionWord(RegistrationOptions *lpOptions, const char *szWord, uint32_t dwType);
