// A page's live variables: "GET /__CVPEVENTS?var=NAME&var=NAME..." opens an event stream, a watch
// channel whose changes go out as server-sent events (text/event-stream) for a browser's
// EventSource.
//
// The reply is the 200 header with "Content-Type: text/event-stream" and "Cache-Control:
// no-cache", then one event per named variable with its current value, in the order named, and
// from then on one event per delivered change; the connection stays open. Every event of a stream
// carries an id one above the one before, starting at 1:
//
//   event: change        id: N        data: NAME=VALUE        (blank line)
//   event: missing       id: N        data: NAME              a named variable that does not exist
//   : keep-alive                                              after EVENT_KEEPALIVE_MS of silence
//
// Lines end in LF alone. Name and value are escaped as a CVPGET reply escapes a value ("%"
// doubled, control and non-ASCII bytes as "%" and two upper-case hexadecimal digits), so an event
// is always one data line of ASCII text. A change is read when it goes out, like a chunk's, and a
// value of 126 characters or more goes out cut there. A browser that reconnects sends the last id
// it saw; it is not read: the new stream starts at 1 again with the current values, which is all
// a page needs to be up to date.
//
// A watched variable that is deleted gets "event: missing" and keeps its watch entry, and a
// variable created again under that name gets "event: change" with its value; neither holds sets
// of the name busy. A name missing when the stream opened has no watch: its creation is not sent.
//
// A stream of every variable, "?var=*" (a query that names * follows every variable: its other
// names add nothing), sends every variable's current value in store order, then
//
//   event: listed        id: N        data: COUNT             the list is whole: COUNT variables
//
// and from then on one event for each set, create ("change") and delete ("missing") of any
// variable, in the order they came, without a watch entry: the store's hooks record the names in
// a table of STORE_CHANGES_MAX, and each stream keeps the number of the next one it is to send. A
// name recorded again before every stream has sent it is not recorded twice, so a variable set
// over and over between two passes takes one place. A stream that falls behind (more names came
// between two of its sends than the table holds), or whose first list the store changed under
// while it went out, gets
//
//   event: reset         id: N        data: *                 forget the list: it comes again
//
// then every current value again and "event: listed". It never holds a set busy. An empty store
// gives "listed" with 0, and the stream stays open for what is created.
//
// The stream is a stream channel in every other respect: it holds a channel record and one watch
// entry per existing name (a stream of every variable none), counts among the MAX_TCP_WATCH_CONNS
// stream channels (each holds a connection, and the socket table must keep room for the listener
// and new requests), has a CVPSET's change of a watched name right after the set's reply and every
// other event in the watch timer pass that follows (so a set of a watched variable is busy for one
// pass at most),
// and ends with its entries when a send fails or the browser closes the connection. CVPWATCH and
// CVPEND naming its address and port reach it as they reach any channel.
//
// Refusals, each answered and closed: no channel record, or no room for the stream channel, gives
// the event-stream header and "event: refused" with data -21; too few free watch entries, the same
// with -22; no name, or more than EVENT_NAMES_MAX, "400 Request not understood"; a datagram,
// "404 not found". When every name is missing the stream ends after its missing events. A HEAD
// gets the header alone.
#pragma once
#include <cstdint>
#include "server/http/request.h"

constexpr int EVENT_NAMES_MAX = 8;                  // var= parameters of one stream
constexpr uint32_t EVENT_KEEPALIVE_MS = 15000;      // silence after which a comment line goes out
constexpr const char* EVENTS_PATH = "/__CVPEVENTS";
constexpr int STORE_CHANGES_MAX = 32;               // names recorded for streams of every variable
static_assert((STORE_CHANGES_MAX & (STORE_CHANGES_MAX - 1)) == 0,
              "a record's place is its number modulo the table, across the wrap of the number");

// True when the request path (normalised, access checked) names the event stream: the stream was
// opened (handedOff set) or a refusal was sent.
bool ServeEventStream(HttpRequest* req);
// One event per changed watch of the event stream, in table order, all in this call; true when
// the connection took every byte without waiting.
bool SendEvents(int index);
// The comment line that keeps a silent stream from being closed by proxies; true when it went.
bool SendKeepAlive(int index);
// A stream of every variable has recorded changes to send, or its list to send again.
bool EverythingDue(int index);
// A set, create or delete of the name (the store's hooks; shifts: a set or a delete, which moves
// the entries behind the name's one place down): recorded when a stream of every variable is open.
void NoteStoreChange(const char* name, bool shifts);
// A stream of every variable is open: every set is to be told.
bool AnyStreamOfEverything();
// Nothing recorded (tests, with the watch tables).
void StoreChangesReset();
