/*
 * Turns BIOS ticks into coarse seconds and milliseconds, and converts between DOS date and time
 * records and CalendarTime.
 */
#include "server/core/clocks.h"
#include "platform/bios/bios_clock.h"
#include "platform/dos/dos_time.h"

// A second has about 18.2 ticks, so this gains roughly one percent: an hour's 65543 ticks read as
// 3641 seconds.
uint32_t SecondsNow() { return BiosTickCount() / 18u; }

// Advances in steps of 55, so shorter intervals read as 0 or 55.
uint32_t MillisecondsNow() { return BiosTickCount() * 55u; }

void GetCalendarTime(CalendarTime* t) {
    DosDate d;
    DosTime tm;
    DosGetDate(&d);
    DosGetTime(&tm);
    t->sec = tm.second;
    t->min = tm.minute;
    t->hour = tm.hour;
    t->mday = d.day;
    // March 2024 becomes mon 2, year 124.
    t->mon = d.month - 1;
    t->year = d.year - 1900;
    t->wday = d.dayOfWeek;
    t->yday = 1;
    t->isdst = 0;
}

int SetCalendarTime(const CalendarTime* t) {
    // The time is set first (hundredths 0), then the date; either refusal fails the whole call.
    if (t->hour < 0 || t->hour > 255 || t->min < 0 || t->min > 255 || t->sec < 0 || t->sec > 255) return -1;
    // The range check keeps these casts from wrapping: hour 256 would become 0.
    DosTime tm = {static_cast<uint8_t>(t->hour), static_cast<uint8_t>(t->min),
                  static_cast<uint8_t>(t->sec), 0};
    if (DosSetTime(&tm) == 0xFF) return -1;
    int year = t->year + 1900;
    int month = t->mon + 1;
    // Guards only the casts below; month 13 passes and is left to DosSetDate.
    if (year < 0 || year > 65535 || month < 0 || month > 255 || t->mday < 0 || t->mday > 255) return -1;
    DosDate d = {static_cast<uint16_t>(year), static_cast<uint8_t>(month),
                 static_cast<uint8_t>(t->mday), 0};
    if (DosSetDate(&d) == 0xFF) return -1;
    return 0;
}
