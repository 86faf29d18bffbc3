// The owner of a loopback connection's other end: the process that the
// system's TCP table names for the connection whose local end is our peer
// and whose remote end is us, and the user of that process's token.
#include "../peer.h"

#include "net_win32.h"
#include <windows.h>

#include <cstdio>
#include <vector>

namespace {

// One row of the TCP table with owners, as GetExtendedTcpTable gives it:
// addresses in network order, ports in network order in the low 16 bits.
struct TcpOwnerRow {
    DWORD dwState;
    DWORD dwLocalAddr;
    DWORD dwLocalPort;
    DWORD dwRemoteAddr;
    DWORD dwRemotePort;
    DWORD dwOwningPid;
};
// The table class of every connection of every state, with owners.
const int TCP_TABLE_OWNER_PID_ALL_CLASS = 5;
typedef DWORD(WINAPI *GETEXTENDEDTCPTABLEPROC)(void *lpTable, DWORD *lpdwSize, BOOL bOrder, ULONG ulAf,
                                               int nTableClass, ULONG ulReserved);
// A token's access right to look at the process's name and token only, where
// the system has it (Vista and later); older systems take the full right.
const DWORD QUERY_LIMITED_INFORMATION = 0x1000;

// The call is looked up at run time: systems before XP SP2 lack it, and a
// peer is then not found.
GETEXTENDEDTCPTABLEPROC FindTableCall()
{
    static GETEXTENDEDTCPTABLEPROC lpfn = [] {
        HMODULE hModule = LoadLibraryA("iphlpapi.dll");
        return hModule ? (GETEXTENDEDTCPTABLEPROC)(void *)GetProcAddress(hModule, "GetExtendedTcpTable") : nullptr;
    }();
    return lpfn;
}

bool FindPeerProcess(SOCKET s, DWORD *lpdwPid)
{
    sockaddr_in saLocal{}, saPeer{};
    int nLocal = sizeof saLocal, nPeer = sizeof saPeer;
    GETEXTENDEDTCPTABLEPROC lpfnTable = FindTableCall();
    if (!lpfnTable || getsockname(s, (sockaddr *)&saLocal, &nLocal) != 0 ||
        getpeername(s, (sockaddr *)&saPeer, &nPeer) != 0 || saPeer.sin_family != AF_INET)
        return false;
    std::vector<DWORD> vTable(1024);
    DWORD dwResult = ERROR_INSUFFICIENT_BUFFER;
    // The table may grow between the call that sizes it and the next.
    for (int nTry = 0; nTry < 4 && dwResult == ERROR_INSUFFICIENT_BUFFER; ++nTry) {
        DWORD dwSize = (DWORD)(vTable.size() * sizeof(DWORD));
        dwResult = lpfnTable(vTable.data(), &dwSize, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL_CLASS, 0);
        if (dwResult == ERROR_INSUFFICIENT_BUFFER)
            vTable.resize(dwSize / sizeof(DWORD) + 256);
    }
    if (dwResult != NO_ERROR)
        return false;
    DWORD dwRows = vTable[0];
    size_t nRoom = (vTable.size() - 1) * sizeof(DWORD) / sizeof(TcpOwnerRow);
    const TcpOwnerRow *lpRows = (const TcpOwnerRow *)(vTable.data() + 1);
    for (DWORD i = 0; i < dwRows && i < nRoom; ++i) {
        const TcpOwnerRow &row = lpRows[i];
        if (row.dwLocalAddr == saPeer.sin_addr.s_addr && (row.dwLocalPort & 0xffff) == saPeer.sin_port &&
            row.dwRemoteAddr == saLocal.sin_addr.s_addr && (row.dwRemotePort & 0xffff) == saLocal.sin_port) {
            *lpdwPid = row.dwOwningPid;
            return row.dwOwningPid != 0;
        }
    }
    return false;
}

// The token's user, as a copy of its TOKEN_USER record.
bool ReadTokenUser(HANDLE hToken, std::vector<BYTE> *lpvUser)
{
    DWORD dwSize = 0;
    GetTokenInformation(hToken, TokenUser, nullptr, 0, &dwSize);
    if (dwSize == 0)
        return false;
    lpvUser->resize(dwSize);
    return GetTokenInformation(hToken, TokenUser, lpvUser->data(), dwSize, &dwSize) != 0;
}

PSID UserSid(std::vector<BYTE> &vUser)
{
    return ((TOKEN_USER *)vUser.data())->User.Sid;
}

bool IsOwnUser(PSID lpSid)
{
    HANDLE hOwn = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &hOwn))
        return false;
    std::vector<BYTE> vOwn;
    bool bSame = ReadTokenUser(hOwn, &vOwn) && EqualSid(UserSid(vOwn), lpSid);
    CloseHandle(hOwn);
    return bSame;
}

// Whether Administrators is enabled in the token: an elevated administrator,
// not one whose token has it for denying only.
bool IsAdministratorToken(HANDLE hToken)
{
    HANDLE hImpersonation = nullptr;
    if (!DuplicateToken(hToken, SecurityIdentification, &hImpersonation))
        return false;
    SID_IDENTIFIER_AUTHORITY ntAuthority = {SECURITY_NT_AUTHORITY};
    PSID lpAdmins = nullptr;
    BOOL bMember = FALSE;
    if (AllocateAndInitializeSid(&ntAuthority, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0,
                                 0, 0, &lpAdmins)) {
        if (!CheckTokenMembership(hImpersonation, lpAdmins, &bMember))
            bMember = FALSE;
        FreeSid(lpAdmins);
    }
    CloseHandle(hImpersonation);
    return bMember != FALSE;
}

void NameUser(PSID lpSid, char *lpszUser, size_t nUser)
{
    char szName[256], szDomain[256];
    DWORD dwName = sizeof szName, dwDomain = sizeof szDomain;
    SID_NAME_USE use;
    if (LookupAccountSidA(nullptr, lpSid, szName, &dwName, szDomain, &dwDomain, &use))
        std::snprintf(lpszUser, nUser, "%s\\%s", szDomain, szName);
}

HANDLE OpenProcessToQuery(DWORD dwPid)
{
    HANDLE hProcess = OpenProcess(QUERY_LIMITED_INFORMATION, FALSE, dwPid);
    if (!hProcess)
        hProcess = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, dwPid);
    return hProcess;
}

} // namespace

int FindPeerStanding(NetSocket s, const char *, char *lpszUser, size_t nUser)
{
    if (nUser)
        lpszUser[0] = '\0';
    DWORD dwPid = 0;
    if (!FindPeerProcess(Native(s), &dwPid))
        return PEER_UNKNOWN;
    HANDLE hProcess = OpenProcessToQuery(dwPid);
    if (!hProcess)
        return PEER_UNKNOWN;
    HANDLE hToken = nullptr;
    BOOL bToken = OpenProcessToken(hProcess, TOKEN_QUERY | TOKEN_DUPLICATE, &hToken);
    CloseHandle(hProcess);
    if (!bToken)
        return PEER_UNKNOWN;
    std::vector<BYTE> vUser;
    int nStanding = PEER_UNKNOWN;
    if (ReadTokenUser(hToken, &vUser)) {
        if (IsOwnUser(UserSid(vUser)) || IsAdministratorToken(hToken)) {
            nStanding = PEER_ADMINISTRATOR;
        } else {
            nStanding = PEER_OTHER_USER;
            NameUser(UserSid(vUser), lpszUser, nUser);
        }
    }
    CloseHandle(hToken);
    return nStanding;
}
