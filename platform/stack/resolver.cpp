// Name resolution: dotted text directly; otherwise DNS queries to the configured name servers,
// trying the name as given and then with each suffix of the domain list, each query waiting up to
// the name lookup time-out (or the socket delay); with no name servers, the host's resolver.
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/irq/halt.h"
#include "platform/stack/stack_internal.h"
#include "platform/stack/stack_start.h"

namespace {

constexpr int DNS_MESSAGE = 512;    // a DNS message over UDP
constexpr int DNS_NAME = 256;       // a name with its suffix
uint16_t g_dnsPort = 53;
uint16_t g_queryId = 0x4F5A;

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// A standard query for the A record of `name`: its length, 0 when the name cannot be encoded.
int BuildQuery(const char* name, uint16_t id, uint8_t* out) {
    static const uint8_t header[10] = {0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};   // recursion desired, one question
    out[0] = static_cast<uint8_t>(id >> 8);
    out[1] = static_cast<uint8_t>(id);
    memcpy(out + 2, header, sizeof header);
    int at = 12;
    const char* label = name;
    while (*label) {
        const char* dot = strchr(label, '.');
        int length = dot ? static_cast<int>(dot - label) : static_cast<int>(strlen(label));
        if (length == 0 || length > 63 || at + length + 1 + 5 > DNS_MESSAGE) return 0;
        out[at++] = static_cast<uint8_t>(length);
        memcpy(out + at, label, static_cast<size_t>(length));
        at += length;
        label += length;
        if (*label == '.') ++label;
    }
    if (at == 12) return 0;
    static const uint8_t tail[5] = {0, 0, 1, 0, 1};   // end of name, type A, class IN
    memcpy(out + at, tail, sizeof tail);
    return at + 5;
}

// Past a (possibly compressed) name at `at`; -1 when it runs off the message.
int SkipName(const uint8_t* m, int n, int at) {
    while (at < n) {
        uint8_t length = m[at];
        if (length == 0) return at + 1;
        if ((length & 0xC0) == 0xC0) return at + 2 <= n ? at + 2 : -1;
        at += 1 + length;
    }
    return -1;
}

// The answer to query `id`: 1 with *addr, 0 when the server has no address for the name, -1 when
// this is not the answer.
int ParseAnswer(const uint8_t* m, int n, uint16_t id, uint32_t* addr) {
    if (n < 12 || Get16(m) != id || !(m[2] & 0x80)) return -1;
    if ((m[3] & 0x0F) != 0) return 0;
    int questions = Get16(m + 4), answers = Get16(m + 6);
    int at = 12;
    for (int i = 0; i < questions && at >= 0; ++i) {
        at = SkipName(m, n, at);
        if (at >= 0) at += 4;
    }
    for (int i = 0; i < answers && at >= 0 && at <= n; ++i) {
        at = SkipName(m, n, at);
        if (at < 0 || at + 10 > n) return 0;
        uint16_t type = Get16(m + at), klass = Get16(m + at + 2), length = Get16(m + at + 8);
        at += 10;
        if (at + length > n) return 0;
        if (type == 1 && klass == 1 && length == 4) {
            memcpy(addr, m + at, 4);
            return 1;
        }
        at += length;
    }
    return 0;
}

// Asks every name server about one name: the address, or 0.
uint32_t Query(const char* name) {
    uint8_t message[DNS_MESSAGE];
    uint16_t id = ++g_queryId;
    int length = BuildQuery(name, id, message);
    if (length == 0) return 0;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    const NetworkSettings& n = StackSettings;
    for (int i = 0; i < n.nameServerCount; ++i) {
        sockaddr_in to = HostAddress(n.nameServers[i], g_dnsPort);
        sendto(fd, message, static_cast<size_t>(length), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    StackTimer limit = StackTimeoutIn(n.domainTimeout ? n.domainTimeout : n.sockDelay);
    uint32_t addr = 0;
    int refusals = 0;
    while (addr == 0 && refusals < n.nameServerCount) {
        uint8_t reply[DNS_MESSAGE];
        ssize_t got = recv(fd, reply, sizeof reply, MSG_DONTWAIT);
        if (got < 0) {
            if (StackTimedOut(&limit)) break;
            CpuHaltOn(fd, false);
            continue;
        }
        int result = ParseAnswer(reply, static_cast<int>(got), id, &addr);
        if (result == 0) ++refusals;
    }
    close(fd);
    return addr;
}

uint32_t HostResolver(const char* name) {
    addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) != 0 || !found) return 0;
    uint32_t addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(found);
    return addr;
}

}  // namespace

uint32_t StackResolve(const char* name) {
    if (uint32_t addr = StackDottedToAddress(name)) return addr;
    if (!name[0]) return 0;
    if (StackSettings.nameServerCount == 0) return HostResolver(name);
    if (uint32_t addr = Query(name)) return addr;
    // Then with each suffix of the domain list ("a.com,b.org" or separated by spaces).
    const char* suffix = StackSettings.domainsList;
    while (*suffix) {
        while (*suffix == ',' || *suffix == ' ') ++suffix;
        size_t length = strcspn(suffix, ", ");
        if (length == 0) break;
        char full[DNS_NAME];
        size_t nameLength = strlen(name);
        if (nameLength + 1 + length < sizeof full) {
            memcpy(full, name, nameLength);
            full[nameLength] = '.';
            memcpy(full + nameLength + 1, suffix, length);
            full[nameLength + 1 + length] = '\0';
            if (uint32_t addr = Query(full)) return addr;
        }
        suffix += length;
    }
    return 0;
}

void StackSetDnsPortForTest(uint16_t port) { g_dnsPort = port ? port : 53; }
