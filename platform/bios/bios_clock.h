// The BIOS tick counter and the emulated clock behind it.
//
// On the host one emulated clock stands in for the BIOS tick counter at 0000:046C and for the DOS
// date and time:
//     emulated local time = host local time at start + elapsed monotonic time x rate + offset.
// The tick count is the number of ticks since emulated local midnight at 1193180/65536 ticks a
// second (1573040 a day) and restarts at midnight, as the BIOS counter does.
//
// OZNI_CLOCK_RATE=N runs the emulated clock N times faster; OZNI_CLOCK_START=YYYY-MM-DDTHH:MM:SS
// starts it at that local time. Setting the DOS date or time moves the offset, never the host's
// clock. Tests drive the clock by hand through the test interface at the end of this header.
#pragma once
#include <cstdint>
#include "platform/irq/tick_source.h"

constexpr uint32_t TICKS_PER_DAY = 1573040;

// Ticks since emulated midnight, 0 .. TICKS_PER_DAY - 1.
uint32_t BiosTickCount();

// Emulated local time as broken-down calendar fields (the DOS get-date and get-time services).
struct EmulatedTime {
    int year;        // e.g. 2026
    int month;       // 1..12
    int day;         // 1..31
    int dayOfWeek;   // 0 = Sunday
    int hour, minute, second, hundredths;
};
void ClockNow(EmulatedTime* out);

// Moves the emulated clock so that it now reads the given local time (date and time fields are
// taken from `t`; dayOfWeek is ignored). Returns false when the fields do not form a valid time.
bool ClockSetNow(const EmulatedTime* t);

// How far the host's local time is ahead of UTC now, in minutes, for texts that name their zone
// (a log's time stamps); 0 on the manual clock, whose time belongs to no zone.
int ClockUtcOffsetMinutes();

// Emulated milliseconds that do not restart at midnight and that setting the date or time does
// not move (for deadlines).
uint64_t ClockMonotonicMs();

// The clock is the timer's stand-in too: how long until its next tick (ClockMsToNextTick), and
// the manual clock's advance (ClockAdvanceTicks, ClockAutoAdvance) are declared with the tick that
// the halt waits for (platform/irq/tick_source.h).

// ---- Test interface -------------------------------------------------------------------------
// Manual mode: the clock stands still at the given local time until the test advances it.
// With autoAdvance set, every host wait that would block until the next tick advances the
// manual clock by one tick instead (so a 10-second receive limit passes at once in a test).
void ClockSetManual(const EmulatedTime* start, bool autoAdvance);
// Back to the host-driven clock (rate and start from the environment, as at program start).
void ClockSetHost();
bool ClockIsManual();
