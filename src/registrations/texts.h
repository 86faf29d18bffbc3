// The boxes of the registrations subsystem.  The unlink box is byte-exact on
// purpose, its wording and its smile included: users and their scripts
// match it as it stands.  The store boxes are this program's own.
#pragma once

const char SZ_SUPPORT_CONTACT[] = "the Ferrygate maintainers";
const char SZ_BOX_UNLINK_FAILED[] =
    "Could not remove a deleted registration from the lpRegistrations linked list!  This should NEVER happen, so "
    "please contact %s about this.  Thanks :-).\n";
const char SZ_BOX_UNREADABLE_AT_START[] =
    "Could not read the registration store %s: %s.  Ferrygate starts without registrations and refuses every add "
    "and delete until it is started again, so that the store is not written over.\n";
const char SZ_BOX_UNREADABLE_AT_RELOAD[] =
    "Could not read the registration store %s again: %s.  The registrations go on as they were, and every add and "
    "delete is refused until the store can be read, so that it is not written over.\n";
const char SZ_BOX_LISTEN_UNUSABLE[] =
    "The registration in slot %lu of the store (port %lu) is not started: its listening address \"%s\" is no "
    "address.  Delete it and add it again with a listen= address.\n";
