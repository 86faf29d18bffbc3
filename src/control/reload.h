// Reading the store again while running.
#pragma once

// Make the running registrations what the store holds now: those no longer
// stored stop, new ones start (a start that fails leaves the registration
// inactive, as at start-up), and those unchanged keep running with their
// connections; an unchanged one that is inactive is started again.  The
// list is then in slot order, as after a start.  A store that cannot be read
// changes nothing that runs (ReadStoredRegistrations shows why).
void ReloadRegistrations();
