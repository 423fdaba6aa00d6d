// The shared clocks: seconds and milliseconds from the BIOS tick counter, and the DOS calendar.
#pragma once
#include <cstdint>

// BIOS ticks / 18 and BIOS ticks x 55; both restart at midnight with the tick counter.
uint32_t SecondsNow();
uint32_t MillisecondsNow();

struct CalendarTime {
    int sec, min, hour;
    int mday;
    int mon;      // 0..11
    int year;     // years since 1900
    int wday;     // 0 = Sunday
    int yday;     // set to 1, read by nobody
    int isdst;    // set to 0, read by nobody
};
void GetCalendarTime(CalendarTime* t);
// 0 when DOS accepted both the time and the date, -1 when it refused either.
int SetCalendarTime(const CalendarTime* t);
