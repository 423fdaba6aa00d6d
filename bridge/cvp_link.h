// The bridge's CVP side: one stream watch channel (SUBCH) that carries the change messages, a
// datagram socket for the requests that go with it (CVPWATCH, CVPLIST, CVPGET), sent from the
// channel's own address so that the server reads them as the channel's client's, and CVPSET on
// connections of their own, as the server serves one request per connection. A server without a
// datagram port gets every request on a connection of its own.
#pragma once
#include <netinet/in.h>
#include <string>
#include <vector>

// The result codes as the server sends them, and CVP_NO_REPLY, which the bridge gives when no whole
// reply was read (no connection, a time-out, a reply cut short).
#include "protocol/protocol.h"

// The longest name the server creates; a longer one can never be watched or set.
constexpr size_t CVP_NAME_MAX = 32;
// The server cuts a request's parameter after this many characters, before it decodes it.
constexpr size_t CVP_VALUE_MAX = 128;
// A change message carries at most this many characters of a value; a longer one is read again.
constexpr size_t CVP_CHANGE_VALUE_MAX = 126;
// Every request, from connect to the server's close, ends within this time.
constexpr int CVP_REQUEST_TIMEOUT_MS = 5000;
// A datagram request is sent again, from a new socket, after each of these waits for its reply
// (a datagram or its reply may be lost, and a server busy with a slow page answers late); the
// waits add up to less than a request's time-out.
constexpr int CVP_DATAGRAM_WAITS_MS[] = {250, 500, 1000, 2000};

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
// The result of a reply as a whole: over TCP the HTTP header, then the body; as a datagram CR LF,
// then the body. The body is the code line, an optional "val=" line and an empty line; the value
// is what lies between "val=" and the reply's last two line ends, so a value that holds CR LF
// itself is read whole. CVP_NO_REPLY for anything else.
CvpResult ParseCvpReply(const std::string& reply, bool datagram);

// The datagram port the server's port page (/__CVPCFG.HTM) names; 0 when it names none (the
// server has no datagram port) or the page could not be read.
int CvpDatagramPort(const sockaddr_in& server);

// Requests as datagrams to the server's datagram port, one at a time, from one local address.
struct CvpDatagramLink {
    int port = 0;           // the server's datagram port; 0 while the link is closed
    int fd = -1;            // -1 also between a lost reply and the next request
    sockaddr_in server{};   // the server's datagram address
    in_addr local{};        // the address every datagram is sent from
};

// Opens the link to the server's address at `port`, sending from `local` (the watch channel's own
// address); false when no socket could be bound there.
bool OpenDatagramLink(const sockaddr_in& server, int port, in_addr local, CvpDatagramLink* link);
// One request line (without its line end) and its reply datagram. Each time a reply does not come
// within its wait the socket is replaced, so that a late reply is never taken for the next one's.
CvpResult CvpDatagramRequest(CvpDatagramLink* link, const std::string& line);
void CloseDatagramLink(CvpDatagramLink* link);

// The text of a value inside CVPSET such that the server stores exactly `raw`: every byte that
// its decoding would change ("%", "&", the double quote), that would end or break the request
// line (control bytes) or make it look like the GET form is written as "%" and two upper-case
// hexadecimal digits. False when no request can carry it: a NUL byte, or more than
// CVP_VALUE_MAX characters once encoded.
bool EncodeSetValue(const std::string& raw, std::string* encoded);
// A value as CVPGET sends it (bytes escaped as "%" and two hexadecimal digits) as stored.
std::string DecodeGetValue(const std::string& text);

// One change as the channel delivers it. Where `confirm` is false, `value` is the value as stored
// and the change can be taken as it stands. Where it is true, the message alone does not tell
// the value for sure, and it is to be read from the server: the value was cut at
// CVP_CHANGE_VALUE_MAX characters, or it holds "%" (and may have been written escaped), or the
// message's blocks cannot be told apart (below); `value` is then only the likeliest reading.
struct CvpChange {
    std::string name;
    std::string value;
    bool confirm;
};

struct CvpChannel {
    int fd = -1;
    int localPort = 0;      // the port CVPWATCH names to reach this channel
    in_addr localAddr{};    // the address the server sees the channel come from
    std::string input;      // bytes read and not yet part of a whole chunk
};

// SUBCH on a new connection: CVP_OK with the channel open (its socket no longer blocks),
// CVP_NO_CHANNEL_ROOM when the server refused, CVP_NO_REPLY otherwise.
int OpenChannel(const sockaddr_in& server, CvpChannel* ch);
// Reads what has arrived, without waiting, and appends the changes of every whole chunk. False
// when the channel has ended: closed by the server, failed, or a message that is no change chunk.
// A close that follows bytes in the same call may be seen only at the next call.
bool ReadChannel(CvpChannel* ch, std::vector<CvpChange>* changes);
void CloseChannel(CvpChannel* ch);

// Takes every whole change chunk off the front of `input`; false on bytes that are no chunk.
//
// A chunk's blocks are "CVPCHANGE" CR LF, name CR LF, value CR LF each, and a stored value may
// hold any bytes, CR LF and "CVPCHANGE" among them. So a chunk of one block, whose name is its
// first line and whose value is all that follows, reads for sure; but where the tag follows a line
// end anywhere after the first name, a value can pose as further blocks and the real ones cannot be
// told from those. Such a chunk gives each name that follows the tag there, in order and once,
// with `confirm` set: every real change is among them, and so may be names that never changed.
bool TakeChunks(std::string* input, std::vector<CvpChange>* changes);
