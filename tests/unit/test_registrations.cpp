// The registration list: its order, the finds, unlinking and the highest
// slot.
#include <gtest/gtest.h>

#include "common/repeats.h"

#include <initializer_list>
#include <string>
#include <vector>

#include "registrations/registration.h"

namespace {

// Drives the global registration list that starts at lpRegistrations: appending, pushing, finding,
// unlinking and looking up the highest slot. Make gives a record that is in no list, Load appends
// a run of them, and List copies the pointers in list order so that a test can compare the whole
// order at once. The list outlives each test, so TearDown empties it; some tests also call it
// midway to start again from an empty list.
class RegistrationList : public ::testing::Test {
protected:
    void TearDown() override
    {
        // The head moves on before the record is released, since lpNext cannot be read afterwards.
        while (Registration *lpReg = lpRegistrations) {
            lpRegistrations = lpReg->lpNext;
            ReleaseRegistration(lpReg);
        }
    }

    // The record is not linked: the caller appends or pushes it, or releases it itself.
    static Registration *Make(uint16_t wPort, uint32_t dwType, uint32_t dwIndex)
    {
        Registration *lpReg = CreateRegistration();
        lpReg->wPort = wPort;
        lpReg->dwType = dwType;
        lpReg->dwIndex = dwIndex;
        return lpReg;
    }

    // Slots 0 .. n-1 appended in order, as the load does; port = 1000 + slot.
    static std::vector<Registration *> Load(uint32_t n)
    {
        std::vector<Registration *> v;
        for (uint32_t i = 0; i < n; ++i) {
            v.push_back(Make((uint16_t)(1000 + i), 6, i));
            AppendRegistration(v.back());
        }
        return v;
    }

    static std::vector<Registration *> List()
    {
        std::vector<Registration *> v;
        for (Registration *lpReg = lpRegistrations; lpReg; lpReg = lpReg->lpNext)
            v.push_back(lpReg);
        return v;
    }
};

TEST_F(RegistrationList, LoadAppendsInSlotOrderAndAddsPushAtTheHead)
{
    std::vector<Registration *> v = Load(3);
    Registration *lpA = Make(1, 6, 3);
    Registration *lpB = Make(2, 6, 4);
    PushRegistration(lpA);
    PushRegistration(lpB);
    EXPECT_EQ(List(), (std::vector<Registration *>{lpB, lpA, v[0], v[1], v[2]}));
    EXPECT_EQ(v[2]->lpNext, nullptr);
}

TEST_F(RegistrationList, FindsTakeTheFirstInListOrderAndCompareTheWholeType)
{
    EXPECT_EQ(FindRegistration(80, 6), nullptr);
    EXPECT_EQ(FindRegistrationByPort(80), nullptr);
    EXPECT_EQ(FindHighestSlot(), nullptr);

    Registration *lpUdp = Make(80, 17, 0);
    AppendRegistration(lpUdp);
    Registration *lpTcp = Make(80, 6, 1);
    PushRegistration(lpTcp);
    EXPECT_EQ(FindRegistrationByPort(80), lpTcp);
    EXPECT_EQ(FindRegistration(80, 17), lpUdp);
    EXPECT_EQ(FindRegistration(80, 6), lpTcp);
    EXPECT_EQ(FindRegistration(80, 0), nullptr);
    // 17 + 0x10000 has the same low 16 bits as 17, so a comparison cut to 16 bits would find lpUdp
    // here.
    EXPECT_EQ(FindRegistration(80, 17 + 0x10000), nullptr);
    EXPECT_EQ(FindRegistrationByPort(81), nullptr);

    // Two of the same port and type: the nearer the head wins.
    Registration *lpSecondTcp = Make(80, 6, 2);
    PushRegistration(lpSecondTcp);
    EXPECT_EQ(FindRegistration(80, 6), lpSecondTcp);
}

TEST_F(RegistrationList, UnlinkKeepsTheOthersInOrder)
{
    // Of five records, 0 is the head, 4 the tail, and 1 and 2 lie between.
    for (size_t nVictim : {0u, 1u, 2u, 4u}) {
        SCOPED_TRACE("position " + std::to_string(nVictim));
        std::vector<Registration *> v = Load(5);
        UnlinkRegistration(v[nVictim]);
        v.erase(v.begin() + (long)nVictim);
        EXPECT_EQ(List(), v);
        // Empties the list, so that the next position starts with five fresh records.
        TearDown();
    }
}

TEST_F(RegistrationList, UnlinkOfAStrangerReportsAndKeepsEverything)
{
    std::vector<Registration *> v = Load(2);
    Registration *lpStranger = Make(9, 6, 7);
    ::testing::internal::CaptureStderr();
    UnlinkRegistration(lpStranger);
    std::string sErr = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(sErr.find("Could not remove a deleted registration from the lpRegistrations linked list!  This should "
                        "NEVER happen, so please contact the Ferrygate maintainers about this.  Thanks :-)."),
              std::string::npos)
        << sErr;
    EXPECT_EQ(List(), v);
    EXPECT_EQ(lpStranger->wPort, 9);    // still ours, not released
    ReleaseRegistration(lpStranger);


    // The second half unlinks a stranger from an empty list, where there is no head to look at.
    TearDown();
    Registration *lpLonely = Make(1, 6, 0);
    // The same box again: a new window of repeated lines writes it again.
    FlushRepeatedLines(true);
    ::testing::internal::CaptureStderr();
    UnlinkRegistration(lpLonely);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("Could not remove"), std::string::npos);
    EXPECT_EQ(lpRegistrations, nullptr);
    ReleaseRegistration(lpLonely);
}

TEST_F(RegistrationList, HighestSlotIsUnsignedAndFirstAmongEquals)
{
    std::vector<Registration *> v = Load(3);
    EXPECT_EQ(FindHighestSlot(), v[2]);
    Registration *lpAdded = Make(1, 6, 3);
    PushRegistration(lpAdded);
    EXPECT_EQ(FindHighestSlot(), lpAdded);

    // As a signed number 0x80000000 would be negative and lose to slot 3.
    Registration *lpHuge = Make(2, 6, 0x80000000u);
    AppendRegistration(lpHuge);
    EXPECT_EQ(FindHighestSlot(), lpHuge);
    // Pushed ahead of lpHuge with the same slot, it must win: a later equal slot does not replace
    // the one found first.
    Registration *lpEqual = Make(3, 6, 0x80000000u);
    PushRegistration(lpEqual);
    EXPECT_EQ(FindHighestSlot(), lpEqual);
}

}  // namespace
