// Change messages: the timer pass's, their repeats on datagram channels and the time-outs, and
// the ones a stored set sends at once.
#include <cstring>
#include "net/socket.h"
#include "server/vars/bounded_text.h"
#include "server/cvp/watch.h"
#include "server/cvp/watch_events.h"

// The buffer of change messages only, apart from IoBuffer so that a message never disturbs a
// request being served.
static char NotifyBuffer[WATCH_MSG_MAX];

// A value longer than this goes out as its first VALUE_READ_SIZE - 1 characters, so a change is
// never held back for ever (and its variable never refused busy for ever); a block of a 32-character
// name and such a value always fits an empty message.
static const uint16_t VALUE_READ_SIZE = 127;
static const size_t BLOCK_OVERHEAD = 18;   // "CVPCHANGE" and three CR LF, plus the final CR LF
static_assert(6 + VAR_NAME_MAX + (VALUE_READ_SIZE - 1) + BLOCK_OVERHEAD <= WATCH_MSG_MAX,
              "every single change fits one message");

// A value holding CR or LF would end its block early, and what follows would read as blocks of
// its own: a change of any name to any value. Such a value goes out escaped as a CVPGET reply
// writes it ("%" doubled, other control bytes and bytes from 0x80 as "%" and two hex digits), cut
// at a whole escape to the characters a message carries. Every other value goes out as stored.
static const char* ValueForMessage(const char* value, char* escaped, size_t size) {
    if (strpbrk(value, "\r\n") == nullptr) return value;
    EncodeValueWithin(value, escaped, size);
    return escaped;
}

bool SendChanges(int index) {
    const WatchConn& c = WatchConnTable[index];
    if (c.events) return SendEvents(index);
    // 1. The message goes the channel's way.
    SendContext out = ChannelSendContext(index, NotifyBuffer);
    // 2. Four spaces hold the place of the chunk size.
    BoundedText msg = StartText(NotifyBuffer, sizeof NotifyBuffer);
    msg.Append("    \r\n");
    // 3. One block per changed watch of the channel, in table order, while they fit; the others
    //    wait for a later message.
    for (WatchEntry& e : WatchEntryTable) {
        if (!e.inUse || e.conn != index || !e.changed) continue;
        char stored[VALUE_READ_SIZE];
        if (StoreGetCut(e.name, stored, sizeof stored) < 0) continue;   // stays changed
        char escaped[VALUE_READ_SIZE];
        const char* value = ValueForMessage(stored, escaped, sizeof escaped);
        if (msg.length + strlen(e.name) + strlen(value) + BLOCK_OVERHEAD > WATCH_MSG_MAX) break;
        msg.Append("CVPCHANGE\r\n");
        msg.Append(e.name);
        msg.Append("\r\n");
        msg.Append(value);
        msg.Append("\r\n");
        if (!c.viaUdp) e.changed = 0;   // a datagram channel's changes wait for the CVPACK
    }
    // 4. The chunk size counts the blocks: the message less the size line and the final CR LF.
    msg.Append("\r\n");
    static const char HEX_DIGITS[] = "0123456789ABCDEF";
    size_t size = msg.length - 8;
    for (int i = 3; i >= 0; i--, size >>= 4) NotifyBuffer[i] = HEX_DIGITS[size & 15];
    // 5. A datagram goes to the channel's address from the CVP socket. A stream channel takes the
    //    message only as far as its connection can without waiting: a subscriber that does not
    //    read must not hold the pass, and a message cut short has lost the stream its place.
    out.length = static_cast<uint16_t>(msg.length);
    if (c.viaUdp) return SendBuffer(&out);
    int16_t len = static_cast<int16_t>(msg.length);
    return send(c.socket, NotifyBuffer, len, SOCK_MSG_DONTWAIT) == len;
}

// What a channel's watches hold: any watch at all, and any event or change not yet delivered.
struct ChannelWatches {
    bool watched;
    bool changed;
};

static ChannelWatches WatchesOf(int index) {
    ChannelWatches w = {false, false};
    for (const WatchEntry& e : WatchEntryTable) {
        if (!e.inUse || e.conn != index) continue;
        w.watched = true;
        if (e.changed) {
            w.changed = true;
            break;
        }
    }
    return w;
}

// Deadlines are compared by difference, so the wrap of the 32-bit clock does no harm.
static bool DeadlinePassed(uint32_t now, uint32_t deadline) {
    return static_cast<int32_t>(now - deadline) > 0;
}

// A clock value for a deadline: 0 means none.
static uint32_t DeadlineAt(uint32_t at) { return at == 0 ? 1 : at; }

// Sends the channel's changes: a failed send ends the channel; a datagram channel now awaits its
// CVPACK, and an event stream has spoken.
static void Deliver(int index, uint32_t now) {
    WatchConn& c = WatchConnTable[index];
    if (!SendChanges(index)) {
        DropWatchConn(index);
        return;
    }
    if (c.events) c.keepAliveAt = now + EVENT_KEEPALIVE_MS;
    if (c.viaUdp && c.ackDeadline == 0) c.ackDeadline = DeadlineAt(now + WATCH_ACK_TIMEOUT_MS);
}

// When the timer pass last looked for stream subscribers that have gone.
static uint32_t LastProbeMs;

void WatchTimerPass() {
    // With no channel open there is nothing to probe, repeat, time out or deliver, and the pass
    // does not read the clock; the first probe after a channel opens may come at once.
    if (!AnyChannelOpen()) return;
    uint32_t now = WatchClockMs();   // one reading per pass
    if (now - LastProbeMs >= WATCH_PROBE_MS) {
        LastProbeMs = now;
        DropGoneStreamChannels();
    }
    for (int i = 0; i < MAX_WATCH_CONNS; i++) {
        WatchConn& c = WatchConnTable[i];
        if (!c.inUse) continue;
        ChannelWatches w = WatchesOf(i);
        // A datagram channel cannot be seen to go, so one that watches nothing (never did, or its
        // variables were deleted) is freed after as long as an unacknowledged one lives.
        if (c.viaUdp) {
            if (w.watched) {
                c.unwatchedDeadline = 0;
            } else if (c.unwatchedDeadline == 0) {
                c.unwatchedDeadline = DeadlineAt(now + WATCH_UNWATCHED_MS);
            } else if (DeadlinePassed(now, c.unwatchedDeadline)) {
                DropWatchConn(i);
                continue;
            }
        }
        // Nothing awaited: send when a watch of the channel is changed, or a stream of every
        // variable has changes recorded.
        bool deliver = false;
        if (c.ackDeadline == 0) {
            deliver = w.changed || EverythingDue(i);
        } else if (DeadlinePassed(now, c.ackDeadline)) {
            // Repeat while repeats are left; after the last one the channel ends.
            if (c.retriesLeft == 0) {
                DropWatchConn(i);
                continue;
            }
            c.retriesLeft--;
            c.ackDeadline = 0;
            deliver = true;
        }
        // An event stream silent for a while gets a comment line, so that proxies keep it open.
        if (!deliver) {
            if (c.events && DeadlinePassed(now, c.keepAliveAt)) {
                if (!SendKeepAlive(i)) {
                    DropWatchConn(i);
                    continue;
                }
                c.keepAliveAt = now + EVENT_KEEPALIVE_MS;
            }
            continue;
        }
        Deliver(i, now);
    }
}

// A stream channel or event stream is open: only they are sent to at once.
static bool AnyStreamChannel() {
    for (const WatchConn& c : WatchConnTable)
        if (c.inUse && !c.viaUdp) return true;
    return false;
}

void SendChangesAtOnce(const char* name) {
    // Each stream channel has at most one entry of a name, so each is sent to once; a datagram
    // channel's message waits for the timer pass, which keeps its acknowledgement deadlines.
    // Without a stream channel the watches need no look.
    if (!AnyStreamChannel()) return;
    for (const WatchEntry& e : WatchEntryTable) {
        if (!e.inUse || !e.changed || strcmp(e.name, name) != 0) continue;
        if (WatchConnTable[e.conn].viaUdp) continue;
        Deliver(e.conn, WatchClockMs());
    }
}
