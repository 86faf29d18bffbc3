// The registration commands: add, delete and status.
#include "../common/common.h"
#include "../forwarders/forwarder.h"
#include "../registrations/regstore.h"
#include "commands.h"
#include "texts.h"

static void ReportRegistryFailure(AdminSession *lpSession)
{
    ReportError(SZ_BOX_REGISTRY);
    SendReply(lpSession, SZ_REPLY_REGISTRY);
}

void AddCommand(AdminSession *lpSession, const CommandLine *lpLine)
{
    Registration *lpReg = CreateRegistration();
    uint32_t dwPosition = 0;
    lpReg->wPort = (uint16_t)ParseNumber(lpLine->lpBuffer, dwPosition, lpLine->dwLength);
    ParseWord(lpLine->lpBuffer, dwPosition, lpLine->dwLength, lpReg->szInternalAddress,
              sizeof lpReg->szInternalAddress);
    lpReg->wInternalPort = (uint16_t)ParseNumber(lpLine->lpBuffer, dwPosition, lpLine->dwLength);
    lpReg->dwType = ParseNumber(lpLine->lpBuffer, dwPosition, lpLine->dwLength);

    StoreKey hKey = nullptr;
    if (!StoreNewRegistration(lpReg, &hKey)) {
        ReleaseRegistration(lpReg);
        CloseRegistrationKey(hKey);
        ReportRegistryFailure(lpSession);
        return;
    }
    uint32_t dwError = 0;
    int nStart = StartForwarder(lpReg, &dwError);
    if (nStart == START_OK) {
        if (!CloseRegistrationKey(hKey)) {
            // The start worked but the store would not keep it: undo the
            // start, so that what runs is what the next start restores.
            StopForwarder(lpReg);
            ReleaseRegistration(lpReg);
            ReportRegistryFailure(lpSession);
            return;
        }
        PushRegistration(lpReg);
        SendReply(lpSession, SZ_REPLY_ACTIVE);
        return;
    }
    if (nStart == START_BIND_FAILED)
        SendReply(lpSession, SZ_REPLY_BIND_FAILED, (uint32_t)lpReg->wPort);
    else
        SendReply(lpSession, SZ_REPLY_THREAD_FAILED, (uint32_t)lpReg->wPort, dwError);
    UnstoreNewRegistration(hKey);
    ReleaseRegistration(lpReg);
    CloseRegistrationKey(hKey);
}

void DeleteCommand(AdminSession *lpSession, const CommandLine *lpLine)
{
    uint32_t dwPosition = 0;
    uint16_t wPort = (uint16_t)ParseNumber(lpLine->lpBuffer, dwPosition, lpLine->dwLength);
    uint32_t dwType = ParseNumber(lpLine->lpBuffer, dwPosition, lpLine->dwLength);
    Registration *lpReg = FindRegistration(wPort, dwType);
    if (!lpReg) {
        SendReply(lpSession, SZ_REPLY_NOT_FOUND_OR_DELETED);
        return;
    }
    // The store goes first: when it cannot be changed, the forwarder keeps
    // running and the record stays, so that nothing differs from the store.
    if (!DeleteStoredRegistration(lpReg)) {
        ReportRegistryFailure(lpSession);
        return;
    }
    StopForwarder(lpReg);
    UnlinkRegistration(lpReg);
    SendReply(lpSession, SZ_REPLY_DELETED);
}

static void ReplyStatus(AdminSession *lpSession, const Registration *lpReg)
{
    if (!lpReg)
        SendReply(lpSession, SZ_REPLY_NOT_FOUND);
    else if (lpReg->hThread)
        SendReply(lpSession, SZ_REPLY_ACTIVE);
    else
        SendReply(lpSession, SZ_REPLY_NOT_ACTIVE);
}

void StatusCommand(AdminSession *lpSession, const CommandLine *lpLine)
{
    uint32_t dwPosition = 0;
    uint16_t wPort = (uint16_t)ParseNumber(lpLine->lpBuffer, dwPosition, lpLine->dwLength);
    ReplyStatus(lpSession, FindRegistrationByPort(wPort));
}

// "p": the status of the first registration of a port and protocol, where
// "s" answers for the first of the port alone.  The protocol is compared in
// full, as the add stored it.
void ProtocolStatusCommand(AdminSession *lpSession, const CommandLine *lpLine)
{
    uint32_t dwPosition = 0;
    uint16_t wPort = (uint16_t)ParseNumber(lpLine->lpBuffer, dwPosition, lpLine->dwLength);
    uint32_t dwType = ParseNumber(lpLine->lpBuffer, dwPosition, lpLine->dwLength);
    ReplyStatus(lpSession, FindRegistration(wPort, dwType));
}
