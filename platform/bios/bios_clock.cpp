// The emulated clock behind the BIOS tick counter and the DOS date and time.
//
// Emulated time is kept in timer-chip cycles (1193180 a second) counted from 1970-01-01 00:00
// local civil time, so that one tick is exactly 65536 cycles and a manual clock advanced by whole
// ticks never drifts against the tick count. Civil time (not UTC) is counted so that midnight is
// simply a multiple of a day's cycles; the host's time zone enters once, at start.
//
// The clock takes no lock: it is used from the program's own thread only. No signal handler reads
// it (the Esc handler only counts), and a local program's CGI handler, which runs on the stub's
// listener thread, only copies its query and calls nothing of the machine.
#include "platform/bios/bios_clock.h"
#include "platform/bios/civil_date.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int64_t CYCLES_PER_SECOND = 1193180;
constexpr int64_t CYCLES_PER_TICK = 65536;
constexpr int64_t SECONDS_PER_DAY = 86400;
constexpr int64_t CYCLES_PER_DAY = CYCLES_PER_SECOND * SECONDS_PER_DAY;
constexpr int64_t NS_PER_SECOND = 1000000000;
constexpr int64_t MAX_RATE = 1000000;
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
    // The host-driven tick count last computed, and the host time (nanoseconds since the anchor)
    // before which a reading cannot have reached the next tick: a pass reads the tick count many
    // times, and all but the first within a tick cost one host clock reading and a comparison.
    // Anything that moves the clock (anchoring, setting the time, manual mode) forgets it.
    // The wait for the next tick takes its length from the same reading (tickEndsNs: where the
    // host time of the tick's end was found to lie when the tick was computed).
    bool tickKnown;
    uint32_t tick;
    int64_t tickValidBeforeNs;
    int64_t tickEndsNs;
};

ClockState g_clock;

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
    if (*end != '\0' || rate < 1 || rate > MAX_RATE) return 1;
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
                          static_cast<int64_t>(wall.tv_nsec) * CYCLES_PER_SECOND / NS_PER_SECOND;
    const char* start = getenv("OZNI_CLOCK_START");
    int64_t startCycles;
    if (start && ParseStart(start, &startCycles)) g_clock.startCycles = startCycles;
    g_clock.rate = ParseRate(getenv("OZNI_CLOCK_RATE"));
    g_clock.manual = false;
    g_clock.autoAdvance = false;
    g_clock.offsetCycles = 0;
    g_clock.tickKnown = false;
    g_clock.ready = true;
}

void EnsureReady() {
    if (!g_clock.ready) AnchorHost();
}

// Emulated cycles since the anchor: host seconds and nanoseconds (below a second) since then,
// times the rate, in cycles rounded down. The nanoseconds times the rate (below 10^15) are split
// into whole seconds and the rest, so every product stays within 64 bits and the result is the
// exact floor((seconds x 10^9 + ns) x rate x CYCLES_PER_SECOND / 10^9); the divisions are by
// constants, which the compiler turns into multiplications.
int64_t EmulatedCycles(int64_t seconds, int64_t ns, int64_t rate) {
    static_assert(MAX_RATE <= INT64_MAX / NS_PER_SECOND, "ns x rate fits 64 bits");
    static_assert(CYCLES_PER_SECOND <= INT64_MAX / NS_PER_SECOND, "the rest x CYCLES_PER_SECOND fits 64 bits");
    int64_t scaled = ns * rate;
    int64_t wholeSeconds = seconds * rate + scaled / NS_PER_SECOND;
    return wholeSeconds * CYCLES_PER_SECOND + scaled % NS_PER_SECOND * CYCLES_PER_SECOND / NS_PER_SECOND;
}

// Emulated civil time in cycles on the host-driven clock at host monotonic time `now`.
int64_t HostCyclesAt(const struct timespec& now) {
    int64_t seconds = static_cast<int64_t>(now.tv_sec) - g_clock.monoStart.tv_sec;
    int64_t ns = static_cast<int64_t>(now.tv_nsec) - g_clock.monoStart.tv_nsec;
    if (ns < 0) {
        ns += NS_PER_SECOND;
        seconds -= 1;
    }
    return g_clock.startCycles + EmulatedCycles(seconds, ns, g_clock.rate) + g_clock.offsetCycles;
}

// Emulated civil time in cycles.
int64_t NowCycles() {
    EnsureReady();
    if (g_clock.manual) return g_clock.manualCycles + g_clock.offsetCycles;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return HostCyclesAt(now);
}

int64_t FloorMod(int64_t a, int64_t m) {
    int64_t r = a % m;
    return r < 0 ? r + m : r;
}

int64_t FloorDiv(int64_t a, int64_t m) { return (a - FloorMod(a, m)) / m; }

}  // namespace

namespace {

// The cached tick computed anew for host monotonic time `now` (sinceNs after the anchor). Kept
// out of line: most readings find the cached tick still right and never come here.
__attribute__((noinline)) void ComputeHostTick(const struct timespec& now, int64_t sinceNs) {
    int64_t inDay = FloorMod(HostCyclesAt(now), CYCLES_PER_DAY);
    int64_t tick = inDay / CYCLES_PER_TICK;
    // The last tick of a day is a little longer: the count restarts at midnight.
    int64_t nextStart = tick + 1 >= TICKS_PER_DAY ? CYCLES_PER_DAY : (tick + 1) * CYCLES_PER_TICK;
    int64_t cyclesPerHostSecond = CYCLES_PER_SECOND * g_clock.rate;
    // d host nanoseconds later the count of cycles has grown by at most d x rate x
    // CYCLES_PER_SECOND / 10^9 plus one (two roundings down): below R - 1 of them it stays short of
    // the next tick's R cycles away, which holds for every d below (R - 1) x 10^9 /
    // (CYCLES_PER_SECOND x rate), rounded down. The host's monotonic time never goes back.
    int64_t safeNs = (nextStart - inDay - 1) * NS_PER_SECOND / cyclesPerHostSecond;
    g_clock.tickKnown = true;
    g_clock.tick = static_cast<uint32_t>(tick);
    g_clock.tickValidBeforeNs = sinceNs + safeNs;
    g_clock.tickEndsNs = sinceNs + (nextStart - inDay) * NS_PER_SECOND / cyclesPerHostSecond;
}

// Reads the host-driven clock: host nanoseconds since the anchor, with the cached tick made
// right for them.
inline int64_t ReadHostTick() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t sinceNs = (static_cast<int64_t>(now.tv_sec) - g_clock.monoStart.tv_sec) * NS_PER_SECOND +
                      (static_cast<int64_t>(now.tv_nsec) - g_clock.monoStart.tv_nsec);
    if (!g_clock.tickKnown || sinceNs >= g_clock.tickValidBeforeNs) ComputeHostTick(now, sinceNs);
    return sinceNs;
}

}  // namespace

uint32_t BiosTickCount() {
    EnsureReady();
    if (g_clock.manual) return static_cast<uint32_t>(FloorMod(NowCycles(), CYCLES_PER_DAY) / CYCLES_PER_TICK);
    ReadHostTick();
    return g_clock.tick;
}

void ClockNow(EmulatedTime* out) {
    int64_t cycles = NowCycles();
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
    g_clock.tickKnown = false;
    return true;
}

uint64_t ClockMonotonicMs() {
    // Setting the date or time moves the offset; deadlines counted on this clock must not move.
    // Whole seconds and the rest are scaled apart, so the product stays within 64 bits.
    int64_t cycles = NowCycles() - g_clock.offsetCycles;
    int64_t ms = cycles / CYCLES_PER_SECOND * 1000 + cycles % CYCLES_PER_SECOND * 1000 / CYCLES_PER_SECOND;
    return static_cast<uint64_t>(ms);
}

int ClockMsToNextTick() {
    EnsureReady();
    if (g_clock.manual) return g_clock.autoAdvance ? 0 : NOMINAL_TICK_MS;
    int64_t sinceNs = ReadHostTick();   // first: it may move the tick's end
    int64_t hostNs = g_clock.tickEndsNs - sinceNs;
    int64_t ms = (hostNs + 999999) / 1000000;
    return ms < 1 ? 1 : static_cast<int>(ms);
}

void ClockSetManual(const EmulatedTime* start, bool autoAdvance) {
    EnsureReady();
    g_clock.manual = true;
    g_clock.autoAdvance = autoAdvance;
    g_clock.offsetCycles = 0;
    g_clock.tickKnown = false;
    g_clock.manualCycles = CyclesFromFields(start->year, start->month, start->day, start->hour,
                                            start->minute, start->second) +
                           HundredthStart(start->hundredths);
}

void ClockAdvanceTicks(uint32_t ticks) {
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
    AnchorHost();
}

int ClockUtcOffsetMinutes() {
    if (ClockIsManual()) return 0;
    time_t now = time(nullptr);
    tm local;
    if (localtime_r(&now, &local) == nullptr) return 0;
    return static_cast<int>(local.tm_gmtoff / 60);
}

bool ClockIsManual() {
    return g_clock.ready && g_clock.manual;
}

bool ClockAutoAdvance() {
    return g_clock.ready && g_clock.manual && g_clock.autoAdvance;
}
