// Watch channels and change notification.
//
// A client opens a subscription channel with SUBCH (a TCP connection the server keeps, or its
// datagram socket), names variables with CVPWATCH and cancels them with CVPEND. Every set of a
// watched variable marks its watch entries changed; a CVPSET sends its change to the stream
// channels right after its own reply, and the watch timer pass sends the other marked changes as
// one chunk per message. A datagram channel must acknowledge each message with CVPACK; an
// unacknowledged message is repeated every WATCH_ACK_TIMEOUT_MS, WATCH_RETRIES times, and then the
// channel is dropped. While a change is undelivered, sets of that variable are refused busy.
//
// No subscriber can hold the server or the tables: a change message that a stream channel cannot
// take without waiting ends that channel; bytes that arrive on a stream channel are read off and
// dropped (they are never requests), so a subscriber's close is seen whatever it sent first; and a
// datagram channel that holds no watch for WATCH_UNWATCHED_MS is freed.
//
// A page's event stream (watch_events.h) is the third kind of channel: a stream channel that a
// GET of the events path opens and whose changes go out as server-sent events instead of chunks.
// It holds a channel record and watch entries like the others, counts among the stream channels
// and ends as they do. Unlike theirs, its watch of a variable outlives the variable: a delete
// marks it for a "missing" event and a new variable of the name for a "change". A stream of every
// variable holds no watch entries at all: it follows the store's changes as they are recorded
// (watch_events.h).
#pragma once
#include <cstdint>
#include "server/vars/var_store.h"
#include "server/vars/watch_hooks.h"
#include "server/http/request.h"

constexpr int MAX_WATCH_CONNS = 16;
constexpr int MAX_TCP_WATCH_CONNS = 4;
constexpr int MAX_WATCH_ENTRIES = 128;
constexpr int WATCH_RETRIES = 5;
constexpr uint32_t WATCH_ACK_TIMEOUT_MS = 2000;
constexpr int WATCH_MSG_MAX = 256;
// A datagram channel without watches lives as long as an unacknowledged one: six deadlines.
constexpr uint32_t WATCH_UNWATCHED_MS = (WATCH_RETRIES + 1) * WATCH_ACK_TIMEOUT_MS;
// How often the timer pass looks for stream subscribers that have gone.
constexpr uint32_t WATCH_PROBE_MS = 1000;
static_assert(MAX_TCP_WATCH_CONNS <= MAX_WATCH_CONNS, "stream channels are a share of all channels");

// One subscription channel, identified by (peerAddr, peerPort).
struct WatchConn {
    uint16_t inUse;
    uint32_t peerAddr;       // client's address, network byte order
    uint32_t ackDeadline;    // WatchClockMs value by which a CVPACK is due; 0 = none awaited
    uint16_t retriesLeft;    // repeats still allowed; WATCH_RETRIES on opening and after a CVPACK
    uint16_t viaUdp;         // 1 datagram channel, 0 stream channel
    int16_t socket;          // stream: the SUBCH connection; datagram: the CVP datagram socket
    uint16_t peerPort;       // client's port, network byte order
    uint32_t unwatchedDeadline;   // datagram channel seen without watches: WatchClockMs value at
                                  // which it is freed; 0 = it has watches
    uint16_t events;         // 1: a page's event stream (a stream channel, viaUdp 0)
    uint32_t lastEventId;    // event stream: the id of the last event sent on it
    uint32_t keepAliveAt;    // event stream: WatchClockMs value at which a silent stream is kept
                             // alive with a comment line
    uint16_t everything;     // 1: an event stream of every variable, without watch entries
    uint16_t relist;         // stream of every variable: its changes were lost, the whole list
                             // goes out again
    uint32_t changeCursor;   // stream of every variable: the number of the next recorded store
                             // change it has not sent
};

// What a watch holds undelivered. A set: sets of the name are refused busy until it goes out. A
// create or a delete since the last event of the name (event streams only): its event is due, but
// sets are not held for it.
constexpr uint16_t WATCH_SET = 1;
constexpr uint16_t WATCH_EXISTENCE = 2;

// One watched name of one channel.
struct WatchEntry {
    uint16_t inUse;
    uint16_t changed;        // what is not yet delivered: WATCH_SET, WATCH_EXISTENCE or both
    uint16_t conn;           // index of the channel in WatchConnTable
    char name[VAR_NAME_MAX + 1];
};

// WatchConnTable: a slot is one channel, owned by the watch code from SUBCH until CVPEND of its
// last watch, a failed send, the last time-out, its socket failing or its subscriber gone, or (a
// datagram channel) WATCH_UNWATCHED_MS without watches; all full: SUBCH gets -21.
extern WatchConn WatchConnTable[MAX_WATCH_CONNS];
// WatchEntryTable: a slot is one (channel, name) watch, shared by all channels, freed by CVPEND,
// the channel's end or (except an event stream's) the variable's delete; all full: CVPWATCH gets
// -22.
extern WatchEntry WatchEntryTable[MAX_WATCH_ENTRIES];

// Request handlers (called by the dispatcher); each returns 1.
int HandleSubch(HttpRequest* req);
int HandleCvpWatch(HttpRequest* req);
int HandleCvpEnd(HttpRequest* req);
int HandleCvpAck(HttpRequest* req);

// Once per server pass after the connections are served: resend, time out, deliver.
void WatchTimerPass();
// A set of the name was stored by a request the pass serves: every stream channel and event stream
// with its change gets its message now rather than in the timer pass, as far as its connection
// takes it without waiting (one that cannot ends, as in the timer pass). The change then counts
// as delivered, so the busy rule holds the name no longer than the send. Only the pass may call
// it: a local program's set, which may come in the middle of a pass, waits for the timer pass.
void SendChangesAtOnce(const char* name);
// Builds and sends one change message on the channel (an event stream: an event per change);
// true when the socket layer took it (a stream channel: all of it, without waiting).
bool SendChanges(int index);
// The send context of the channel's messages: from buffer to the channel's peer, as they go out.
SendContext ChannelSendContext(int index, char* buffer);
// A new channel record for the request's connection or datagram socket, filled from the request,
// or -1 when the table has no room (all records in use, or MAX_TCP_WATCH_CONNS stream channels,
// even after the subscribers that have gone gave theirs up). A stream channel's connection stops
// blocking from here on: the watch code owns it.
int OpenWatchConn(HttpRequest* req);
// OpenWatchConn tells the tables of each stream channel it opens (channel records are opened
// there only), so that DropWatchesOfSocket reads no record while none is open.
void NoteStreamChannelOpened();
// Ends a channel: its watches are freed and a stream channel's socket is closed. Nothing is sent.
void DropWatchConn(int index);
// A connection failed: the channel using this socket (at most one) is dropped.
void DropWatchesOfSocket(int16_t socket);
// Every stream channel whose subscriber has closed or reset its connection is dropped; what a
// subscriber sent meanwhile is read off and dropped, without ever waiting.
void DropGoneStreamChannels();
// Removes one watch of the channel (addr, port); a channel left without watches ends.
void EndWatch(uint32_t addr, uint16_t port, const char* name);
int WatchEntriesInUse();   // NUMWATCH
// Some channel record is in use: without one no watch exists and no timer has anything to do.
bool AnyChannelOpen();

// The millisecond clock of the acknowledgement deadlines: it does not restart at midnight.
uint32_t WatchClockMs();

// Both tables free (tests). Closes nothing.
void WatchReset();
int WatchConnsInUse();
