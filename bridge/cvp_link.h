// CVP as a network client of one server: one request per TCP connection, and one stream watch
// channel whose change chunks are read as they arrive.
//
// The server never reads a watch channel after SUBCH and drops a stream subscriber that cannot
// take a change message without waiting, so the channel is only ever read, never written, and the
// bridge reads it whenever it may have bytes. Requests (CVPWATCH, CVPSET, CVPLIST, CVPGET) go on
// connections of their own, as the server serves one request per connection.
#pragma once
#include <netinet/in.h>
#include <string>
#include <vector>

// Result codes as the server sends them, and CVP_NO_REPLY, which the bridge gives when no whole
// reply was read (no connection, a time-out, a reply cut short).
constexpr int CVP_OK = 0;
constexpr int CVP_NO_REPLY = -2;
constexpr int CVP_NOT_FOUND = -5;
constexpr int CVP_NO_ROOM = -6;
constexpr int CVP_TOO_LONG = -7;
constexpr int CVP_BUSY = -16;
constexpr int CVP_BAD_REQUEST = -19;
constexpr int CVP_NO_CHANNEL_ROOM = -21;
constexpr int CVP_NO_WATCH = -22;

// The longest name the server creates; a longer one can never be watched or set.
constexpr size_t CVP_NAME_MAX = 32;
// The server cuts a request's parameter after this many characters, before it decodes it.
constexpr size_t CVP_VALUE_MAX = 128;
// A change message carries at most this many characters of a value; a longer one is read again.
constexpr size_t CVP_CHANGE_VALUE_MAX = 126;
// Every request, from connect to the server's close, ends within this time.
constexpr int CVP_REQUEST_TIMEOUT_MS = 5000;

// The server's IPv4 address and port from a dotted address or a host name; false when neither.
bool ResolveServer(const std::string& host, int port, sockaddr_in* addr);

// The result code of a request and, when the reply has a "val=" line, its text as sent.
struct CvpResult {
    int code;
    bool hasValue;
    std::string value;
};

// Sends one request line (without its line end) and reads the reply until the server closes.
CvpResult CvpRequest(const sockaddr_in& server, const std::string& line);

// The text of a value inside CVPSET such that the server stores exactly `raw`: every byte that
// its decoding would change ("%", "&", the double quote), that would end or break the request
// line (control bytes) or make it look like the GET form is written as "%" and two upper-case
// hexadecimal digits. False when no request can carry it: a NUL byte, or more than
// CVP_VALUE_MAX characters once encoded.
bool EncodeSetValue(const std::string& raw, std::string* encoded);
// A value as CVPGET sends it (bytes escaped as "%" and two hexadecimal digits) as stored.
std::string DecodeGetValue(const std::string& text);

// One change as the channel delivers it: the value as stored, cut to CVP_CHANGE_VALUE_MAX.
struct CvpChange {
    std::string name;
    std::string value;
};

struct CvpChannel {
    int fd = -1;
    int localPort = 0;      // the port CVPWATCH names to reach this channel
    std::string input;      // bytes read and not yet part of a whole chunk
};

// SUBCH on a new connection: CVP_OK with the channel open (its socket no longer blocks),
// CVP_NO_CHANNEL_ROOM when the server refused, CVP_NO_REPLY otherwise.
int OpenChannel(const sockaddr_in& server, CvpChannel* ch);
// Reads what has arrived, without waiting, and appends the changes of every whole chunk. False
// when the channel has ended: closed by the server, failed, or a message that is no change chunk.
bool ReadChannel(CvpChannel* ch, std::vector<CvpChange>* changes);
void CloseChannel(CvpChannel* ch);

// Takes every whole change chunk off the front of `input`; false on bytes that are no chunk.
bool TakeChunks(std::string* input, std::vector<CvpChange>* changes);
