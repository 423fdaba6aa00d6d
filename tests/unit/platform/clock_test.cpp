// The emulated clock: ticks since midnight, the midnight wrap, the rate, and DOS date and time
// setting that moves only the offset.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "platform/bios/bios_clock.h"
#include "platform/dos/dos_time.h"
#include "platform/irq/halt.h"
#include "tests/support/platform_fixture.h"

namespace {

EmulatedTime At(int year, int month, int day, int hour, int minute, int second, int hundredths = 0) {
    return EmulatedTime{year, month, day, 0, hour, minute, second, hundredths};
}

void ExpectReads(const EmulatedTime& want, const char* why) {
    EmulatedTime now;
    ClockNow(&now);
    EXPECT_EQ(now.year, want.year) << why;
    EXPECT_EQ(now.month, want.month) << why;
    EXPECT_EQ(now.day, want.day) << why;
    EXPECT_EQ(now.hour, want.hour) << why;
    EXPECT_EQ(now.minute, want.minute) << why;
    EXPECT_EQ(now.second, want.second) << why;
    EXPECT_EQ(now.hundredths, want.hundredths) << why;
}

class ClockTest : public PlatformTest {};

TEST_F(ClockTest, TicksSinceMidnight) {
    struct Row {
        EmulatedTime at;
        uint32_t ticks;
        const char* why;
    } rows[] = {
        {At(2026, 3, 14, 0, 0, 0), 0, "midnight is tick 0"},
        {At(2026, 3, 14, 0, 0, 0, 5), 0, "the first tick lasts about 55 ms"},
        {At(2026, 3, 14, 0, 0, 0, 6), 1, "60 ms is into the second tick"},
        {At(2026, 3, 14, 0, 0, 1), 18, "18.2 ticks a second"},
        {At(2026, 3, 14, 1, 0, 0), 65543, "an hour: 3600 x 1193180 / 65536"},
        {At(2026, 3, 14, 12, 0, 0), 786520, "noon: half of the day's 1573040"},
        {At(2026, 3, 14, 23, 59, 59), 1573021, "one second before midnight"},
        {At(2026, 3, 14, 23, 59, 59, 99), TICKS_PER_DAY - 1, "the last tick of the day, never 1573040"},
    };
    for (const Row& r : rows) {
        ClockSetManual(&r.at, false);
        EXPECT_EQ(BiosTickCount(), r.ticks) << r.why;
    }
}

TEST_F(ClockTest, TicksRestartAtMidnightAndTheDateMoves) {
    struct Row {
        EmulatedTime start;
        EmulatedTime after;
        int dayOfWeekAfter;
        const char* why;
    } rows[] = {
        {At(2026, 3, 14, 23, 59, 59), At(2026, 3, 15, 0, 0, 0), 0, "an ordinary day: Saturday to Sunday"},
        {At(2026, 12, 31, 23, 59, 59), At(2027, 1, 1, 0, 0, 0), 5, "the year ends"},
        {At(2028, 2, 28, 23, 59, 59), At(2028, 2, 29, 0, 0, 0), 2, "a leap day follows"},
        {At(2027, 2, 28, 23, 59, 59), At(2027, 3, 1, 0, 0, 0), 1, "no leap day"},
    };
    for (const Row& r : rows) {
        ClockSetManual(&r.start, false);
        EXPECT_EQ(BiosTickCount(), 1573021u) << r.why;
        ClockAdvanceTicks(18);
        EXPECT_EQ(BiosTickCount(), TICKS_PER_DAY - 1) << r.why;
        ClockAdvanceTicks(1);
        EXPECT_EQ(BiosTickCount(), 0u) << r.why;
        ExpectReads(r.after, r.why);
        EmulatedTime now;
        ClockNow(&now);
        EXPECT_EQ(now.dayOfWeek, r.dayOfWeekAfter) << r.why;
        ClockAdvanceTicks(1);
        EXPECT_EQ(BiosTickCount(), 1u) << r.why;
    }
}

TEST_F(ClockTest, AdvancingWholeDaysKeepsTheTickAndMonotonicTimeGrows) {
    uint32_t ticks = BiosTickCount();
    uint64_t before = ClockMonotonicMs();
    ClockAdvanceTicks(TICKS_PER_DAY);
    EXPECT_EQ(BiosTickCount(), ticks);
    EmulatedTime now;
    ClockNow(&now);
    EXPECT_EQ(now.day, 15) << "a day of ticks is a day, give or take the part of a tick";
    // Across midnight the monotonic milliseconds keep growing while the tick count restarts.
    EmulatedTime late = At(2026, 3, 14, 23, 59, 59);
    ClockSetManual(&late, false);
    before = ClockMonotonicMs();
    ClockAdvanceTicks(40);
    EXPECT_LT(BiosTickCount(), 40u);
    EXPECT_GT(ClockMonotonicMs(), before + 2000);
    EXPECT_LT(ClockMonotonicMs(), before + 2300);
}

TEST_F(ClockTest, SettingDateOrTimeMovesTheOffsetOnly) {
    // Time: the date stays, the clock runs on from the new reading; deadlines do not move.
    uint64_t deadlineClock = ClockMonotonicMs();
    DosTime t = {12, 34, 56, 78};
    ASSERT_EQ(DosSetTime(&t), 0);
    EXPECT_EQ(ClockMonotonicMs(), deadlineClock);
    ExpectReads(At(2026, 3, 14, 12, 34, 56, 78), "the time as set, the date kept");
    ClockAdvanceTicks(19);
    DosTime later;
    DosGetTime(&later);
    EXPECT_EQ(later.hour, 12);
    EXPECT_EQ(later.minute, 34);
    EXPECT_EQ(later.second, 57);
    // Date: the time of day stays, and so does the tick count.
    uint32_t ticks = BiosTickCount();
    DosDate d = {2030, 1, 2, 0};
    ASSERT_EQ(DosSetDate(&d), 0);
    DosDate got;
    DosGetDate(&got);
    EXPECT_EQ(got.year, 2030);
    EXPECT_EQ(got.month, 1);
    EXPECT_EQ(got.day, 2);
    EXPECT_EQ(got.dayOfWeek, 3);   // a Wednesday
    EXPECT_EQ(BiosTickCount(), ticks);
    EXPECT_EQ(ClockMonotonicMs(), deadlineClock + 19 * 1000 * 65536 / 1193180);
    // Starting the clock again forgets the offset.
    ClockSetManual(&PLATFORM_FIXTURE_START, false);
    ExpectReads(PLATFORM_FIXTURE_START, "a new manual start has no offset");
}

TEST_F(ClockTest, InvalidDatesAndTimesAreRefusedAndChangeNothing) {
    struct DateRow {
        DosDate d;
        uint8_t result;
        const char* why;
    } dates[] = {
        {{2028, 2, 29, 0}, 0, "a leap day"},
        {{2027, 2, 29, 0}, 0xFF, "no leap day that year"},
        {{2026, 4, 31, 0}, 0xFF, "April has 30 days"},
        {{2026, 13, 1, 0}, 0xFF, "month 13"},
        {{2026, 0, 1, 0}, 0xFF, "month 0"},
        {{2026, 1, 0, 0}, 0xFF, "day 0"},
        {{1979, 12, 31, 0}, 0xFF, "before DOS's first year"},
        {{2100, 1, 1, 0}, 0xFF, "after DOS's last year"},
        {{1980, 1, 1, 0}, 0, "DOS's first day"},
    };
    for (const DateRow& r : dates) {
        ClockSetManual(&PLATFORM_FIXTURE_START, false);
        EXPECT_EQ(DosSetDate(&r.d), r.result) << r.why;
        if (r.result != 0) ExpectReads(PLATFORM_FIXTURE_START, r.why);
    }
    struct TimeRow {
        DosTime t;
        uint8_t result;
        const char* why;
    } times[] = {
        {{23, 59, 59, 99}, 0, "the last moment of a day"},
        {{24, 0, 0, 0}, 0xFF, "hour 24"},
        {{0, 60, 0, 0}, 0xFF, "minute 60"},
        {{0, 0, 60, 0}, 0xFF, "second 60"},
        {{0, 0, 0, 100}, 0xFF, "hundredths 100"},
    };
    for (const TimeRow& r : times) {
        ClockSetManual(&PLATFORM_FIXTURE_START, false);
        EXPECT_EQ(DosSetTime(&r.t), r.result) << r.why;
        if (r.result != 0) ExpectReads(PLATFORM_FIXTURE_START, r.why);
    }
}

// The host-driven clock with OZNI_CLOCK_START and OZNI_CLOCK_RATE from the environment. A wait
// for the emulated clock to get somewhere is bounded by host time, generously: a wait may end
// early (something else was ready) or late (a loaded machine).
std::chrono::steady_clock::time_point HostDeadline() { return std::chrono::steady_clock::now() + std::chrono::seconds(60); }

class HostClockTest : public PlatformTest {
protected:
    void TearDown() override {
        unsetenv("OZNI_CLOCK_START");
        unsetenv("OZNI_CLOCK_RATE");
        PlatformTest::TearDown();
    }
};

TEST_F(HostClockTest, StartAndRateFromTheEnvironmentPassMidnight) {
    // An hour before midnight: at 2000 times faster that is 1.8 s of host time, so the first
    // reading still falls on the start day however long the test waits to run.
    setenv("OZNI_CLOCK_START", "2026-06-30T23:00:00", 1);
    setenv("OZNI_CLOCK_RATE", "2000", 1);
    ClockSetHost();
    EXPECT_FALSE(ClockIsManual());
    EmulatedTime now;
    ClockNow(&now);
    EXPECT_EQ(now.month, 6);
    EXPECT_EQ(now.day, 30);
    // Two emulated seconds are a millisecond of host time, and a tick is much shorter than the
    // 1 ms a wait can take.
    EXPECT_EQ(ClockMsToNextTick(), 1);
    for (const auto end = HostDeadline(); now.day == 30 && std::chrono::steady_clock::now() < end;) {
        CpuHalt();
        ClockNow(&now);
    }
    EXPECT_EQ(now.month, 7);
    EXPECT_EQ(now.day, 1);
    EXPECT_LT(BiosTickCount(), TICKS_PER_DAY / 2) << "the tick count restarted at midnight";
}

TEST_F(HostClockTest, TheFastestRatePassesMidnightWithinTheTickRange) {
    // A million times faster: the half day to midnight passes in 43 ms of host time, and the
    // products of host time, rate and cycles are the largest the clock forms.
    setenv("OZNI_CLOCK_START", "2026-06-30T12:00:00", 1);
    setenv("OZNI_CLOCK_RATE", "1000000", 1);
    ClockSetHost();
    uint32_t tick = BiosTickCount();
    uint64_t ms = ClockMonotonicMs();
    bool restarted = false;
    for (const auto end = HostDeadline(); !restarted && std::chrono::steady_clock::now() < end;) {
        CpuHalt();
        uint32_t laterTick = BiosTickCount();
        uint64_t laterMs = ClockMonotonicMs();
        EXPECT_LT(laterTick, TICKS_PER_DAY);
        EXPECT_GE(laterMs, ms) << "monotonic milliseconds never go back";
        restarted = laterTick < tick;
        tick = laterTick;
        ms = laterMs;
    }
    EXPECT_TRUE(restarted) << "the tick count restarted at midnight";
    EmulatedTime date;
    ClockNow(&date);
    EXPECT_NE(date.month, 6) << "the date moved on into July";
}

TEST_F(HostClockTest, SettingTheTimeMovesTheHostDrivenClock) {
    setenv("OZNI_CLOCK_START", "2026-06-30T10:00:00", 1);
    ClockSetHost();
    uint32_t atTen = BiosTickCount();   // a reading just before, as a pass makes many
    DosTime t = {3, 0, 0, 0};
    ASSERT_EQ(DosSetTime(&t), 0);
    DosTime got;
    DosGetTime(&got);
    EXPECT_EQ(got.hour, 3);
    EXPECT_EQ(got.minute, 0);
    // The tick count follows at once (a minute of slack for a loaded machine).
    uint32_t atThree = static_cast<uint32_t>(3ull * 3600 * 1193180 / 65536);
    uint32_t tick = BiosTickCount();
    EXPECT_NE(tick, atTen);
    EXPECT_GE(tick, atThree);
    EXPECT_LT(tick, atThree + 18 * 60);
    int ms = ClockMsToNextTick();
    EXPECT_GE(ms, 1);
    EXPECT_LE(ms, 56);
}

TEST_F(HostClockTest, AnInvalidStartOrRateIsIgnored) {
    setenv("OZNI_CLOCK_START", "2026-02-30T10:00:00", 1);
    setenv("OZNI_CLOCK_RATE", "fast", 1);
    ClockSetHost();
    EmulatedTime now;
    ClockNow(&now);
    EXPECT_FALSE(now.month == 2 && now.day == 30);
    EXPECT_GE(ClockMsToNextTick(), 1);
}

}  // namespace
