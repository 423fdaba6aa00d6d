// The idle wait: poll() on the registered descriptors until one is readable or the next tick.
#include "platform/irq/halt.h"
#include "platform/irq/tick_source.h"

#include <poll.h>

namespace {

// HaltState.fds: a slot is a descriptor some platform piece watches (-1 free); the piece that
// registered it removes it; registering beyond HALT_MAX_FDS is ignored. quietIn[i]: the number
// of the idle wait that watched fds[i] and saw nothing on it (0 none); it tells only while that
// is the latest wait begun, so a new wait makes every earlier answer old without touching the
// table, and the first look uses it up.
// `end`: one past the last slot in use, so that a wait and a look go over the few descriptors
// watched, not over the whole table. polled/slotOf: what the idle wait hands the host, the
// watched descriptors in slot order (slotOf: the slot of each), made again only after the table
// changed (`pollStale`), so a wait does not build it anew.
// slotByFd[fd]: the slot + 1 of a watched descriptor below FD_INDEXED (0: not watched), so that
// the looks of a pass find their descriptor's slot without walking the table; larger
// descriptors are searched for.
constexpr int FD_INDEXED = 1024;
static_assert(HALT_MAX_FDS < 255, "a slot + 1 fits a byte");

struct HaltState {
    int fds[HALT_MAX_FDS];
    uint8_t slotByFd[FD_INDEXED];
    uint32_t quietIn[HALT_MAX_FDS];
    int end;
    struct pollfd polled[HALT_MAX_FDS];
    int slotOf[HALT_MAX_FDS];
    nfds_t polledCount;
    bool pollStale;
    uint32_t waits;   // waits begun, wrapping past 0 (which stands for no wait in quietIn)
    bool (*pending)();
    bool ready;
};

HaltState g_halt;

void EnsureReady() {
    if (g_halt.ready) return;
    for (int& fd : g_halt.fds) fd = -1;
    for (uint32_t& q : g_halt.quietIn) q = 0;
    g_halt.ready = true;
}

// The slot watching fd, or -1.
int FindFd(int fd) {
    if (fd < FD_INDEXED) return g_halt.slotByFd[fd] - 1;
    for (int i = 0; i < g_halt.end; ++i)
        if (g_halt.fds[i] == fd) return i;
    return -1;
}

// The lowest free slot, or -1 when the table is full.
int FreeSlot() {
    for (int i = 0; i < HALT_MAX_FDS; ++i)
        if (g_halt.fds[i] < 0) return i;
    return -1;
}

void MakePolled() {
    nfds_t count = 0;
    for (int i = 0; i < g_halt.end; ++i) {
        if (g_halt.fds[i] < 0) continue;
        g_halt.polled[count] = pollfd{g_halt.fds[i], POLLIN, 0};
        g_halt.slotOf[count] = i;
        ++count;
    }
    g_halt.polledCount = count;
    g_halt.pollStale = false;
}

// One wait. `extraFd` < 0 means the idle wait on every registered descriptor; otherwise the wait
// of one socket call, which only its own descriptor and the tick can end (a datagram or connection
// waiting elsewhere must not turn a blocking receive into a busy loop).
void Halt(int extraFd, bool forWrite) {
    EnsureReady();
    // Whatever an earlier wait saw is old now.
    if (++g_halt.waits == 0) g_halt.waits = 1;
    struct pollfd own = {extraFd, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
    struct pollfd* fds = &own;
    nfds_t count = 1;
    // Work already waiting (a connection the stack took over but nobody accepted yet) ends the
    // wait at once, after one look at every watched descriptor that does not wait: that look is
    // what lets a busy pass pass over a datagram socket, the keyboard and a listener with nothing
    // for it, each of which it would otherwise ask on its own.
    bool workWaiting = false;
    if (extraFd < 0) {
        workWaiting = g_halt.pending && g_halt.pending();
        if (g_halt.pollStale) MakePolled();
        fds = g_halt.polled;
        count = g_halt.polledCount;
    }
    // A manual clock in auto-advance mode does not sleep: the tick that the wait would have
    // waited for is made to happen, unless something is ready already.
    bool autoAdvance = ClockAutoAdvance();
    int timeout = autoAdvance || workWaiting ? 0 : ClockMsToNextTick();
    int ready = poll(fds, count, timeout);
    if (ready == 0 && autoAdvance && !workWaiting) ClockAdvanceTicks(1);
    // A signal (ready < 0, EINTR) ends the wait too: its handler may have queued a key; the
    // descriptors' states are then unknown.
    if (extraFd >= 0 || ready < 0) return;
    for (nfds_t i = 0; i < count; ++i)
        if (fds[i].revents == 0) g_halt.quietIn[g_halt.slotOf[i]] = g_halt.waits;
}

}  // namespace

void CpuHalt() { Halt(-1, false); }

void CpuHaltOn(int fd, bool forWrite) { Halt(fd, forWrite); }

uint32_t HaltWaitsBegun() { return g_halt.waits; }

bool HaltMayBeReady(int fd) {
    EnsureReady();
    if (fd < 0) return true;
    int slot = FindFd(fd);
    if (slot < 0 || g_halt.quietIn[slot] == 0 || g_halt.quietIn[slot] != g_halt.waits) return true;
    g_halt.quietIn[slot] = 0;
    return false;
}

void HaltWatchFd(int fd) {
    EnsureReady();
    if (fd < 0 || FindFd(fd) >= 0) return;
    int slot = FreeSlot();
    if (slot < 0) return;
    g_halt.fds[slot] = fd;
    if (fd < FD_INDEXED) g_halt.slotByFd[fd] = static_cast<uint8_t>(slot + 1);
    g_halt.quietIn[slot] = 0;
    g_halt.pollStale = true;
    if (slot >= g_halt.end) g_halt.end = slot + 1;
}

void HaltUnwatchFd(int fd) {
    EnsureReady();
    if (fd < 0) return;
    int slot = FindFd(fd);
    if (slot < 0) return;
    g_halt.fds[slot] = -1;
    if (fd < FD_INDEXED) g_halt.slotByFd[fd] = 0;
    g_halt.quietIn[slot] = 0;
    g_halt.pollStale = true;
    while (g_halt.end > 0 && g_halt.fds[g_halt.end - 1] < 0) --g_halt.end;
}

void HaltSetPendingCheck(bool (*pending)()) { g_halt.pending = pending; }

int HaltWatchCount() {
    EnsureReady();
    int n = 0;
    for (int fd : g_halt.fds) n += fd >= 0 ? 1 : 0;
    return n;
}
