// The metrics page, built as it goes out.
#include "server/metrics/metrics_page.h"

#include <cstdint>
#include <cstring>

#include "platform/local/server_end_transport.h"
#include "protocol/protocol.h"
#include "server/core/server_counters.h"
#include "server/core/settings.h"
#include "server/cvp/watch.h"
#include "server/http/access_control.h"
#include "server/http/cgi_registry.h"
#include "server/http/request_path.h"
#include "server/http/responses.h"
#include "server/vars/var_store.h"

namespace {

// The page's bytes gathered in the request's buffer, which goes out each time it is full.
struct MetricsOut {
    HttpRequest* req;
    size_t length;   // bytes gathered and not yet sent
    bool failed;     // a send was refused: the client has gone, and nothing more goes out
};

void Flush(MetricsOut* out) {
    size_t n = out->length;
    out->length = 0;
    if (out->failed || n == 0) return;
    out->req->cursor = out->req->buffer;
    out->req->length = static_cast<uint16_t>(n);
    out->failed = !SendBuffer(out->req);
}

void PutBytes(MetricsOut* out, const char* text, size_t n) {
    while (n > 0) {
        if (out->length == static_cast<size_t>(IO_BUFFER_SIZE)) Flush(out);
        if (out->failed) return;
        size_t room = static_cast<size_t>(IO_BUFFER_SIZE) - out->length;
        size_t take = n < room ? n : room;
        memcpy(out->req->buffer + out->length, text, take);
        out->length += take;
        text += take;
        n -= take;
    }
}

void Put(MetricsOut* out, const char* text) { PutBytes(out, text, strlen(text)); }

// A family's two comment lines.
void PutFamily(MetricsOut* out, const char* name, const char* type, const char* help) {
    Put(out, "# HELP ");
    Put(out, name);
    Put(out, " ");
    Put(out, help);
    Put(out, "\n# TYPE ");
    Put(out, name);
    Put(out, " ");
    Put(out, type);
    Put(out, "\n");
}

// One label of a sample, whose value is written as it is (fixed texts, or escaped already).
struct Label {
    const char* name;
    const char* value;
};

// A sample line with up to two labels (a label without a name is none) and its value's text.
void PutSampleText(MetricsOut* out, const char* name, Label first, Label second, const char* value) {
    Put(out, name);
    const Label labels[] = {first, second};
    const char* between = "{";
    for (const Label& label : labels) {
        if (label.name == nullptr) break;
        Put(out, between);
        Put(out, label.name);
        Put(out, "=\"");
        Put(out, label.value);
        Put(out, "\"");
        between = ",";
    }
    if (first.name != nullptr) Put(out, "}");
    Put(out, " ");
    Put(out, value);
    Put(out, "\n");
}

void PutSample(MetricsOut* out, const char* name, Label first, Label second, uint64_t value) {
    char digits[21];
    size_t at = sizeof digits - 1;
    digits[at] = '\0';
    do {
        digits[--at] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    PutSampleText(out, name, first, second, digits + at);
}

const Label NO_LABEL = {nullptr, nullptr};

// A family of one sample without labels.
void PutSingle(MetricsOut* out, const char* name, const char* type, const char* help, uint64_t value) {
    PutFamily(out, name, type, help);
    PutSample(out, name, NO_LABEL, NO_LABEL, value);
}

// The methods the page names, in the order it lists them; requests of any other code are OTHER.
struct MethodName {
    uint16_t code;
    const char* name;
};
const MethodName METHOD_NAMES[] = {
    {METHOD_GET, "GET"},             {METHOD_HEAD, "HEAD"},         {METHOD_POST, "POST"},
    {METHOD_CVPCREATE, "CVPCREATE"}, {METHOD_CVPDELETE, "CVPDELETE"}, {METHOD_CVPPING, "CVPPING"},
    {METHOD_CVPGET, "CVPGET"},       {METHOD_CVPSET, "CVPSET"},     {METHOD_CVPLIST, "CVPLIST"},
    {METHOD_CVPWATCH, "CVPWATCH"},   {METHOD_CVPACK, "CVPACK"},     {METHOD_CVPEND, "CVPEND"},
    {METHOD_SUBCH, "SUBCH"},
};
static_assert(METHOD_SUBCH < COUNTED_METHODS, "every method has its counters");

bool IsCvpMethod(uint16_t code) { return code >= METHOD_CVPCREATE; }

const char* const TRANSPORT_NAMES[COUNTED_TRANSPORTS] = {"tcp", "door", "udp"};
static_assert(VIA_CONNECTION == 0 && VIA_DOOR == 1 && VIA_DATAGRAM == 2, "the transports' names follow their numbers");

uint64_t RequestsOf(uint16_t code) {
    uint64_t n = 0;
    for (int t = 0; t < COUNTED_TRANSPORTS; t++) n += ServerCounters.requests[code][t];
    return n;
}

bool MethodNamed(uint16_t code) {
    for (const MethodName& m : METHOD_NAMES)
        if (m.code == code) return true;
    return false;
}

void PutRequests(MetricsOut* out) {
    const char* name = "ozni_requests_total";
    PutFamily(out, name, "counter", "Requests served, by method (OTHER: a method not understood).");
    uint64_t other = 0;
    for (uint16_t code = 0; code < COUNTED_METHODS; code++)
        if (!MethodNamed(code)) other += RequestsOf(code);
    for (const MethodName& m : METHOD_NAMES) PutSample(out, name, {"method", m.name}, NO_LABEL, RequestsOf(m.code));
    PutSample(out, name, {"method", "OTHER"}, NO_LABEL, other);
}

void PutCvpRequests(MetricsOut* out) {
    const char* name = "ozni_cvp_requests_total";
    PutFamily(out, name, "counter",
              "CVP requests, by method and by transport: a connection (tcp), a GET through the door (door) or a datagram (udp).");
    for (const MethodName& m : METHOD_NAMES) {
        if (!IsCvpMethod(m.code)) continue;
        for (int t = 0; t < COUNTED_TRANSPORTS; t++)
            PutSample(out, name, {"method", m.name}, {"transport", TRANSPORT_NAMES[t]}, ServerCounters.requests[m.code][t]);
    }
}

#if OZNI_MAIL
// The mail results the page names; any other code counts as other.
struct MailResultName {
    int16_t code;
    const char* name;
};
const MailResultName MAIL_RESULT_NAMES[] = {
    {MAIL_OK, "ok"},               {MAIL_RCPT_TOO_LONG, "recipient_too_long"}, {MAIL_NO_HOST, "no_host"},
    {MAIL_NO_SOCKET, "no_socket"}, {MAIL_BAD_REPLY, "bad_reply"},             {MAIL_SEND_FAILED, "send_failed"},
    {MAIL_NO_ATTACHMENT, "no_attachment"},
};

void PutMails(MetricsOut* out) {
    const char* name = "ozni_mails_total";
    PutFamily(out, name, "counter", "Mails the local programs had sent, by result.");
    uint64_t other = 0;
    for (int slot = 0; slot < COUNTED_MAIL_RESULTS; slot++) {
        bool named = false;
        for (const MailResultName& r : MAIL_RESULT_NAMES) named = named || r.code == slot;
        if (!named) other += ServerCounters.mails[slot];
    }
    for (const MailResultName& r : MAIL_RESULT_NAMES)
        PutSample(out, name, {"result", r.name}, NO_LABEL, ServerCounters.mails[r.code]);
    PutSample(out, name, {"result", "other"}, NO_LABEL, other);
}
#endif

void PutCounters(MetricsOut* out) {
    PutRequests(out);
    PutSingle(out, "ozni_hits_total", "counter", "GET, HEAD and POST requests handled (the HITS variable).", HitCount);
    PutSingle(out, "ozni_login_failures_total", "counter",
              "Logins refused for a wrong token on a protected path (the LOGINFAILS variable).", LoginFailCount);
    PutCvpRequests(out);
    PutSingle(out, "ozni_datagrams_received_total", "counter", "Datagrams the CVP port received.",
              ServerCounters.datagramsReceived);
    PutSingle(out, "ozni_sent_bytes_total", "counter",
              "Bytes sent to clients through the send buffer and the file copies: replies, pages, files, datagram watch messages.",
              ServerCounters.bytesSent);
    PutSingle(out, "ozni_uploads_total", "counter", "Uploaded files received whole and handed to their program.",
              ServerCounters.uploads);
#if OZNI_MAIL
    PutMails(out);
#endif
}

// The store's entries: how many and the bytes they take.
struct StoreUse {
    uint64_t entries;
    uint64_t bytes;
};

StoreUse StoreInUse() {
    StoreUse use = {0, 0};
    for (const char* entry = StoreEntryAt(0); entry != nullptr && *entry != '\0'; entry += strlen(entry) + 1) {
        use.entries++;
        use.bytes += strlen(entry) + 1;
    }
    return use;
}

void PutGauges(MetricsOut* out) {
    PutSingle(out, "ozni_uptime_seconds", "gauge", "Seconds since the server started.", SecondsUp());
    StoreUse use = StoreInUse();
    PutSingle(out, "ozni_variable_store_used_bytes", "gauge", "Bytes the variables take in the variable store.", use.bytes);
    PutSingle(out, "ozni_variable_store_size_bytes", "gauge", "The variable store's size in bytes (cvp_buf_len).",
              Settings.varStoreSize);
    PutSingle(out, "ozni_variables", "gauge", "Variables in the store.", use.entries);
    uint64_t stream = 0, datagram = 0, events = 0;
    for (const WatchConn& c : WatchConnTable) {
        if (!c.inUse) continue;
        if (c.viaUdp) datagram++;
        else if (c.events) events++;
        else stream++;
    }
    const char* channels = "ozni_watch_channels";
    PutFamily(out, channels, "gauge", "Watch channels in use, by kind: SUBCH connections, datagram channels, page event streams.");
    PutSample(out, channels, {"kind", "stream"}, NO_LABEL, stream);
    PutSample(out, channels, {"kind", "datagram"}, NO_LABEL, datagram);
    PutSample(out, channels, {"kind", "event_stream"}, NO_LABEL, events);
    PutSingle(out, "ozni_watches", "gauge", "Watch entries in use (the NUMWATCH variable).",
              static_cast<uint64_t>(WatchEntriesInUse()));
    PutSingle(out, "ozni_local_programs", "gauge", "Local programs attached to the resident server.",
              static_cast<uint64_t>(LocalProgramsConnected()));
    PutSingle(out, "ozni_cgi_slots_busy", "gauge", "CGI slots holding a request whose reply has not gone yet.",
              static_cast<uint64_t>(CgiSlotsBusy()));
}

void PutVariables(MetricsOut* out) {
    const char* family = "ozni_variable";
    PutFamily(out, family, "gauge", "Each variable whose value is a number, ON (1) or OFF (0).");
    for (const char* entry = StoreEntryAt(0); entry != nullptr && *entry != '\0'; entry += strlen(entry) + 1) {
        const char* equals = strchr(entry, '=');
        if (equals == nullptr) continue;
        const char* value = MetricsSampleValue(equals + 1);
        if (value == nullptr) continue;
        char name[VAR_NAME_MAX + 1];
        size_t n = static_cast<size_t>(equals - entry);
        if (n > VAR_NAME_MAX) continue;   // no name of the store is this long
        memcpy(name, entry, n);
        name[n] = '\0';
        char label[2 * VAR_NAME_MAX + 1];   // each byte escaped takes two at most
        if (!MetricsLabelValue(name, label, sizeof label)) continue;
        PutSampleText(out, family, {"name", label}, NO_LABEL, value);
        if (out->failed) return;
    }
}

// The length of the UTF-8 sequence at text (1..4), or 0 when none begins there: overlong forms,
// surrogates and code points beyond U+10FFFF are none, as a label's reader refuses them.
size_t Utf8SequenceAt(const unsigned char* text) {
    unsigned char c = text[0];
    if (c < 0x80) return 1;
    unsigned char low = 0x80, high = 0xBF;
    size_t length;
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        if (c == 0xE0) low = 0xA0;
        if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (text[1] < low || text[1] > high) return 0;
    for (size_t i = 2; i < length; i++)
        if (text[i] < 0x80 || text[i] > 0xBF) return 0;
    return length;
}

// The decimal exponent beyond which a number is too large for the float a reader parses it into:
// anything below 10^308 fits (the largest is about 1.8 x 10^308).
constexpr long FLOAT_DIGITS_MAX = 308;
constexpr long EXPONENT_SATURATION = 100000;

}  // namespace

bool MetricsLabelValue(const char* value, char* out, size_t size) {
    size_t n = 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(value);
    while (*p != '\0') {
        size_t length = Utf8SequenceAt(p);
        if (length == 0) break;
        char escaped = *p == '\\' ? '\\' : *p == '"' ? '"' : *p == '\n' ? 'n' : 0;
        size_t needed = escaped != 0 ? 2 : length;
        if (n + needed >= size) break;
        if (escaped != 0) {
            out[n++] = '\\';
            out[n++] = escaped;
        } else {
            memcpy(out + n, p, length);
            n += length;
        }
        p += length;
    }
    bool whole = *p == '\0';
    out[whole ? n : 0] = '\0';
    return whole;
}

const char* MetricsSampleValue(const char* value) {
    if (strcmp(value, "ON") == 0) return "1";
    if (strcmp(value, "OFF") == 0) return "0";
    // An optional sign, then digits with an optional fraction: at least one digit in all.
    const char* p = value;
    if (*p == '+' || *p == '-') p++;
    long significant = 0;   // integer digits from the first one that is not zero
    bool nonZero = false;
    int digits = 0;
    for (; *p >= '0' && *p <= '9'; p++, digits++) {
        if (*p != '0') nonZero = true;
        if (nonZero && significant < EXPONENT_SATURATION) significant++;
    }
    if (*p == '.') {
        for (p++; *p >= '0' && *p <= '9'; p++, digits++)
            if (*p != '0') nonZero = true;
    }
    if (digits == 0) return nullptr;
    // An optional exponent with digits of its own.
    long exponent = 0;
    if (*p == 'e' || *p == 'E') {
        p++;
        bool negative = *p == '-';
        if (*p == '+' || *p == '-') p++;
        if (*p < '0' || *p > '9') return nullptr;
        for (; *p >= '0' && *p <= '9'; p++)
            if (exponent < EXPONENT_SATURATION) exponent = exponent * 10 + (*p - '0');
        if (negative) exponent = -exponent;
    }
    if (*p != '\0') return nullptr;
    // Below 10^(significant + exponent): too large for a float is no number a reader takes.
    if (nonZero && significant + exponent > FLOAT_DIGITS_MAX) return nullptr;
    return value;
}

bool ServeMetricsPage(HttpRequest* req) {
    // 1. Only the metrics path; a query is ignored.
    if (!PathNamesPage(req->path, METRICS_PATH)) return false;
    // 2. A page goes to connections only.
    if (req->viaUdp) {
        SendError(req, "404 not found");
        return true;
    }
    // 3. The header; a HEAD gets nothing more.
    if (!SendOkHeader(req, METRICS_TYPE, 0) || req->method == METHOD_HEAD) return true;
    // 4. The counters, the gauges and the variables, a buffer at a time.
    MetricsOut out = {req, 0, false};
    PutCounters(&out);
    PutGauges(&out);
    PutVariables(&out);
    Flush(&out);
    return true;
}
