// The access log's line of the request being served, and its one write.
#include "server/http/access_log.h"

#include <cstdio>
#include <cstring>

#include "net/socket.h"
#include "platform/bios/bios_clock.h"
#include "platform/dos/dos_file.h"
#include "server/core/clocks.h"

uint32_t AccessLogFailures;

namespace {

constexpr int LINE_MAX = 512;
constexpr int STANDARD_OUTPUT = -2;   // the log's handle when it goes to standard output
constexpr int NO_LOG = -1;

// What is known of the request being served; filled from its beginning to its end.
struct AccessLogRecord {
    int handle;   // NO_LOG, STANDARD_OUTPUT or a DOS handle
    bool reportedFailure;
    bool begun;
    uint32_t peer;
    bool datagram;
    char request[ACCESS_LOG_REQUEST_MAX * 4 + 1];   // escaped: a byte is at most four characters
    char user[ACCESS_LOG_USER_MAX * 4 + 1];
    int status;
    char line[LINE_MAX];
};

AccessLogRecord Log = {NO_LOG, false, false, 0, false, {}, {}, 0, {}};

const char* const MONTHS[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A text for a field of the line: a double quote, a backslash and bytes outside printable ASCII as
// "\xHH", so that no request can end its field early or write a line of its own; spaces too where
// the field is not quoted. Cut at `limit` source bytes or at a CR or LF.
void Escape(const char* text, char* out, int limit, bool quoted) {
    static const char HEX[] = "0123456789abcdef";
    int n = 0;
    for (int i = 0; i < limit && text[i] != '\0' && text[i] != '\r' && text[i] != '\n'; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\' || (!quoted && c == ' ')) {
            out[n++] = '\\';
            out[n++] = 'x';
            out[n++] = HEX[c >> 4];
            out[n++] = HEX[c & 15];
        } else {
            out[n++] = static_cast<char>(c);
        }
    }
    out[n] = '\0';
}

void Report() {
    if (Log.reportedFailure) return;
    Log.reportedFailure = true;
    printf("Access log: a write failed (disk full?); further lines may be lost\n");
}

}  // namespace

bool AccessLogOpen(const char* name) {
    AccessLogClose();
    Log.reportedFailure = false;   // reported once for each log opened
    if (name[0] == '\0') return true;
    if (strcmp(name, "-") == 0) {
        Log.handle = STANDARD_OUTPUT;
        return true;
    }
    int handle = DosOpen(name, DOS_WRITE);
    if (handle < 0) handle = DosCreate(name);
    if (handle < 0) return false;
    DosSeek(handle, 0, DOS_SEEK_END);
    Log.handle = handle;
    return true;
}

void AccessLogClose() {
    if (Log.handle >= 0) DosClose(Log.handle);
    Log.handle = NO_LOG;
    Log.begun = false;
}

bool AccessLogOn() { return Log.handle != NO_LOG; }

void AccessLogBegin(uint32_t peer, bool datagram, const char* requestText) {
    if (Log.handle == NO_LOG) return;
    Log.begun = true;
    Log.peer = peer;
    Log.datagram = datagram;
    Escape(requestText, Log.request, ACCESS_LOG_REQUEST_MAX, true);
    Log.user[0] = '\0';
    Log.status = 0;
}

void AccessLogUser(const char* user) {
    if (Log.begun) Escape(user, Log.user, ACCESS_LOG_USER_MAX, false);
}

void AccessLogStatus(int status) {
    if (Log.begun) Log.status = status;
}

void AccessLogStatusText(const char* status) {
    int n = 0;
    for (const char* p = status; *p >= '0' && *p <= '9' && n < 1000; p++) n = n * 10 + (*p - '0');
    AccessLogStatus(n);
}

int AccessLogFormat(char* out, int size, uint32_t bytesSent) {
    CalendarTime t;
    GetCalendarTime(&t);
    int zone = ClockUtcOffsetMinutes();
    int zoneAbs = zone < 0 ? -zone : zone;
    // A request answered by nothing the server recognised (no reply) is logged as 400, the status
    // the line would have had.
    int status = Log.status != 0 ? Log.status : 400;
    int n = snprintf(out, static_cast<size_t>(size), "%s %s %s [%02d/%s/%04d:%02d:%02d:%02d %c%02d%02d] \"%s\" %d %lu\n",
                     inet_ntoa(Log.peer), Log.datagram ? "udp" : "-", Log.user[0] != '\0' ? Log.user : "-",
                     t.mday, MONTHS[t.mon % 12], t.year + 1900, t.hour, t.min, t.sec, zone < 0 ? '-' : '+',
                     zoneAbs / 60, zoneAbs % 60, Log.request, status, static_cast<unsigned long>(bytesSent));
    if (n < 0) return 0;
    return n < size ? n : size - 1;
}

void AccessLogEnd(uint32_t bytesSent) {
    if (Log.handle == NO_LOG || !Log.begun) return;
    Log.begun = false;
    int n = AccessLogFormat(Log.line, sizeof Log.line, bytesSent);
    bool written;
    if (Log.handle == STANDARD_OUTPUT) {
        written = fwrite(Log.line, 1, static_cast<size_t>(n), stdout) == static_cast<size_t>(n) && fflush(stdout) == 0;
    } else {
        written = DosWrite(Log.handle, Log.line, static_cast<uint16_t>(n)) == n;
    }
    if (!written) {
        AccessLogFailures++;
        Report();
    }
}
