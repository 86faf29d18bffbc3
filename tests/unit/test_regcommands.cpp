// The add command when its record cannot be had: memory for the record is
// refused, and the add replies with a failure and changes nothing.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <string>

#include "control/commands.h"
#include "control/control.h"
#include "registrations/registration.h"

namespace {
bool bRefuseNothrowNew = false;
}

// Records are made with the nothrow form; it fails here while asked to.
// Otherwise it takes the memory from the ordinary form, so that the usual
// delete returns it.
void *operator new(std::size_t nBytes, const std::nothrow_t &) noexcept
{
    if (bRefuseNothrowNew)
        return nullptr;
    try {
        return ::operator new(nBytes);
    } catch (...) {
        return nullptr;
    }
}

TEST(AddCommand, ARecordThatCannotBeHadIsAFailureReply)
{
    int afd[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, afd), 0);
    AdminSession session{};
    session.sSocket = (NetSocket)afd[0];
    char szLine[] = "1234 127.0.0.1 9 6";
    CommandLine line{szLine, (uint32_t)std::strlen(szLine), (uint32_t)sizeof szLine};
    bRefuseNothrowNew = true;
    AddCommand(&session, &line);
    bRefuseNothrowNew = false;
    char ach[256] = {0};
    ssize_t n = recv(afd[1], ach, sizeof ach - 1, MSG_DONTWAIT);
    EXPECT_EQ(std::string(ach, n > 0 ? (size_t)n : 0), "-Could not add the registration: out of memory\r\n");
    EXPECT_EQ(lpRegistrations, nullptr);
    close(afd[0]);
    close(afd[1]);
}
