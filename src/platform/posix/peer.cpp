// The owner of a loopback connection's other end, from the kernel's socket
// diagnostics: a netlink query for the one TCP socket whose local end is our
// peer's address and whose remote end is ours.
#include "../peer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <grp.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net_posix.h"

// The diagnostics' timer of a connection in TIME-WAIT: the kernel keeps no
// owner for it and tells user 0, so that whose it was is not known.
static const uint8_t DIAG_TIMER_TIME_WAIT = 3;

// The thread's netlink socket for the diagnostics, opened at its first
// query and kept for the process's life: opening one costs as much as the
// query itself.
struct DiagSocket {
    int fd = -1;
    uint32_t dwSequence = 0;
};

static int OpenDiagSocket(DiagSocket *lpDiag)
{
    if (lpDiag->fd < 0)
        lpDiag->fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    return lpDiag->fd;
}

// The socket's owner, or false when the kernel does not tell.
static bool FindPeerUid(int fd, uid_t *lpUid)
{
    static thread_local DiagSocket diag;
    sockaddr_in saLocal{}, saPeer{};
    socklen_t nLocal = sizeof saLocal, nPeer = sizeof saPeer;
    if (getsockname(fd, (sockaddr *)&saLocal, &nLocal) != 0 || getpeername(fd, (sockaddr *)&saPeer, &nPeer) != 0 ||
        saLocal.sin_family != AF_INET || saPeer.sin_family != AF_INET)
        return false;
    int nl = OpenDiagSocket(&diag);
    if (nl < 0)
        return false;
    struct {
        nlmsghdr hdr;
        inet_diag_req_v2 req;
    } request{};
    request.hdr.nlmsg_len = sizeof request;
    request.hdr.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.hdr.nlmsg_flags = NLM_F_REQUEST;
    request.hdr.nlmsg_seq = ++diag.dwSequence;
    request.req.sdiag_family = AF_INET;
    request.req.sdiag_protocol = IPPROTO_TCP;
    request.req.idiag_states = ~0u;
    // The socket to find: its own end is our peer, its remote end is us.
    request.req.id.idiag_sport = saPeer.sin_port;
    request.req.id.idiag_dport = saLocal.sin_port;
    request.req.id.idiag_src[0] = saPeer.sin_addr.s_addr;
    request.req.id.idiag_dst[0] = saLocal.sin_addr.s_addr;
    request.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl saKernel{};
    saKernel.nl_family = AF_NETLINK;
    bool bFound = false;
    alignas(nlmsghdr) char abReply[1024];
    // A reply that an earlier query left behind is not this one's.
    while (recv(nl, abReply, sizeof abReply, MSG_DONTWAIT) > 0) {
    }
    if (sendto(nl, &request, sizeof request, 0, (sockaddr *)&saKernel, sizeof saKernel) == (ssize_t)sizeof request) {
        // The kernel answers within the send: nothing is waited for.
        ssize_t nReply = recv(nl, abReply, sizeof abReply, MSG_DONTWAIT);
        const nlmsghdr *lpHdr = (const nlmsghdr *)abReply;
        if (nReply >= (ssize_t)sizeof(nlmsghdr) && NLMSG_OK(lpHdr, (size_t)nReply) &&
            lpHdr->nlmsg_type == SOCK_DIAG_BY_FAMILY && lpHdr->nlmsg_seq == diag.dwSequence &&
            lpHdr->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            const inet_diag_msg *lpMsg = (const inet_diag_msg *)NLMSG_DATA(lpHdr);
            // A client that closed its end before the accept may be found
            // in TIME-WAIT.
            if (lpMsg->id.idiag_sport == saPeer.sin_port && lpMsg->id.idiag_dport == saLocal.sin_port &&
                lpMsg->id.idiag_src[0] == saPeer.sin_addr.s_addr && lpMsg->idiag_timer != DIAG_TIMER_TIME_WAIT) {
                *lpUid = lpMsg->idiag_uid;
                bFound = true;
            }
        }
    }
    return bFound;
}

// Whether the user is in the group, as its primary group or a listed one.
static bool IsGroupMember(uid_t uid, const char *szGroup)
{
    if (!szGroup || !*szGroup)
        return false;
    std::vector<char> vBuffer(16384);
    group grp, *lpGroup = nullptr;
    if (getgrnam_r(szGroup, &grp, vBuffer.data(), vBuffer.size(), &lpGroup) != 0 || !lpGroup)
        return false;
    gid_t gidAdmin = lpGroup->gr_gid;
    passwd pw, *lpPw = nullptr;
    if (getpwuid_r(uid, &pw, vBuffer.data(), vBuffer.size(), &lpPw) != 0 || !lpPw)
        return false;
    if (lpPw->pw_gid == gidAdmin)
        return true;
    std::vector<gid_t> vGroups(64);
    int nGroups = (int)vGroups.size();
    if (getgrouplist(lpPw->pw_name, lpPw->pw_gid, vGroups.data(), &nGroups) < 0) {
        vGroups.resize((size_t)nGroups);
        if (getgrouplist(lpPw->pw_name, lpPw->pw_gid, vGroups.data(), &nGroups) < 0)
            return false;
    }
    for (int i = 0; i < nGroups; ++i)
        if (vGroups[(size_t)i] == gidAdmin)
            return true;
    return false;
}

static void NameUser(uid_t uid, char *lpszUser, size_t nUser)
{
    char abBuffer[4096];
    passwd pw, *lpPw = nullptr;
    if (getpwuid_r(uid, &pw, abBuffer, sizeof abBuffer, &lpPw) == 0 && lpPw)
        std::snprintf(lpszUser, nUser, "%s", lpPw->pw_name);
    else
        std::snprintf(lpszUser, nUser, "uid %lu", (unsigned long)uid);
}

int FindPeerStanding(NetSocket s, const char *szAdminGroup, char *lpszUser, size_t nUser)
{
    if (nUser)
        lpszUser[0] = '\0';
    uid_t uid = 0;
    if (!FindPeerUid(Fd(s), &uid))
        return PEER_UNKNOWN;
    if (uid == 0 || uid == geteuid())
        return PEER_ADMINISTRATOR;
    NameUser(uid, lpszUser, nUser);
    return IsGroupMember(uid, szAdminGroup) ? PEER_ADMINISTRATOR : PEER_OTHER_USER;
}
