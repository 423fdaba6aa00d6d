// The channel and watch tables, the store's hooks into them, and the ways a channel ends.
#include <cstring>
#include "net/socket.h"
#include "platform/bios/bios_clock.h"
#include "server/cvp/watch.h"
#include "server/cvp/watch_events.h"

WatchConn WatchConnTable[MAX_WATCH_CONNS];
WatchEntry WatchEntryTable[MAX_WATCH_ENTRIES];

uint32_t WatchClockMs() {
    // The low 32 bits of a clock that runs on over midnight; deadlines are compared by their
    // difference, so the 49-day wrap of these bits does no harm.
    return static_cast<uint32_t>(ClockMonotonicMs());
}

static bool EntryNamed(const WatchEntry& e, const char* name) {
    return e.inUse && strcmp(e.name, name) == 0;
}

// A watch belongs to an open channel (a channel frees its entries before its record), so without
// one the store's hooks have nothing to look for: the few channel records are read instead of
// every watch entry.
bool AnyChannelOpen() {
    for (const WatchConn& c : WatchConnTable)
        if (c.inUse) return true;
    return false;
}

void WatchesCreated(const char* name) {
    if (!AnyChannelOpen()) return;
    // Only an event stream keeps a watch of a name without a variable.
    for (WatchEntry& e : WatchEntryTable) {
        if (EntryNamed(e, name) && WatchConnTable[e.conn].events) e.changed |= WATCH_EXISTENCE;
    }
    NoteStoreChange(name, false);
}

void WatchesDeleted(const char* name) {
    if (!AnyChannelOpen()) return;
    // An event stream's watch stays, to say that the variable has gone (a set it had not sent has
    // nothing left to send); the other channels' watches go.
    for (WatchEntry& e : WatchEntryTable) {
        if (!EntryNamed(e, name)) continue;
        if (WatchConnTable[e.conn].events) {
            e.changed = WATCH_EXISTENCE;
        } else {
            e.inUse = 0;
        }
    }
    NoteStoreChange(name, true);
}

void WatchesMarkChanged(const char* name) {
    if (!AnyChannelOpen()) return;
    for (WatchEntry& e : WatchEntryTable) {
        if (EntryNamed(e, name)) e.changed |= WATCH_SET;
    }
    NoteStoreChange(name, true);
}

bool WatchesPending(const char* name) {
    if (!AnyChannelOpen()) return false;
    for (const WatchEntry& e : WatchEntryTable) {
        if (EntryNamed(e, name) && (e.changed & WATCH_SET)) return true;
    }
    return false;
}

NameWatches WatchesOfName(const char* name) {
    NameWatches w = {false, false};
    if (!AnyChannelOpen()) return w;
    w.watched = AnyStreamOfEverything();
    for (const WatchEntry& e : WatchEntryTable) {
        if (!EntryNamed(e, name)) continue;
        w.watched = true;
        if (e.changed & WATCH_SET) {
            w.pending = true;
            break;
        }
    }
    return w;
}

int WatchEntriesInUse() {
    int n = 0;
    for (const WatchEntry& e : WatchEntryTable) n += e.inUse ? 1 : 0;
    return n;
}

int WatchConnsInUse() {
    int n = 0;
    for (const WatchConn& c : WatchConnTable) n += c.inUse ? 1 : 0;
    return n;
}

// Stream channel records in use: OpenWatchConn tells of each it opens, FreeChannel counts each it
// frees. Every connection's close asks DropWatchesOfSocket; with none open, no record is read.
static int StreamChannels;

void NoteStreamChannelOpened() { StreamChannels++; }

// Frees the channel record; a stream channel's socket is closed first. The record is the only
// place that remembers the socket, so once freed nothing closes it a second time.
static void FreeChannel(int index, bool closeSocket) {
    WatchConn& c = WatchConnTable[index];
    if (c.inUse && !c.viaUdp && StreamChannels > 0) StreamChannels--;
    if (closeSocket && !c.viaUdp && c.socket >= 0) closesocket(c.socket);
    c = WatchConn{};
    c.socket = -1;
}

static void FreeEntriesOf(int index) {
    for (WatchEntry& e : WatchEntryTable) {
        if (e.inUse && e.conn == index) e.inUse = 0;
    }
}

void DropWatchConn(int index) {
    FreeEntriesOf(index);
    FreeChannel(index, true);
}

void DropWatchesOfSocket(int16_t socket) {
    if (StreamChannels == 0) return;
    // The failed connection is closed by the receive routine that reports it.
    for (int i = 0; i < MAX_WATCH_CONNS; i++) {
        WatchConn& c = WatchConnTable[i];
        if (c.inUse && !c.viaUdp && c.socket == socket) {
            FreeEntriesOf(i);
            FreeChannel(i, false);
            return;
        }
    }
}

// Bytes a subscriber sends on its channel are read into this buffer and dropped; a probe reads at
// most PROBE_READS buffers, so a subscriber that keeps sending holds the pass no longer than that.
static char DiscardBuffer[512];
static const int PROBE_READS = 32;

// Whether the subscriber of a stream channel has gone. Its socket does not block (the channel set
// it so at SUBCH), so a receive gives what waits, 0 once the peer's close is reached, or fails with
// 35 when the connection is open and nothing waits; any other failure is a connection lost.
static bool SubscriberGone(const WatchConn& c) {
    for (int i = 0; i < PROBE_READS; i++) {
        SockErrno = 0;
        int16_t n = recv(c.socket, DiscardBuffer, static_cast<int16_t>(sizeof DiscardBuffer), 0);
        if (n == 0) return true;
        if (n < 0) return SockErrno != SOCK_EWOULDBLOCK;
    }
    return false;   // still sending: not gone
}

void DropGoneStreamChannels() {
    for (int i = 0; i < MAX_WATCH_CONNS; i++) {
        const WatchConn& c = WatchConnTable[i];
        if (c.inUse && !c.viaUdp && SubscriberGone(c)) DropWatchConn(i);
    }
}

void EndWatch(uint32_t addr, uint16_t port, const char* name) {
    // The channel with this address and port.
    int index = -1;
    for (int i = 0; i < MAX_WATCH_CONNS && index < 0; i++) {
        const WatchConn& c = WatchConnTable[i];
        if (c.inUse && c.peerAddr == addr && c.peerPort == port) index = i;
    }
    if (index < 0) return;
    // Its first watch of this name.
    bool left = false;
    bool freed = false;
    for (WatchEntry& e : WatchEntryTable) {
        if (!e.inUse || e.conn != index) continue;
        if (!freed && strcmp(e.name, name) == 0) {
            e.inUse = 0;
            freed = true;
        } else {
            left = true;
        }
    }
    // A channel without watches ends (so a CVPEND on an empty channel ends it, whatever name).
    if (!left) FreeChannel(index, true);
}

void WatchReset() {
    for (WatchEntry& e : WatchEntryTable) e = WatchEntry{};
    for (int i = 0; i < MAX_WATCH_CONNS; i++) FreeChannel(i, false);
    StreamChannels = 0;
    StoreChangesReset();
}

SendContext ChannelSendContext(int index, char* buffer) {
    const WatchConn& c = WatchConnTable[index];
    SendContext out = {};
    out.socket = c.socket;
    out.viaUdp = c.viaUdp;
    out.peerAddr = c.peerAddr;
    out.peerPort = c.peerPort;
    out.buffer = buffer;
    return out;
}
