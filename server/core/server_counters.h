// What the server counts and what it has been asked to do at the end of a pass: the request
// handlers and pages write and read these; the pass and start-up read them too, so they live
// here, beneath both, and no module needs the pass to reach them.
#pragma once
#include <cstdint>

extern uint32_t HitCount;        // GET, HEAD and POST requests handled
extern uint16_t RequestReboot;   // set to 1 to have the next pass restart the machine

// ---- The counters of the metrics page ---------------------------------------------------------
// Each is counted at the one place where what it counts happens, by the small functions below;
// the metrics page (server/metrics) reads the record. Counters only grow: they start at zero with
// the program (a restart runs it anew) and a 32-bit one wraps, which a scraper reads as a reset.

// Requests by method code (0: a request line whose method is not understood; codes beyond the
// table count there too) and by how they came.
constexpr int COUNTED_METHODS = 16;
constexpr uint16_t VIA_CONNECTION = 0;   // on a connection of its own
constexpr uint16_t VIA_DOOR = 1;         // a CVP method in a GET through the door ("GET /ZZCVPOP?op=")
constexpr uint16_t VIA_DATAGRAM = 2;     // a datagram to the CVP port
constexpr int COUNTED_TRANSPORTS = 3;
// Mails by result code (codes 0..14; any other counts in the last slot).
constexpr int COUNTED_MAIL_RESULTS = 16;

struct ServerCounterRecord {
    uint32_t requests[COUNTED_METHODS][COUNTED_TRANSPORTS];
    uint32_t datagramsReceived;   // every datagram the CVP port received, served or not
    uint64_t bytesSent;           // what the send buffer and the file copies sent to clients
    uint32_t uploads;             // uploaded files received whole and handed to their program
    uint32_t mails[COUNTED_MAIL_RESULTS];   // mails sent (or given up), by their result
    uint64_t startedMs;           // the monotonic clock when start-up had finished
};
extern ServerCounterRecord ServerCounters;

void CountRequest(uint16_t method, uint16_t transport);
void CountDatagram();
void CountBytesSent(uint32_t bytes);
void CountUpload();
void CountMail(int16_t result);
// The server's time up counts from now (the end of start-up).
void CountersStart();
// Whole seconds since CountersStart, on a clock that neither restarts at midnight nor moves when
// the date or time is set.
uint64_t SecondsUp();
// Every counter zero and the time up counting from now (tests).
void ServerCountersReset();
