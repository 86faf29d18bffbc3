// Reading the store again while running.
#pragma once

#include "../registrations/registration.h"

// Make the running registrations what the store holds now: those no longer
// stored stop, new ones start (a start that fails leaves the registration
// inactive, as at start-up), and those unchanged keep running with their
// connections; an unchanged one that is inactive, or whose relay ended by
// itself, is started again.  The list is then in slot order, as after a
// start.  One line (ShowInfoLine) tells how many were started, stopped,
// kept and not started.  A store that cannot be read changes nothing that
// runs (ReadStoredRegistrations shows why).
void ReloadRegistrations();
// Whether lpReg's relay runs: it was started and its thread has not ended
// by itself.  A reload starts again one that ended.
bool IsRelayRunning(const Registration *lpReg);
