/*
 * Keeps the registration records in a singly linked list and decides when a record's memory can
 * go. A record is created unlinked, joins the list at its head or tail, and leaves it through
 * UnlinkRegistration, which passes it to ReleaseRegistration. A record whose thread still runs
 * moves to a side list, which ReapRetiredRegistrations has to be called to empty. Nothing here
 * takes a lock, so calls must come from one thread.
 */
#include "registration.h"

#include <new>
#include <vector>

#include "../common/common.h"
#include "texts.h"

Registration *lpRegistrations = nullptr;

// Records whose relay thread outlived its stop, waiting for it to end.
static std::vector<Registration *> vRetired;


Registration *CreateRegistration()
{
    Registration *lpReg = new (std::nothrow) Registration{};
    if (!lpReg)
        return nullptr;
    // FreeRegistration closes any socket other than this value, so it must be set before the
    // record can be released.
    lpReg->sListen = INVALID_NET_SOCKET;
    InitRegistrationOptions(&lpReg->Options);
    return lpReg;
}

// The relay thread must have ended, or never been started, since it uses the record and its
// counters.
static void FreeRegistration(Registration *lpReg)
{
    delete[] lpReg->lpCounters;
    if (lpReg->hThread)
        ReleaseThread(lpReg->hThread);
    if (lpReg->sListen != INVALID_NET_SOCKET)
        NetClose(lpReg->sListen);
    delete lpReg;
}

void ReleaseRegistration(Registration *lpReg)
{
    if (!lpReg)
        return;
    // A timeout of 0 only polls, so the caller is never held up by a slow thread.
    if (lpReg->hThread && WaitThread(lpReg->hThread, 0) != THREAD_ENDED) {
        vRetired.push_back(lpReg);
        return;
    }
    FreeRegistration(lpReg);
}

void ReapRetiredRegistrations()
{
    for (size_t i = 0; i < vRetired.size();) {
        if (WaitThread(vRetired[i]->hThread, 0) == THREAD_ENDED) {
            FreeRegistration(vRetired[i]);
            // The last entry fills the gap and i stays put, so that the moved entry is checked
            // too.
            vRetired[i] = vRetired.back();
            vRetired.pop_back();
        } else {
            ++i;
        }
    }
}

void AppendRegistration(Registration *lpReg)
{
    // The record becomes a chain of one; a stale lpNext would link other records in with it.
    lpReg->lpNext = nullptr;
    AppendRegistrationChain(lpReg);
}

void AppendRegistrationChain(Registration *lpFirst)
{
    // Walking the links instead of the records lets an empty list need no case of its own: the
    // chain then goes into the head. A null chain changes nothing.
    Registration **lplpLink = &lpRegistrations;
    while (*lplpLink)
        lplpLink = &(*lplpLink)->lpNext;
    *lplpLink = lpFirst;
}

void PushRegistration(Registration *lpReg)
{
    lpReg->lpNext = lpRegistrations;
    lpRegistrations = lpReg;
}

Registration *FindRegistration(uint16_t wPort, uint32_t dwType)
{
    // Port and type are matched together, since TCP and UDP can use the same port number.
    for (Registration *lpReg = lpRegistrations; lpReg; lpReg = lpReg->lpNext)
        if (lpReg->wPort == wPort && lpReg->dwType == dwType)
            return lpReg;
    return nullptr;
}

Registration *FindRegistrationByPort(uint16_t wPort)
{
    // Takes either type; when both use the port, the one nearer the head is returned.
    for (Registration *lpReg = lpRegistrations; lpReg; lpReg = lpReg->lpNext)
        if (lpReg->wPort == wPort)
            return lpReg;
    return nullptr;
}

Registration *FindHighestSlot()
{
    // Stays null for an empty list, which callers must expect.
    Registration *lpHighest = nullptr;
    for (Registration *lpReg = lpRegistrations; lpReg; lpReg = lpReg->lpNext)
        if (!lpHighest || lpReg->dwIndex > lpHighest->dwIndex)
            lpHighest = lpReg;
    return lpHighest;
}

void UnlinkRegistration(Registration *lpReg)
{
    for (Registration **lplpLink = &lpRegistrations; *lplpLink; lplpLink = &(*lplpLink)->lpNext) {
        // The link to the record, be it the head or another's lpNext, is moved past it before the
        // release, which may free it.
        if (*lplpLink == lpReg) {
            *lplpLink = lpReg->lpNext;
            ReleaseRegistration(lpReg);
            return;
        }
    }
    ReportError(SZ_BOX_UNLINK_FAILED, SZ_SUPPORT_CONTACT);
}
