// Variable calls carried out on another system by CVP datagrams.
#include "server/resident/remote_vars.h"

#include <cstring>

#include "net/ascii_text.h"
#include "net/socket.h"
#include "platform/local/server_end_transport.h"
#include "server/vars/var_store.h"
#include "server/cvp/watch.h"

namespace {

constexpr int REQUEST_MAX = 512;   // "CVPSET var=" a name and a value, each byte written as three
constexpr int REPLY_MAX = 512;

// The one call under way: the caller fills it and waits for `done`; the pass does the rest.
struct RemoteCallRecord {
    sockaddr_in to;
    int16_t socket;
    uint16_t sends;          // datagrams sent so far
    uint32_t sentAt;         // the clock when the last one went
    char request[REQUEST_MAX];
    int16_t requestLength;
    char reply[REPLY_MAX + 1];
    int16_t result;
    volatile uint16_t busy;   // a caller waits
    volatile uint16_t done;   // its result is in
};

RemoteCallRecord Call;
bool Held;

// Writes `text` for a request's parameter: "%", "&", the double quote, and control and high bytes
// as "%" and two hex digits, which the other system's request reader turns back into the byte.
// False when it does not fit.
bool AppendEncoded(char* out, int* n, const char* text) {
    static const char HEX[] = "0123456789ABCDEF";
    for (const unsigned char* s = reinterpret_cast<const unsigned char*>(text); *s != '\0'; s++) {
        bool plain = *s > 0x20 && *s < 0x7F && *s != '%' && *s != '&' && *s != '"';
        if (*n + 3 >= REQUEST_MAX) return false;
        if (plain) {
            out[(*n)++] = static_cast<char>(*s);
        } else {
            out[(*n)++] = '%';
            out[(*n)++] = HEX[*s >> 4];
            out[(*n)++] = HEX[*s & 15];
        }
    }
    return true;
}

bool AppendText(char* out, int* n, const char* text) {
    size_t length = strlen(text);
    if (*n + static_cast<int>(length) >= REQUEST_MAX) return false;
    memcpy(out + *n, text, length);
    *n += static_cast<int>(length);
    return true;
}

// The address and port a host text names: "ADDRESS" or "ADDRESS:PORT", the address dotted or a
// host name.
bool HostAddress(const char* host, sockaddr_in* to) {
    char name[REMOTE_HOST_MAX];
    size_t length = strlen(host);
    if (length == 0 || length >= sizeof name) return false;
    memcpy(name, host, length + 1);
    uint16_t port = REMOTE_DEFAULT_PORT;
    if (char* colon = strrchr(name, ':')) {
        *colon = '\0';
        const char* digits = colon + 1;
        if (*digits == '\0' || strspn(digits, "0123456789") != strlen(digits) || strlen(digits) > 5) return false;
        uint32_t n = AsciiLeadingNumber(digits, 65536);
        if (n == 0 || n > 65535) return false;
        port = static_cast<uint16_t>(n);
    }
    hostent* found = name[0] != '\0' ? gethostbyname(name) : nullptr;
    if (found == nullptr) return false;
    *to = sockaddr_in{};
    to->sin_family = static_cast<uint16_t>(AF_INET_FAMILY);
    to->sin_port = SockHtons(port);
    memcpy(&to->sin_addr, found->h_addr_list[0], sizeof to->sin_addr);
    return true;
}

// A reply datagram: CR LF, the result code, then for a read "val=" and the value as a CVPGET
// reply writes it. False when the datagram is no such reply.
bool ReplyCode(const char* reply, int16_t* code) {
    const char* p = reply;
    while (*p == '\r' || *p == '\n') p++;
    bool negative = *p == '-';
    if (negative) p++;
    if (*p < '0' || *p > '9') return false;
    int32_t n = static_cast<int32_t>(AsciiLeadingNumber(p, 32767));
    *code = static_cast<int16_t>(negative ? -n : n);
    return true;
}

// The value of a read's reply, decoded, into value[size]: false when it does not fit. A reply
// without a value gives an empty one.
bool ReplyValue(const char* reply, char* value, size_t size) {
    size_t n = 0;
    const char* line = strstr(reply, "\r\nval=");
    for (const char* s = line != nullptr ? line + 6 : ""; *s != '\0' && *s != '\r'; s++) {
        char c = *s;
        if (s[0] == '%' && s[1] == '%') {
            s++;
        } else if (s[0] == '%' && AsciiHexDigit(s[1]) >= 0 && AsciiHexDigit(s[2]) >= 0) {
            c = static_cast<char>(AsciiHexDigit(s[1]) * 16 + AsciiHexDigit(s[2]));
            s += 2;
        }
        if (n + 1 >= size) return false;
        value[n++] = c;
    }
    if (size == 0) return false;
    value[n] = '\0';
    return true;
}

void Finish(int16_t result) {
    Call.result = result;
    Call.done = 1;
}

bool PassedSinceSend(uint32_t now) { return static_cast<int32_t>(now - Call.sentAt) >= static_cast<int32_t>(REMOTE_REPLY_WAIT_MS); }

}  // namespace

int16_t RemoteVariableCall(const char* host, const char* name, const char* value, char* buffer, uint16_t size) {
    // One call at a time: the local programs' calls are served in turn, so this is a nested one.
    if (Call.busy || Held) return CVP_REMOTE_HOST;
    sockaddr_in to;
    if (!HostAddress(host, &to)) return CVP_REMOTE_HOST;
    // The request line, as any CVP client sends it.
    int n = 0;
    bool fits = AppendText(Call.request, &n, value != nullptr ? "CVPSET var=" : "CVPGET var=") &&
                AppendEncoded(Call.request, &n, name) &&
                (value == nullptr || (AppendText(Call.request, &n, "&val=") && AppendEncoded(Call.request, &n, value))) &&
                AppendText(Call.request, &n, " HTTP/1.0\r\n\r\n");
    if (!fits) return CVP_TOO_LONG;
    // A socket of its own on a fresh port: a late reply to an earlier call finds it gone.
    int16_t s = socket(AF_INET_FAMILY, SOCK_DGRAM_TYPE, 0);
    if (s < 0) return CVP_REMOTE_HOST;
    sockaddr_in local = {};
    local.sin_family = static_cast<uint16_t>(AF_INET_FAMILY);
    uint8_t on = 1;
    if (bind(s, &local, sizeof local) < 0 || ioctlsocket(s, FIONBIO, &on) < 0) {
        closesocket(s);
        return CVP_REMOTE_HOST;
    }
    Call.to = to;
    Call.socket = s;
    Call.sends = 0;
    Call.requestLength = static_cast<int16_t>(n);
    Call.done = 0;
    Call.busy = 1;
    WaitWithInterruptsEnabled(&Call.done);
    closesocket(s);
    Call.socket = -1;
    int16_t result = Call.result;
    if (value == nullptr && result == CVP_OK) {
        // As a local read: a value that does not fit the buffer leaves it as it was.
        char got[REPLY_MAX];
        size_t length = ReplyValue(Call.reply, got, sizeof got) ? strlen(got) : REPLY_MAX;
        if (length < size) memcpy(buffer, got, length + 1);
        else result = CVP_TOO_LONG;
    }
    Call.busy = 0;
    return result;
}

void RemoteCallsHold(bool held) { Held = held; }

void RemoteCallPass() {
    if (!Call.busy || Call.done) return;
    uint32_t now = WatchClockMs();
    // The reply: only a datagram from the system asked counts.
    sockaddr_in from;
    int16_t len = sizeof from;
    int16_t got = recvfrom(Call.socket, Call.reply, REPLY_MAX, 0, &from, &len);
    if (got > 0 && from.sin_addr == Call.to.sin_addr && from.sin_port == Call.to.sin_port) {
        Call.reply[got] = '\0';
        int16_t code;
        if (ReplyCode(Call.reply, &code)) {
            Finish(code);   // a read's value is taken by the caller
            return;
        }
    }
    // The first datagram, one repeat, then no answer.
    if (Call.sends > 0 && !PassedSinceSend(now)) return;
    if (Call.sends == REMOTE_SENDS) {
        Finish(CVP_REMOTE_HOST);
        return;
    }
    Call.sends++;
    Call.sentAt = now;
    if (sendto(Call.socket, Call.request, Call.requestLength, 0, &Call.to, sizeof Call.to) < 0) Finish(CVP_REMOTE_HOST);
}
