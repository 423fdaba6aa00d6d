// DOS date and time services (INT 21h functions 2Ah to 2Dh) over the emulated clock.
#pragma once
#include <cstdint>

struct DosDate { uint16_t year; uint8_t month, day, dayOfWeek; };  // month 1..12, 0 = Sunday
struct DosTime { uint8_t hour, minute, second, hundredths; };

void DosGetDate(DosDate* d);
void DosGetTime(DosTime* t);
// Return 0 when accepted, 0xFF when DOS refuses the value (AL of the DOS service).
uint8_t DosSetDate(const DosDate* d);
uint8_t DosSetTime(const DosTime* t);
