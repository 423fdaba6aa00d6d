// The acknowledgement reader: a CVPACK datagram's lines over a datagram channel with changes
// outstanding.
//
// The input is the whole datagram, request line included. Two channels of the same client
// (ports 40000 and 40001) watch the same names, every watch marked changed; the datagram comes
// from port 40000. The expected outcome is worked out here from the line rules alone: a line
// ends at CR, LF, CR LF, LF CR or NUL; a line still open when the datagram ends is not read;
// lines are cut at 199 characters; a line "CVPWATCH", any character, a name and a space
// acknowledges exactly that name. Only the requesting channel's watches of acknowledged names
// are cleared, and that channel waits for nothing afterwards.
#include <cstdint>
#include <cstring>
#include <set>
#include <string>

#include "fuzz/fuzz_check.h"
#include "net/socket.h"
#include "server/cvp/watch.h"
#include "server/http/request.h"

namespace {

constexpr uint16_t OWN_PORT = 40000;
constexpr uint16_t OTHER_PORT = 40001;
constexpr size_t LINE_ROOM = 199;
// Names that differ by a prefix, by case, by a control byte, and one of the longest.
const char* const NAMES[] = {"A", "AB", "LAMP", "lamp", "X\x01Y", "%41", "NNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNN"};
constexpr int NAME_COUNT = sizeof NAMES / sizeof NAMES[0];

void OpenChannel(int index, uint16_t port, uint32_t addr) {
    WatchConn& c = WatchConnTable[index];
    c.inUse = 1;
    c.peerAddr = addr;
    c.peerPort = SockHtons(port);
    c.ackDeadline = 12345;
    c.retriesLeft = 2;
    c.viaUdp = 1;
    c.socket = -1;
}

void WatchAll(int conn, int firstEntry) {
    for (int i = 0; i < NAME_COUNT; i++) {
        WatchEntry& e = WatchEntryTable[firstEntry + i];
        e.inUse = 1;
        e.changed = 1;
        e.conn = static_cast<uint16_t>(conn);
        strcpy(e.name, NAMES[i]);
    }
}

// The names the datagram acknowledges, by the line rules above.
std::set<std::string> Acknowledged(const uint8_t* data, size_t n) {
    std::set<std::string> names;
    size_t at = 0;
    while (at < n) {
        std::string line;
        bool ended = false;
        while (at < n && !ended) {
            char c = static_cast<char>(data[at++]);
            if (c == '\r' || c == '\n') {
                char partner = c == '\r' ? '\n' : '\r';
                if (at < n && static_cast<char>(data[at]) == partner) at++;
                ended = true;
            } else if (c == '\0') {
                ended = true;
            } else if (line.size() < LINE_ROOM) {
                line += c;
            }
        }
        if (!ended) break;
        if (line.size() < 9 || line.compare(0, 8, "CVPWATCH") != 0) continue;
        size_t space = line.find(' ', 9);
        if (space != std::string::npos) names.insert(line.substr(9, space - 9));
    }
    return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t n = size < IO_BUFFER_SIZE ? size : IO_BUFFER_SIZE;
    uint32_t client = SockHtonl(0x7F000001);
    WatchReset();
    OpenChannel(0, OWN_PORT, client);
    OpenChannel(1, OTHER_PORT, client);
    WatchAll(0, 0);
    WatchAll(1, NAME_COUNT);

    HttpRequest req;
    memcpy(IoBuffer, data, n);
    IoBuffer[n] = '\0';
    StartRequest(&req, RequestSource{-1, 1, client, SockHtons(OWN_PORT)}, static_cast<uint16_t>(n));
    FUZZ_CHECK(HandleCvpAck(&req) == 1);

    std::set<std::string> acked = Acknowledged(data, n);
    for (int i = 0; i < NAME_COUNT; i++) {
        FUZZ_CHECK(WatchEntryTable[i].changed == (acked.count(NAMES[i]) ? 0 : 1));
        FUZZ_CHECK(WatchEntryTable[NAME_COUNT + i].changed == 1);
    }
    FUZZ_CHECK(WatchConnTable[0].ackDeadline == 0 && WatchConnTable[0].retriesLeft == WATCH_RETRIES);
    FUZZ_CHECK(WatchConnTable[1].ackDeadline == 12345 && WatchConnTable[1].retriesLeft == 2);
    FUZZ_CHECK(WatchConnsInUse() == 2 && WatchEntriesInUse() == 2 * NAME_COUNT);
    return 0;
}
