// The idle wait: it ends on a watched readable descriptor, on the descriptor of CpuHaltOn, on the
// pending check, or at the next tick (in auto-advance mode by moving the clock one tick).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "platform/bios/bios_clock.h"
#include "platform/irq/halt.h"
#include "tests/support/platform_fixture.h"

namespace {

// Shared by the tests through the plain function below. TearDown takes the check away but leaves
// this flag as it is, so a test that sets it must set it back to false.
bool g_workWaiting;
bool WorkWaiting() { return g_workWaiting; }

// Gives each test an empty pipe: fds[0] is the read end, fds[1] the write end. No test reads from
// it, so one byte written keeps fds[0] readable until the test ends.
class HaltTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform.SetUp(true);
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    }
    void TearDown() override {
        // Counted before the cleanup below, which would hide a forgotten fds[0]. Only fds[0] is
        // unwatched here, so a test must unwatch other descriptors itself before it closes them.
        EXPECT_EQ(HaltWatchCount(), 0) << "a test left a descriptor watched";
        HaltUnwatchFd(fds[0]);
        HaltSetPendingCheck(nullptr);
        close(fds[0]);
        close(fds[1]);
        platform.TearDown();
    }
    // The tick count moved by one: nothing ended the wait before the tick.
    bool HaltWaitedForTick(bool on = false, bool forWrite = false) {
        uint32_t before = BiosTickCount();
        if (on) CpuHaltOn(forWrite ? fds[1] : fds[0], forWrite);
        else CpuHalt();
        uint32_t after = BiosTickCount();
        // With 5 before, 5 after means something ended the wait early and 6 means it ran to the
        // tick. Anything else, such as 7, fails here and returns false.
        EXPECT_TRUE(after == before || after == before + 1);
        return after == before + 1;
    }
    PlatformFixture platform;
    int fds[2];
};

TEST_F(HaltTest, AutoAdvanceMovesTheClockOneTickPerWait) {
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(HaltWaitedForTick());
}

TEST_F(HaltTest, AWatchedReadableDescriptorEndsTheWait) {
    HaltWatchFd(fds[0]);
    EXPECT_TRUE(HaltWaitedForTick()) << "nothing to read yet";
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    EXPECT_FALSE(HaltWaitedForTick());
    // The byte is still in the pipe, so the tick that follows shows the effect of the unwatch and
    // not of an emptied pipe.
    HaltUnwatchFd(fds[0]);
    EXPECT_TRUE(HaltWaitedForTick()) << "an unwatched descriptor does not end the wait";
}

TEST_F(HaltTest, TheDescriptorOfCpuHaltOnEndsTheWait) {
    EXPECT_TRUE(HaltWaitedForTick(true, false)) << "nothing to read yet";
    // The write end is asked here, not the read end: the empty pipe has room, so the wait ends
    // without a tick although there is nothing to read.
    EXPECT_FALSE(HaltWaitedForTick(true, true)) << "a pipe with room is writable";
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    EXPECT_FALSE(HaltWaitedForTick(true, false));
}

TEST_F(HaltTest, OnlyItsOwnDescriptorEndsTheWaitOfASocketCall) {
    // Work waiting elsewhere must not turn a blocking receive into a busy loop.
    int other[2];
    ASSERT_EQ(pipe2(other, O_CLOEXEC), 0);
    HaltWatchFd(fds[0]);
    HaltSetPendingCheck(WorkWaiting);
    g_workWaiting = true;
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    uint32_t before = BiosTickCount();
    // Both distractions are in force, a readable watched descriptor and a pending check that says
    // yes, while other[0] is empty. The tick must therefore still come.
    CpuHaltOn(other[0], false);
    EXPECT_EQ(BiosTickCount(), before + 1);
    g_workWaiting = false;
    HaltSetPendingCheck(nullptr);
    HaltUnwatchFd(fds[0]);
    close(other[0]);
    close(other[1]);
}

TEST_F(HaltTest, WorkAlreadyWaitingEndsTheWaitAtOnce) {
    HaltSetPendingCheck(WorkWaiting);
    g_workWaiting = true;
    EXPECT_FALSE(HaltWaitedForTick());
    g_workWaiting = false;
    // The check stays installed and only its answer has changed, so this holds only if the check
    // is asked again at each wait.
    EXPECT_TRUE(HaltWaitedForTick());
}

TEST_F(HaltTest, WatchingTheSameDescriptorTwiceNeedsOneUnwatch) {
    HaltWatchFd(fds[0]);
    HaltWatchFd(fds[0]);
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    EXPECT_FALSE(HaltWaitedForTick());
    // If watches were counted, one would be left here, and the unread byte would end the next wait
    // before its tick.
    HaltUnwatchFd(fds[0]);
    EXPECT_TRUE(HaltWaitedForTick());
}

TEST_F(HaltTest, FreedSlotsLeaveTheOtherWatchesAndAreTakenAgain) {
    int other[2];
    ASSERT_EQ(pipe2(other, O_CLOEXEC), 0);
    HaltWatchFd(fds[0]);
    HaltWatchFd(other[0]);
    HaltUnwatchFd(fds[0]);   // the lower slot is free, the higher one still watched
    ASSERT_EQ(write(other[1], "x", 1), 1);
    EXPECT_FALSE(HaltWaitedForTick()) << "the watch behind a freed slot";
    HaltUnwatchFd(other[0]);
    EXPECT_TRUE(HaltWaitedForTick()) << "nothing watched any more";
    HaltWatchFd(fds[0]);
    HaltWatchFd(other[0]);
    // Only other[0] has a byte, so it is the second watch, taken after the table emptied, that
    // ends this wait.
    EXPECT_FALSE(HaltWaitedForTick()) << "watched again after the table emptied";
    HaltUnwatchFd(other[0]);
    HaltUnwatchFd(fds[0]);
    EXPECT_EQ(HaltWatchCount(), 0);
    close(other[0]);
    close(other[1]);
}

TEST_F(HaltTest, LowAndHighDescriptorsKeepTheirOwnAnswers) {
    // Small descriptor numbers are found through an index, large ones by a search.
    struct rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    // The limit is one above the highest number allowed: descriptor 1100 needs a limit of at least
    // 1101.
    if (limit.rlim_cur <= 1100) GTEST_SKIP() << "no descriptor numbers above 1100 here";
    // A copy of the same pipe end, at the lowest free number from 1100 up. Both are always equally
    // ready, so different answers can come only from how each number is looked up.
    int high = fcntl(fds[0], F_DUPFD_CLOEXEC, 1100);
    ASSERT_GE(high, 1100);
    HaltWatchFd(fds[0]);
    HaltWatchFd(high);
    EXPECT_EQ(HaltWatchCount(), 2);
    struct Row { const char* why; int look; bool mayBeReady; };
    const Row rows[] = {
        {"the low one was seen quiet", fds[0], false},
        {"the high one was seen quiet", high, false},
        {"the low one's answer is used up", fds[0], true},
        {"the high one's answer is used up", high, true},
    };
    CpuHalt();
    // The order of the rows matters: asking uses an answer up, so the first two rows take the
    // quiet answers and the last two find none left.
    for (const Row& r : rows) EXPECT_EQ(HaltMayBeReady(r.look), r.mayBeReady) << r.why;
    HaltUnwatchFd(high);
    CpuHalt();
    EXPECT_TRUE(HaltMayBeReady(high)) << "no longer watched";
    EXPECT_FALSE(HaltMayBeReady(fds[0])) << "still watched";
    HaltUnwatchFd(fds[0]);
    close(high);
}

TEST_F(HaltTest, WatchesBeyondTheTableAreIgnored) {
    int extra[HALT_MAX_FDS + 1];
    for (int& fd : extra) {
        fd = dup(fds[0]);
        HaltWatchFd(fd);
    }
    // One more copy was offered than the table holds. Each copy has its own number and takes its
    // own slot, and the last one is left out.
    EXPECT_EQ(HaltWatchCount(), HALT_MAX_FDS);
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    EXPECT_FALSE(HaltWaitedForTick()) << "the watched copies see the byte";
    for (int fd : extra) {
        // This also unwatches the copy that never got a slot, which must leave the count right for
        // the check in TearDown.
        HaltUnwatchFd(fd);
        close(fd);
    }
}

TEST_F(HaltTest, WhatTheIdleWaitSawQuietIsToldOnce) {
    int other[2];
    ASSERT_EQ(pipe2(other, O_CLOEXEC), 0);
    HaltWatchFd(fds[0]);
    HaltWatchFd(other[0]);
    // True means only that the descriptor cannot be ruled out; false is the definite answer, that
    // the last wait found it quiet.
    EXPECT_TRUE(HaltMayBeReady(fds[0])) << "before any wait nothing is known";
    CpuHalt();
    EXPECT_FALSE(HaltMayBeReady(fds[0])) << "the wait saw nothing on it";
    EXPECT_TRUE(HaltMayBeReady(fds[0])) << "the answer is given once";
    EXPECT_FALSE(HaltMayBeReady(other[0])) << "each descriptor has its own answer";
    EXPECT_TRUE(HaltMayBeReady(fds[1])) << "a descriptor the wait did not watch is unknown";

    struct Row { const char* why; void (*between)(int* fds); bool mayBeReady; };
    const Row rows[] = {
        {"nothing since the wait", [](int*) {}, false},
        {"a wait of one socket call since", [](int* p) { CpuHaltOn(p[1], true); }, true},
        {"a new tick since (the one look bounds the answer, not the clock)", [](int*) { ClockAdvanceTicks(1); }, false},
        {"the descriptor watched anew since", [](int* p) { HaltUnwatchFd(p[0]); HaltWatchFd(p[0]); }, true},
    };
    for (const Row& r : rows) {
        // Renews the quiet answer that the row before used up or dropped, so that each row tests
        // only its own step in between.
        CpuHalt();
        r.between(fds);
        EXPECT_EQ(HaltMayBeReady(fds[0]), r.mayBeReady) << r.why;
    }

    // Bytes there at the wait: maybe ready. A wait that pending work ends at once still looks,
    // so that a busy pass passes over what has nothing for it.
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    CpuHalt();
    EXPECT_TRUE(HaltMayBeReady(fds[0]));
    EXPECT_FALSE(HaltMayBeReady(other[0])) << "the other stayed quiet in the same wait";
    HaltSetPendingCheck(WorkWaiting);
    g_workWaiting = true;
    uint32_t before = BiosTickCount();
    CpuHalt();
    EXPECT_EQ(BiosTickCount(), before) << "ended at once, no tick made to happen";
    // The answer for other[0] was used up above, so false can come only from a new look made
    // during the wait that just ended.
    EXPECT_FALSE(HaltMayBeReady(other[0])) << "looked at before it ended: quiet";
    EXPECT_TRUE(HaltMayBeReady(fds[0])) << "looked at before it ended: bytes there";
    g_workWaiting = false;
    HaltSetPendingCheck(nullptr);
    HaltUnwatchFd(fds[0]);
    HaltUnwatchFd(other[0]);
    close(other[0]);
    close(other[1]);
}

TEST_F(HaltTest, OnTheHostClockTheWaitEndsAtTheNextTick) {
    ClockSetHost();
    uint32_t before = BiosTickCount();
    uint32_t now = before;
    // Each wait lasts at most until the next tick; a few spare rounds absorb a noisy machine.
    for (int i = 0; i < 200 && now == before; ++i) {
        // A wait may return before the tick, so the loop goes on until the count moves. The limit
        // of 200 rounds makes a clock that stands still a failure, not an endless loop.
        CpuHalt();
        now = BiosTickCount();
    }
    // Asks only for a change, not for exactly one tick, since a late wake-up on the host clock may
    // find several gone by.
    EXPECT_NE(now, before);
}

}  // namespace
