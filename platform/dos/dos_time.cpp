// DOS date and time over the emulated clock. Setting either moves the clock's offset; the other
// half of the reading is kept.
#include "platform/dos/dos_time.h"
#include "platform/bios/bios_clock.h"
#include "platform/bios/civil_date.h"

namespace {

constexpr uint8_t DOS_REFUSED = 0xFF;
constexpr int DOS_FIRST_YEAR = 1980;   // the range of the DOS set-date service
constexpr int DOS_LAST_YEAR = 2099;

}  // namespace

void DosGetDate(DosDate* d) {
    EmulatedTime now;
    ClockNow(&now);
    d->year = static_cast<uint16_t>(now.year);
    d->month = static_cast<uint8_t>(now.month);
    d->day = static_cast<uint8_t>(now.day);
    d->dayOfWeek = static_cast<uint8_t>(now.dayOfWeek);
}

void DosGetTime(DosTime* t) {
    EmulatedTime now;
    ClockNow(&now);
    t->hour = static_cast<uint8_t>(now.hour);
    t->minute = static_cast<uint8_t>(now.minute);
    t->second = static_cast<uint8_t>(now.second);
    t->hundredths = static_cast<uint8_t>(now.hundredths);
}

uint8_t DosSetDate(const DosDate* d) {
    if (d->year < DOS_FIRST_YEAR || d->year > DOS_LAST_YEAR) return DOS_REFUSED;
    EmulatedTime now;
    ClockNow(&now);
    now.year = d->year;
    now.month = d->month;
    now.day = d->day;
    return ClockSetNow(&now) ? 0 : DOS_REFUSED;
}

uint8_t DosSetTime(const DosTime* t) {
    EmulatedTime now;
    ClockNow(&now);
    now.hour = t->hour;
    now.minute = t->minute;
    now.second = t->second;
    now.hundredths = t->hundredths;
    return ClockSetNow(&now) ? 0 : DOS_REFUSED;
}
