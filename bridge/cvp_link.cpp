// CVP requests and the watch channel over host sockets.
#include "bridge/cvp_link.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <unistd.h>

#include "net/ascii_text.h"

namespace {

const char SUBSCRIBED[] =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nCache-control: no-cache\r\n"
    "Transfer-coding: chunked\r\nConnection: Keep-alive\r\n\r\n";
const char CHANGE_TAG[] = "CVPCHANGE\r\n";
constexpr size_t CHANGE_TAG_LEN = sizeof CHANGE_TAG - 1;
// Idle time after which the host probes a silent channel, so a server that vanished without a
// close (a pulled cable, a crashed machine) is noticed within about a minute.
constexpr int KEEPALIVE_IDLE_S = 30, KEEPALIVE_INTERVAL_S = 10, KEEPALIVE_COUNT = 3;

using Clock = std::chrono::steady_clock;

int MsLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

bool WaitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p = {fd, events, 0};
        int n = poll(&p, 1, MsLeft(deadline));
        if (n > 0) return true;
        if (n == 0 || errno != EINTR) return false;
    }
}

// A connected TCP socket that does not block, or -1 when the server could not be reached in time.
int Connect(const sockaddr_in& server, Clock::time_point deadline) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) == 0) return fd;
    int err = 0;
    socklen_t len = sizeof err;
    if (errno == EINPROGRESS && WaitFor(fd, POLLOUT, deadline) &&
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
        return fd;
    close(fd);
    return -1;
}

bool SendAll(int fd, const std::string& data, Clock::time_point deadline) {
    size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            if (!WaitFor(fd, POLLOUT, deadline)) return false;
        } else {
            return false;
        }
    }
    return true;
}

// Everything until the peer closes; false on a failure or the deadline.
bool ReadToClose(int fd, std::string* out, Clock::time_point deadline) {
    char buf[4096];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            out->append(buf, static_cast<size_t>(n));
        } else if (n == 0) {
            return true;
        } else if (errno == EINTR) {
            continue;
        } else if (errno != EAGAIN || !WaitFor(fd, POLLIN, deadline)) {
            return false;
        }
    }
}

// The changes of one chunk's blocks (see TakeChunks); false when they are no blocks.
bool ReadBlocks(const std::string& blocks, std::vector<CvpChange>* changes) {
    if (blocks.empty()) return true;   // a message whose changes were all deleted meanwhile
    if (blocks.compare(0, CHANGE_TAG_LEN, CHANGE_TAG) != 0 || blocks.compare(blocks.size() - 2, 2, "\r\n") != 0)
        return false;
    size_t firstNameEnd = blocks.find("\r\n", CHANGE_TAG_LEN);
    if (firstNameEnd == std::string::npos || firstNameEnd + 4 > blocks.size()) return false;
    // Where a block may begin: after the first tag, and after each tag that follows a line end
    // from the first value on (one that follows the first name's own line end is part of the first
    // value). A block needs a name line and a value line, so a tag without room for both begins
    // none. Each block's value reads up to the next place after its name line, or to the end.
    const std::string boundary = std::string("\r\n") + CHANGE_TAG;
    std::vector<size_t> starts = {CHANGE_TAG_LEN}, nameEnds = {firstNameEnd};
    for (size_t p = blocks.find(boundary, firstNameEnd + 2); p != std::string::npos; p = blocks.find(boundary, p + 2)) {
        size_t start = p + boundary.size();
        size_t nameEnd = blocks.find("\r\n", start);
        if (nameEnd == std::string::npos || nameEnd + 4 > blocks.size()) continue;
        starts.push_back(start);
        nameEnds.push_back(nameEnd);
    }
    bool sure = starts.size() == 1;
    std::set<std::string> seen;
    for (size_t i = 0; i < starts.size(); i++) {
        size_t start = starts[i], nameEnd = nameEnds[i];
        size_t next = i + 1;
        while (next < starts.size() && starts[next] - boundary.size() < nameEnd + 2) next++;
        size_t valueEnd = next < starts.size() ? starts[next] - boundary.size() : blocks.size() - 2;
        CvpChange c = {blocks.substr(start, nameEnd - start), blocks.substr(nameEnd + 2, valueEnd - (nameEnd + 2)),
                       !sure};
        c.confirm = c.confirm || c.value.size() >= CVP_CHANGE_VALUE_MAX || c.value.find('%') != std::string::npos;
        if (seen.insert(c.name).second) changes->push_back(std::move(c));
    }
    return true;
}

// Sends `data` on a new connection and reads the reply until the server closes; false when the
// server could not be reached or the reply did not end in time.
bool Exchange(const sockaddr_in& server, const std::string& data, std::string* reply) {
    auto deadline = Clock::now() + std::chrono::milliseconds(CVP_REQUEST_TIMEOUT_MS);
    int fd = Connect(server, deadline);
    if (fd < 0) return false;
    bool whole = SendAll(fd, data, deadline) && ReadToClose(fd, reply, deadline);
    close(fd);
    return whole;
}

// A datagram socket bound to the link's local address and connected to the server, so that it
// receives the server's datagrams only; -1 when it could not be made.
int DatagramSocket(const CvpDatagramLink& link) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_addr = link.local;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        connect(fd, reinterpret_cast<const sockaddr*>(&link.server), sizeof link.server) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

bool ResolveServer(const std::string& host, int port, sockaddr_in* addr) {
    *addr = sockaddr_in{};
    addr->sin_family = AF_INET;
    addr->sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &addr->sin_addr) == 1) return true;
    addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
    addr->sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return true;
}

CvpResult CvpRequest(const sockaddr_in& server, const std::string& line) {
    std::string reply;
    if (!Exchange(server, line + "\r\n\r\n", &reply)) return {CVP_NO_REPLY, false, ""};
    return ParseCvpReply(reply, false);
}

CvpResult ParseCvpReply(const std::string& reply, bool datagram) {
    CvpResult r = {CVP_NO_REPLY, false, ""};
    size_t body;
    if (datagram) {
        if (reply.compare(0, 2, "\r\n") != 0) return r;
        body = 2;
    } else {
        body = reply.find("\r\n\r\n");
        if (reply.compare(0, 5, "HTTP/") != 0 || body == std::string::npos) return r;
        body += 4;
    }
    size_t codeEnd = reply.find("\r\n", body);
    if (codeEnd == std::string::npos || codeEnd == body) return r;
    std::string code = reply.substr(body, codeEnd - body);
    char* end = nullptr;
    long value = std::strtol(code.c_str(), &end, 10);
    if (*end != '\0' || value < -32768 || value > 32767) return r;
    r.code = static_cast<int>(value);
    size_t valueStart = codeEnd + 2;
    if (reply.compare(valueStart, 4, "val=") == 0 && reply.size() >= valueStart + 4 + 4 &&
        reply.compare(reply.size() - 4, 4, "\r\n\r\n") == 0) {
        r.hasValue = true;
        r.value = reply.substr(valueStart + 4, reply.size() - 4 - (valueStart + 4));
    }
    return r;
}

int CvpDatagramPort(const sockaddr_in& server) {
    std::string reply;
    if (!Exchange(server, "GET /__CVPCFG.HTM HTTP/1.0\r\n\r\n", &reply) ||
        reply.compare(0, 12, "HTTP/1.0 200") != 0)
        return 0;
    const char KEY[] = "\ncvp_port_udp ";
    size_t at = reply.find(KEY);
    if (at == std::string::npos) return 0;
    uint32_t port = AsciiLeadingNumber(reply.c_str() + at + sizeof KEY - 1, 65536);
    return port < 65536 ? static_cast<int>(port) : 0;
}

bool OpenDatagramLink(const sockaddr_in& server, int port, in_addr local, CvpDatagramLink* link) {
    CloseDatagramLink(link);
    link->server = server;
    link->server.sin_port = htons(static_cast<uint16_t>(port));
    link->local = local;
    link->fd = DatagramSocket(*link);
    link->port = link->fd >= 0 ? port : 0;
    return link->fd >= 0;
}

CvpResult CvpDatagramRequest(CvpDatagramLink* link, const std::string& line) {
    const std::string datagram = line + "\r\n\r\n";
    char buf[4096];
    for (int waitMs : CVP_DATAGRAM_WAITS_MS) {
        if (link->port == 0) break;
        if (link->fd < 0) link->fd = DatagramSocket(*link);
        if (link->fd < 0) break;
        // Whatever still waits on the socket answers no request of this one.
        while (recv(link->fd, buf, sizeof buf, 0) >= 0) {
        }
        if (send(link->fd, datagram.data(), datagram.size(), 0) < 0 && errno != ECONNREFUSED) break;
        auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
        while (WaitFor(link->fd, POLLIN, deadline)) {
            ssize_t n = recv(link->fd, buf, sizeof buf, 0);
            if (n >= 0) return ParseCvpReply(std::string(buf, static_cast<size_t>(n)), true);
            // Refused: nothing listens on the server's datagram port (it is gone or restarting).
            if (errno == ECONNREFUSED) return {CVP_NO_REPLY, false, ""};
            if (errno != EINTR && errno != EAGAIN) break;
        }
        close(link->fd);
        link->fd = -1;
    }
    return {CVP_NO_REPLY, false, ""};
}

void CloseDatagramLink(CvpDatagramLink* link) {
    if (link->fd >= 0) close(link->fd);
    link->fd = -1;
    link->port = 0;
}

bool EncodeSetValue(const std::string& raw, std::string* encoded) {
    static const char HEX[] = "0123456789ABCDEF";
    encoded->clear();
    for (size_t i = 0; i < raw.size(); i++) {
        unsigned char c = static_cast<unsigned char>(raw[i]);
        if (c == 0) return false;
        // "ZZCVPOP" anywhere in a request makes the server read it as the GET form.
        bool getForm = c == 'Z' && raw.compare(i + 1, 6, "ZCVPOP") == 0;
        if (c < 0x20 || c == 0x7F || c == '%' || c == '&' || c == '"' || getForm) {
            encoded->push_back('%');
            encoded->push_back(HEX[c >> 4]);
            encoded->push_back(HEX[c & 15]);
        } else {
            encoded->push_back(static_cast<char>(c));
        }
    }
    return encoded->size() <= CVP_VALUE_MAX;
}

std::string DecodeGetValue(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] != '%') {
            out.push_back(text[i]);
        } else if (i + 1 < text.size() && text[i + 1] == '%') {
            out.push_back('%');
            i++;
        } else if (i + 2 < text.size() && AsciiHexDigit(text[i + 1]) >= 0 && AsciiHexDigit(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(AsciiHexDigit(text[i + 1]) * 16 + AsciiHexDigit(text[i + 2])));
            i += 2;
        } else {
            out.push_back('%');
        }
    }
    return out;
}

int OpenChannel(const sockaddr_in& server, CvpChannel* ch) {
    CloseChannel(ch);
    auto deadline = Clock::now() + std::chrono::milliseconds(CVP_REQUEST_TIMEOUT_MS);
    int fd = Connect(server, deadline);
    if (fd < 0) return CVP_NO_REPLY;
    std::string head;
    const size_t headLen = sizeof SUBSCRIBED - 1;
    bool sent = SendAll(fd, "SUBCH ch=1 HTTP/1.0\r\n\r\n", deadline);
    // The header is read whole; change chunks may follow it in the same read.
    while (sent && head.size() < headLen && head.compare(0, head.size(), SUBSCRIBED, head.size()) == 0) {
        char buf[512];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            head.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || (errno != EINTR && (errno != EAGAIN || !WaitFor(fd, POLLIN, deadline)))) {
            break;
        }
    }
    if (head.size() < headLen || head.compare(0, headLen, SUBSCRIBED) != 0) {
        // A refusal is an ordinary CVP reply, after which the server closes.
        std::string rest;
        if (head.compare(0, 5, "HTTP/") == 0) ReadToClose(fd, &rest, deadline);
        close(fd);
        CvpResult r = ParseCvpReply(head + rest, false);
        return r.code == CVP_NO_CHANNEL_ROOM ? CVP_NO_CHANNEL_ROOM : CVP_NO_REPLY;
    }
    int one = 1, idle = KEEPALIVE_IDLE_S, interval = KEEPALIVE_INTERVAL_S, count = KEEPALIVE_COUNT;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    sockaddr_in local = {};
    socklen_t len = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    ch->fd = fd;
    ch->localPort = ntohs(local.sin_port);
    ch->localAddr = local.sin_addr;
    ch->input = head.substr(headLen);
    return CVP_OK;
}

bool ReadChannel(CvpChannel* ch, std::vector<CvpChange>* changes) {
    if (ch->fd < 0) return false;
    char buf[8192];
    for (;;) {
        ssize_t n = recv(ch->fd, buf, sizeof buf, 0);
        if (n > 0) ch->input.append(buf, static_cast<size_t>(n));
        if (n < 0 && errno == EINTR) continue;
        // A read that did not fill the buffer took all there was: a close or more bytes after it
        // make the socket readable again, and the next read sees them, so a change costs one read.
        if (n > 0 && static_cast<size_t>(n) == sizeof buf) continue;
        bool open = n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
        // The chunks that arrived before a close are delivered all the same.
        bool readable = TakeChunks(&ch->input, changes);
        return open && readable;
    }
}

void CloseChannel(CvpChannel* ch) {
    if (ch->fd >= 0) close(ch->fd);
    ch->fd = -1;
    ch->localPort = 0;
    ch->input.clear();
}

bool TakeChunks(std::string* input, std::vector<CvpChange>* changes) {
    size_t pos = 0;
    bool readable = true;
    // A chunk: four upper-case hexadecimal digits of the blocks' size, CR LF, the blocks, CR LF.
    while (input->size() - pos >= 6) {
        int size = 0;
        for (int i = 0; i < 4; i++) {
            int digit = AsciiHexDigit((*input)[pos + i]);
            if (digit < 0) readable = false;
            size = size * 16 + digit;
        }
        if (!readable || input->compare(pos + 4, 2, "\r\n") != 0) {
            readable = false;
            break;
        }
        size_t total = 6 + static_cast<size_t>(size) + 2;
        if (input->size() - pos < total) break;
        if (input->compare(pos + total - 2, 2, "\r\n") != 0 ||
            !ReadBlocks(input->substr(pos + 6, static_cast<size_t>(size)), changes)) {
            readable = false;
            break;
        }
        pos += total;
    }
    input->erase(0, pos);
    return readable;
}
