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
// The stream is a stream channel in every other respect: it holds a channel record and one watch
// entry per existing name, counts among the MAX_TCP_WATCH_CONNS stream channels (each holds a
// connection, and the socket table must keep room for the listener and new requests), has a
// CVPSET's change as soon as it is stored and any other set's in the pass after it (so a set of a
// watched variable is busy for one pass at most), and ends with its entries when a send fails or
// the browser closes the connection. CVPWATCH and CVPEND naming its address and port reach it as
// they reach any channel.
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

// True when the request path (normalised, access checked) names the event stream: the stream was
// opened (handedOff set) or a refusal was sent.
bool ServeEventStream(HttpRequest* req);
// One event per changed watch of the event stream, in table order, all in this call; true when
// the connection took every byte without waiting.
bool SendEvents(int index);
// The comment line that keeps a silent stream from being closed by proxies; true when it went.
bool SendKeepAlive(int index);
