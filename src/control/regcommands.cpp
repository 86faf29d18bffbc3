// The registration commands: add, delete and status.
#include "../common/common.h"
#include "../forwarders/forwarder.h"
#include "../registrations/regstore.h"
#include "cmdline.h"
#include "commands.h"

static const char SZ_REGISTRY_BOX[] =
    "Could not create registry key!  Check the permissions on HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\"
    "Services\\Ferrygate\\Parameters and ensure this service has KEY_QUERY_VALUE and KEY_SET_VALUE rights on the key.\n";
static const char SZ_REGISTRY_REPLY[] = "-Could not create registry key!  Ask administrator to check permissions.\r\n";

void AddCommand(const AdminSession *lpSession)
{
    if (!ReadCommandArguments(lpSession))
        return;
    Registration *lpReg = CreateRegistration();
    uint32_t dwPosition = 0;
    lpReg->wPort = (uint16_t)ParseNumber(lpLineBuffer, dwPosition, dwLineLength);
    ParseWord(lpLineBuffer, dwPosition, dwLineLength, lpReg->szInternalAddress, sizeof lpReg->szInternalAddress);
    lpReg->wInternalPort = (uint16_t)ParseNumber(lpLineBuffer, dwPosition, dwLineLength);
    lpReg->dwType = ParseNumber(lpLineBuffer, dwPosition, dwLineLength);

    StoreKey hKey = nullptr;
    if (!StoreNewRegistration(lpReg, &hKey)) {
        ReleaseRegistration(lpReg);
        ReportError(SZ_REGISTRY_BOX);
        SendReply(lpSession->sSocket, SZ_REGISTRY_REPLY);
        CloseRegistrationKey(hKey);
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
            ReportError(SZ_REGISTRY_BOX);
            SendReply(lpSession->sSocket, SZ_REGISTRY_REPLY);
            return;
        }
        PushRegistration(lpReg);
        SendReply(lpSession->sSocket, "+Registration active\r\n");
        return;
    }
    if (nStart == START_BIND_FAILED)
        SendReply(lpSession->sSocket, "-Could not bind to port %lu.  It is probably in use.\r\n", (uint32_t)lpReg->wPort);
    else
        SendReply(lpSession->sSocket, "-Could not create thread for port %lu!  Error code is %lu returned.\r\n",
                  (uint32_t)lpReg->wPort, dwError);
    UnstoreNewRegistration(hKey);
    ReleaseRegistration(lpReg);
    CloseRegistrationKey(hKey);
}

void DeleteCommand(const AdminSession *lpSession)
{
    if (!ReadCommandArguments(lpSession))
        return;
    uint32_t dwPosition = 0;
    uint16_t wPort = (uint16_t)ParseNumber(lpLineBuffer, dwPosition, dwLineLength);
    uint32_t dwType = ParseNumber(lpLineBuffer, dwPosition, dwLineLength);
    Registration *lpReg = FindRegistration(wPort, dwType);
    if (!lpReg) {
        SendReply(lpSession->sSocket, "-Registration not found or already deleted\r\n");
        return;
    }
    // The store goes first: when it cannot be changed, the forwarder keeps
    // running and the record stays, so that nothing differs from the store.
    if (!DeleteStoredRegistration(lpReg)) {
        ReportError(SZ_REGISTRY_BOX);
        SendReply(lpSession->sSocket, SZ_REGISTRY_REPLY);
        return;
    }
    StopForwarder(lpReg);
    UnlinkRegistration(lpReg);
    SendReply(lpSession->sSocket, "+Registration deleted\r\n");
}

void StatusCommand(const AdminSession *lpSession)
{
    if (!ReadCommandArguments(lpSession))
        return;
    uint32_t dwPosition = 0;
    uint16_t wPort = (uint16_t)ParseNumber(lpLineBuffer, dwPosition, dwLineLength);
    Registration *lpReg = FindRegistrationByPort(wPort);
    if (!lpReg)
        SendReply(lpSession->sSocket, "-Registration not found\r\n");
    else if (lpReg->hThread)
        SendReply(lpSession->sSocket, "+Registration active\r\n");
    else
        SendReply(lpSession->sSocket, "-Registration exists but is not active\r\n");
}

// "p": the status of the first registration of a port and protocol, where
// "s" answers for the first of the port alone.  The protocol is compared in
// full, as the add stored it.
void ProtocolStatusCommand(const AdminSession *lpSession)
{
    if (!ReadCommandArguments(lpSession))
        return;
    uint32_t dwPosition = 0;
    uint16_t wPort = (uint16_t)ParseNumber(lpLineBuffer, dwPosition, dwLineLength);
    uint32_t dwType = ParseNumber(lpLineBuffer, dwPosition, dwLineLength);
    Registration *lpReg = FindRegistration(wPort, dwType);
    if (!lpReg)
        SendReply(lpSession->sSocket, "-Registration not found\r\n");
    else if (lpReg->hThread)
        SendReply(lpSession->sSocket, "+Registration active\r\n");
    else
        SendReply(lpSession->sSocket, "-Registration exists but is not active\r\n");
}
