// The socket address conversions, the reading and writing of address
// literals, and NetGetSockName, written once for every backend: the system's
// socket addresses have the same fields on every platform we serve.  What differs is only which header declares it, the
// type of an address length and where the last error is kept.
#include "sockaddr.h"

#include <cstring>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
// Converts between the program's address records, the system's socket addresses and text. Parsing
// runs from getaddrinfo through FromNativeAddress into a record; formatting runs back through
// ToNativeAddress and getnameinfo. Ports and addresses stay in network byte order in the records,
// so the conversions copy them unchanged, and only NetParseAddress swaps a port. NetGetSockName
// and NetParseAddress return -1 on failure and leave the code with NetSetLastError.
typedef int AddressLength;
typedef DWORD NameLength;
static const uint32_t NET_ERROR_INVALID = WSAEINVAL;
typedef SOCKET SystemSocket;
static uint32_t LastSystemError()
{
    return (uint32_t)WSAGetLastError();
}
#else
#include <cerrno>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
typedef socklen_t AddressLength;
typedef socklen_t NameLength;
static const uint32_t NET_ERROR_INVALID = EINVAL;
typedef int SystemSocket;
static uint32_t LastSystemError()
{
    return (uint32_t)errno;
}
#endif

void ToNative(const SockAddrIn *lpsa, sockaddr_in *lpsin)
{
    std::memset(lpsin, 0, sizeof *lpsin);
    lpsin->sin_family = AF_INET;
    // No htons: wPort already holds network order, so port 80 is the bytes 00 50 on both sides.
    lpsin->sin_port = lpsa->wPort;
    lpsin->sin_addr.s_addr = lpsa->dwAddress;
}

void FromNative(const sockaddr_in *lpsin, SockAddrIn *lpsa)
{
    std::memset(lpsa, 0, sizeof *lpsa);
    lpsa->wFamily = NET_AF_INET;
    lpsa->wPort = lpsin->sin_port;
    lpsa->dwAddress = lpsin->sin_addr.s_addr;
}

// After a bind to port 0 this tells the port that the system chose.
int NetGetSockName(NetSocket s, SockAddrIn *lpsa)
{
    sockaddr_in sin;
    AddressLength nLen = sizeof sin;
    std::memset(&sin, 0, sizeof sin);
    // INVALID_NET_SOCKET becomes the system's own invalid socket.
    if (getsockname((SystemSocket)s, (sockaddr *)&sin, &nLen) != 0) {
        NetSetLastError(LastSystemError());
        return -1;
    }
    FromNative(&sin, lpsa);
    return 0;
}

int ToNativeAddress(const NetAddress *lpAddress, sockaddr_storage *lpss)
{
    // Clears what the branches below leave alone, such as the IPv6 flow information.
    std::memset(lpss, 0, sizeof *lpss);
    if (lpAddress->wFamily == NET_AF_INET) {
        sockaddr_in *lpsin = (sockaddr_in *)lpss;
        lpsin->sin_family = AF_INET;
        lpsin->sin_port = lpAddress->wPort;
        std::memcpy(&lpsin->sin_addr, lpAddress->abAddress, 4);
        // The length of the family's own form, not of the larger sockaddr_storage.
        return (int)sizeof *lpsin;
    }
    if (lpAddress->wFamily == NET_AF_INET6) {
        sockaddr_in6 *lpsin6 = (sockaddr_in6 *)lpss;
        lpsin6->sin6_family = AF_INET6;
        lpsin6->sin6_port = lpAddress->wPort;
        lpsin6->sin6_scope_id = lpAddress->dwScopeId;
        std::memcpy(&lpsin6->sin6_addr, lpAddress->abAddress, 16);
        return (int)sizeof *lpsin6;
    }
    return 0;
}

bool FromNativeAddress(const sockaddr *lpsa, NetAddress *lpAddress)
{
    // For IPv4 the scope and the bytes of abAddress after the first four stay zero.
    std::memset(lpAddress, 0, sizeof *lpAddress);
    if (lpsa->sa_family == AF_INET) {
        const sockaddr_in *lpsin = (const sockaddr_in *)lpsa;
        lpAddress->wFamily = NET_AF_INET;
        lpAddress->wPort = lpsin->sin_port;
        std::memcpy(lpAddress->abAddress, &lpsin->sin_addr, 4);
        return true;
    }
    if (lpsa->sa_family == AF_INET6) {
        const sockaddr_in6 *lpsin6 = (const sockaddr_in6 *)lpsa;
        lpAddress->wFamily = NET_AF_INET6;
        lpAddress->wPort = lpsin6->sin6_port;
        lpAddress->dwScopeId = lpsin6->sin6_scope_id;
        std::memcpy(lpAddress->abAddress, &lpsin6->sin6_addr, 16);
        return true;
    }
    return false;
}

// Four decimal numbers 0 to 255, without leading zeros, and nothing else:
// the system's parser takes shorter and octal forms too.
static bool IsDottedQuad(const char *szText)
{
    const char *p = szText;
    for (int nPart = 0; nPart < 4; ++nPart) {
        if (nPart > 0 && *p++ != '.')
            return false;
        int nDigits = 0, nValue = 0;
        // Stops after a fourth digit, so nValue cannot pass 9999 however long the text is, and the
        // fourth digit is enough for the refusal below.
        while (p[nDigits] >= '0' && p[nDigits] <= '9' && nDigits < 4) {
            nValue = nValue * 10 + (p[nDigits] - '0');
            ++nDigits;
        }
        // "0" passes; "01", "256", "1000" and an empty part do not.
        if (nDigits == 0 || nDigits > 3 || nValue > 255 || (nDigits > 1 && p[0] == '0'))
            return false;
        p += nDigits;
    }
    // Refuses a tail, as in "1.2.3.4.5".
    return *p == '\0';
}

int NetParseAddress(const char *szText, uint16_t wPort, NetAddress *lpAddress)
{
    if (!szText || !*szText) {
        NetSetLastError(NET_ERROR_INVALID);
        return -1;
    }
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    // Literals only: a host name fails here instead of starting a lookup. The text itself decides
    // the family.
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo *lpResult = nullptr;
    if (getaddrinfo(szText, nullptr, &hints, &lpResult) != 0 || !lpResult) {
        NetSetLastError(NET_ERROR_INVALID);
        return -1;
    }
    // Copied out before freeaddrinfo, which frees ai_addr along with the list.
    bool bKnown = FromNativeAddress(lpResult->ai_addr, lpAddress);
    freeaddrinfo(lpResult);
    if (!bKnown || (lpAddress->wFamily == NET_AF_INET && !IsDottedQuad(szText))) {
        NetSetLastError(NET_ERROR_INVALID);
        return -1;
    }
    // getaddrinfo was given no service, so the port is set here; wPort comes in host order.
    lpAddress->wPort = htons(wPort);
    return 0;
}

// Writes the address without its port and returns szOut in every case, so the call can stand
// inside a message's arguments. An unknown family or too little room gives an empty text; with
// nSize 0 nothing is written on failure.
const char *NetFormatAddress(const NetAddress *lpAddress, char *szOut, size_t nSize)
{
    sockaddr_storage ss;
    int nLen = ToNativeAddress(lpAddress, &ss);
    if (!nLen || getnameinfo((sockaddr *)&ss, (AddressLength)nLen, szOut, (NameLength)nSize, nullptr, 0,
                             NI_NUMERICHOST) != 0) {
        if (nSize)
            szOut[0] = '\0';
    }
    return szOut;
}

NetAddress NetAddressFromIn(const SockAddrIn *lpsa)
{
    NetAddress address;
    // An IPv4 record has no scope, and its unused address bytes are zero, just as
    // FromNativeAddress leaves them.
    std::memset(&address, 0, sizeof address);
    address.wFamily = NET_AF_INET;
    address.wPort = lpsa->wPort;
    std::memcpy(address.abAddress, &lpsa->dwAddress, 4);
    return address;
}
