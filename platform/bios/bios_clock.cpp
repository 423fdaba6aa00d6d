// The emulated clock behind the BIOS tick counter and the DOS date and time.
//
// Emulated time is kept in timer-chip cycles (1193180 a second) counted from 1970-01-01 00:00
// local civil time, so that one tick is exactly 65536 cycles and a manual clock advanced by whole
// ticks never drifts against the tick count. Civil time (not UTC) is counted so that midnight is
// simply a multiple of a day's cycles; the host's time zone enters once, at start.
#include "platform/bios/bios_clock.h"
#include "platform/bios/civil_date.h"

#include <pthread.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int64_t CYCLES_PER_SECOND = 1193180;
constexpr int64_t CYCLES_PER_TICK = 65536;
constexpr int64_t SECONDS_PER_DAY = 86400;
constexpr int64_t CYCLES_PER_DAY = CYCLES_PER_SECOND * SECONDS_PER_DAY;
constexpr int NOMINAL_TICK_MS = 55;   // a manual clock without auto-advance waits this long for events
static_assert(CYCLES_PER_DAY / CYCLES_PER_TICK == TICKS_PER_DAY, "a day holds TICKS_PER_DAY whole ticks");

// The whole clock: the host anchor (local civil time and monotonic time at start, rate), the
// manual position for tests, and the offset that setting the DOS date or time moves.
struct ClockState {
    bool ready;
    bool manual;
    bool autoAdvance;
    int64_t startCycles;       // emulated civil time at the anchor
    struct timespec monoStart; // host monotonic time at the anchor
    int64_t rate;              // emulated seconds per host second
    int64_t manualCycles;      // manual mode: the clock's position
    int64_t offsetCycles;      // moved by ClockSetNow
};

ClockState g_clock;
pthread_mutex_t g_clockLock = PTHREAD_MUTEX_INITIALIZER;

struct Lock {
    Lock() { pthread_mutex_lock(&g_clockLock); }
    ~Lock() { pthread_mutex_unlock(&g_clockLock); }
};

// The first cycle of a hundredth of a second, rounded up so that reading it back gives `h`.
int64_t HundredthStart(int64_t h) { return (h * CYCLES_PER_SECOND + 99) / 100; }

int64_t CyclesFromFields(int year, int month, int day, int hour, int minute, int second) {
    int64_t seconds = DaysFromCivil(year, month, day) * SECONDS_PER_DAY + hour * 3600 + minute * 60 + second;
    return seconds * CYCLES_PER_SECOND;
}

// "YYYY-MM-DDTHH:MM:SS" as civil cycles; false when the text is not such a time.
bool ParseStart(const char* text, int64_t* cycles) {
    int y, mo, d, h, mi, s;
    char tail;
    if (sscanf(text, "%4d-%2d-%2dT%2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &tail) != 6) return false;
    if (!CivilFieldsValid(y, mo, d, h, mi, s, 0)) return false;
    *cycles = CyclesFromFields(y, mo, d, h, mi, s);
    return true;
}

int64_t ParseRate(const char* text) {
    if (!text || !*text) return 1;
    char* end = nullptr;
    long long rate = strtoll(text, &end, 10);
    if (*end != '\0' || rate < 1 || rate > 1000000) return 1;
    return rate;
}

// Anchors the host-driven clock now: host local time, rate and start from the environment.
void AnchorHost() {
    struct timespec wall;
    clock_gettime(CLOCK_REALTIME, &wall);
    clock_gettime(CLOCK_MONOTONIC, &g_clock.monoStart);
    struct tm local;
    time_t seconds = wall.tv_sec;
    localtime_r(&seconds, &local);
    g_clock.startCycles = CyclesFromFields(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                           local.tm_hour, local.tm_min, local.tm_sec) +
                          static_cast<int64_t>(wall.tv_nsec) * CYCLES_PER_SECOND / 1000000000;
    const char* start = getenv("OZNI_CLOCK_START");
    int64_t startCycles;
    if (start && ParseStart(start, &startCycles)) g_clock.startCycles = startCycles;
    g_clock.rate = ParseRate(getenv("OZNI_CLOCK_RATE"));
    g_clock.manual = false;
    g_clock.autoAdvance = false;
    g_clock.offsetCycles = 0;
    g_clock.ready = true;
}

void EnsureReady() {
    if (!g_clock.ready) AnchorHost();
}

int64_t HostElapsedNs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (static_cast<int64_t>(now.tv_sec) - g_clock.monoStart.tv_sec) * 1000000000 +
           (now.tv_nsec - g_clock.monoStart.tv_nsec);
}

// Emulated civil time in cycles; the caller holds the lock.
int64_t NowCycles() {
    EnsureReady();
    if (g_clock.manual) return g_clock.manualCycles + g_clock.offsetCycles;
    __int128 emulatedNs = static_cast<__int128>(HostElapsedNs()) * g_clock.rate;
    int64_t elapsed = static_cast<int64_t>(emulatedNs * CYCLES_PER_SECOND / 1000000000);
    return g_clock.startCycles + elapsed + g_clock.offsetCycles;
}

int64_t FloorMod(int64_t a, int64_t m) {
    int64_t r = a % m;
    return r < 0 ? r + m : r;
}

int64_t FloorDiv(int64_t a, int64_t m) { return (a - FloorMod(a, m)) / m; }

}  // namespace

uint32_t BiosTickCount() {
    Lock lock;
    return static_cast<uint32_t>(FloorMod(NowCycles(), CYCLES_PER_DAY) / CYCLES_PER_TICK);
}

void ClockNow(EmulatedTime* out) {
    int64_t cycles;
    {
        Lock lock;
        cycles = NowCycles();
    }
    int64_t days = FloorDiv(cycles, CYCLES_PER_DAY);
    int64_t inDay = cycles - days * CYCLES_PER_DAY;
    int64_t seconds = inDay / CYCLES_PER_SECOND;
    CivilFromDays(days, &out->year, &out->month, &out->day);
    out->dayOfWeek = WeekdayFromDays(days);
    out->hour = static_cast<int>(seconds / 3600);
    out->minute = static_cast<int>(seconds / 60 % 60);
    out->second = static_cast<int>(seconds % 60);
    out->hundredths = static_cast<int>(inDay % CYCLES_PER_SECOND * 100 / CYCLES_PER_SECOND);
}

bool ClockSetNow(const EmulatedTime* t) {
    if (!CivilFieldsValid(t->year, t->month, t->day, t->hour, t->minute, t->second, t->hundredths))
        return false;
    Lock lock;
    int64_t now = NowCycles();
    // The part of the current hundredth that has passed is kept, so that setting the reading
    // just read (or only the date) leaves the tick count exactly where it was.
    int64_t inSecond = FloorMod(now, CYCLES_PER_SECOND);
    int64_t passed = inSecond - HundredthStart(inSecond * 100 / CYCLES_PER_SECOND);
    int64_t length = HundredthStart(t->hundredths + 1) - HundredthStart(t->hundredths);
    if (passed >= length) passed = length - 1;
    int64_t wanted = CyclesFromFields(t->year, t->month, t->day, t->hour, t->minute, t->second) +
                     HundredthStart(t->hundredths) + passed;
    g_clock.offsetCycles += wanted - now;
    return true;
}

uint64_t ClockMonotonicMs() {
    Lock lock;
    // Setting the date or time moves the offset; deadlines counted on this clock must not move.
    return static_cast<uint64_t>(static_cast<__int128>(NowCycles() - g_clock.offsetCycles) * 1000 / CYCLES_PER_SECOND);
}

int ClockMsToNextTick() {
    Lock lock;
    EnsureReady();
    if (g_clock.manual) return g_clock.autoAdvance ? 0 : NOMINAL_TICK_MS;
    int64_t inDay = FloorMod(NowCycles(), CYCLES_PER_DAY);
    int64_t tick = inDay / CYCLES_PER_TICK;
    // The last tick of a day is a little longer: the count restarts at midnight.
    int64_t nextStart = tick + 1 >= TICKS_PER_DAY ? CYCLES_PER_DAY : (tick + 1) * CYCLES_PER_TICK;
    int64_t hostNs = (nextStart - inDay) * 1000000000 / (CYCLES_PER_SECOND * g_clock.rate);
    int64_t ms = (hostNs + 999999) / 1000000;
    return ms < 1 ? 1 : static_cast<int>(ms);
}

void ClockSetManual(const EmulatedTime* start, bool autoAdvance) {
    Lock lock;
    EnsureReady();
    g_clock.manual = true;
    g_clock.autoAdvance = autoAdvance;
    g_clock.offsetCycles = 0;
    g_clock.manualCycles = CyclesFromFields(start->year, start->month, start->day, start->hour,
                                            start->minute, start->second) +
                           HundredthStart(start->hundredths);
}

void ClockAdvanceTicks(uint32_t ticks) {
    Lock lock;
    if (!g_clock.manual || ticks == 0) return;
    // Advancing lands on tick boundaries, so n calls of one tick move the count by exactly n;
    // the last tick of a day ends at midnight, where the count restarts at 0.
    int64_t now = g_clock.manualCycles + g_clock.offsetCycles;
    int64_t midnight = now - FloorMod(now, CYCLES_PER_DAY);
    int64_t tick = (now - midnight) / CYCLES_PER_TICK;
    int64_t target = static_cast<int64_t>(ticks) + tick;
    int64_t days = target / TICKS_PER_DAY;
    int64_t tickOfDay = target % TICKS_PER_DAY;
    g_clock.manualCycles += midnight + days * CYCLES_PER_DAY + tickOfDay * CYCLES_PER_TICK - now;
}

void ClockSetHost() {
    Lock lock;
    AnchorHost();
}

bool ClockIsManual() {
    Lock lock;
    return g_clock.ready && g_clock.manual;
}

bool ClockAutoAdvance() {
    Lock lock;
    return g_clock.ready && g_clock.manual && g_clock.autoAdvance;
}
