// The resident machine loop, and the signals that end it.
#include "platform/machine/machine_loop.h"
#include "platform/bios/bios_clock.h"
#include "platform/irq/halt.h"
#include "platform/irq/interrupts.h"
#include "protocol/protocol.h"

#include <signal.h>

#include <atomic>

namespace {

struct MachineState {
    bool tickKnown;
    uint32_t lastTick;         // the tick INT 8 was last raised for
    void (*serve)();           // the local calls' transport, or null
    int (*watchFd)();
    int watched;               // the descriptor registered with the halt for it, -1 none
    void (*atStop)();          // what the resident program does as the machine stops, or null
};

MachineState g_machine = {false, 0, nullptr, nullptr, -1, nullptr};
std::atomic<bool> g_stop{false};   // set by the signal handler, which does nothing else

void OnStopSignal(int) { g_stop.store(true); }

// Keeps the halt watching the descriptor the transport names now.
void WatchLocalCalls() {
    int fd = g_machine.watchFd != nullptr ? g_machine.watchFd() : -1;
    if (fd == g_machine.watched) return;
    if (g_machine.watched >= 0) HaltUnwatchFd(g_machine.watched);
    if (fd >= 0) HaltWatchFd(fd);
    g_machine.watched = fd;
}

void Raise(uint8_t vector) {
    RegisterRecord regs = {};
    regs.flags = FLAG_INTERRUPT;
    RaiseInterrupt(vector, &regs);
}

}  // namespace

void MachineRaiseTick() {
    uint32_t now = BiosTickCount();
    if (g_machine.tickKnown && now == g_machine.lastTick) return;
    bool first = !g_machine.tickKnown;
    g_machine.tickKnown = true;
    g_machine.lastTick = now;
    if (!first) Raise(TIMER_VECTOR);   // the first look only learns where the count stands
}

void MachineLoopRound() {
    uint32_t start = BiosTickCount();
    MachineRaiseTick();
    if (g_machine.serve != nullptr) g_machine.serve();
    Raise(DOS_IDLE_VECTOR);
    WatchLocalCalls();
    // A turn that lasted into the next tick had work to do (a slice ran out its time with the
    // server busy): the next turn follows at once, as DOS's idle calls follow each other.
    if (!g_stop.load() && BiosTickCount() == start) CpuHalt();
}

void MachineLoop() {
    while (!g_stop.load()) MachineLoopRound();
    // The tasks are all at a call of the kernel now, between two of their steps.
    if (g_machine.atStop != nullptr) g_machine.atStop();
}

void MachineLoopSetStopHook(void (*atStop)()) { g_machine.atStop = atStop; }

void MachineLoopSetLocalCalls(void (*serve)(), int (*watchFd)()) {
    g_machine.serve = serve;
    g_machine.watchFd = watchFd;
}

void MachineCatchStopSignals() {
    struct sigaction stop = {};
    stop.sa_handler = OnStopSignal;
    sigemptyset(&stop.sa_mask);
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
}

bool MachineStopRequested() { return g_stop.load(); }

void MachineLoopResetForTest() {
    if (g_machine.watched >= 0) HaltUnwatchFd(g_machine.watched);
    g_machine = MachineState{false, 0, nullptr, nullptr, -1, nullptr};
    g_stop.store(false);
}
