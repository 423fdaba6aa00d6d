// The SMTP connection and its dialogue: connecting to the relay, sending a line, reading a reply,
// and the commands before and after the message.
#include "server/mail/smtp.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "net/ascii_text.h"
#include "net/socket.h"
#include "platform/bios/bios_clock.h"
#include "server/core/settings.h"
#include "server/mail/mail.h"
#include "server/mail/mail_work.h"
#include "server/tasks/task_kernel.h"

MailWork MailBuffers;
MailDialogue MailState;

namespace {

// Seconds as BIOS ticks (18.2 a second), as the socket layer counts its limits.
constexpr uint32_t TicksIn(uint32_t seconds) { return seconds * 182 / 10; }

// Ticks since `start`; the BIOS counter restarts at midnight, the count runs on across it.
uint32_t TicksSince(uint32_t start) { return (BiosTickCount() + TICKS_PER_DAY - start) % TICKS_PER_DAY; }

// Ticks of the dialogue left before its deadline, 0 once it has passed.
uint32_t TicksLeft() {
    uint32_t spent = TicksSince(MailState.startTick);
    uint32_t all = TicksIn(SMTP_DIALOGUE_SECONDS);
    return spent < all ? all - spent : 0;
}

// One receive of the reply reader: what has come, up to len bytes; 0 when the connection ended (or
// its handshake failed), -1 when nothing came within the receive limit or before the deadline.
int16_t ReceiveReply(int16_t s, char* into, int16_t len) {
    uint32_t left = TicksLeft();
    if (left == 0) return -1;
    if (!MailState.yields) {
        // The blocking receive waits up to the socket's deadline: the receive limit, or the rest
        // of the dialogue when that is shorter (rounded up to a whole second).
        uint32_t limit = TicksIn(SMTP_RECEIVE_SECONDS);
        uint16_t seconds = left >= limit ? SMTP_RECEIVE_SECONDS : static_cast<uint16_t>((left * 10 + 181) / 182);
        ioctlsocket(s, FIORCVDEADLINE, &seconds);
        return recv(s, into, len, 0);
    }
    // The task's socket does not block: while nothing has come the other tasks run.
    uint32_t start = BiosTickCount();
    for (;;) {
        int16_t n = recv(s, into, len, 0);
        if (n >= 0 || SockErrno != SOCK_EWOULDBLOCK) return n;
        if (TicksLeft() == 0 || TicksSince(start) >= TicksIn(SMTP_RECEIVE_SECONDS)) return -1;
        TaskYield();
    }
}

}  // namespace

int16_t SmtpConnect(int16_t* socketOut) {
    MailState.startTick = BiosTickCount();
    // An empty smtp_host names no relay.
    hostent* host = Settings.smtpHost[0] != '\0' ? gethostbyname(Settings.smtpHost) : nullptr;
    if (host == nullptr || host->h_addr_list == nullptr || host->h_addr_list[0] == nullptr) return MAIL_NO_HOST;
    int16_t s = socket(AF_INET_FAMILY, SOCK_STREAM_TYPE, 0);
    if (s < 0) return MAIL_NO_SOCKET;
    // The task's socket does not wait for the handshake: the wait for the greeting waits for it
    // too, and a refused or failed handshake ends that wait with nothing received (6).
    if (MailState.yields) {
        uint8_t nonBlocking = 1;
        ioctlsocket(s, FIONBIO, &nonBlocking);
    }
    sockaddr_in relay = {};
    relay.sin_family = static_cast<uint16_t>(AF_INET_FAMILY);
    relay.sin_port = SockHtons(static_cast<uint16_t>(Settings.smtpPort));
    memcpy(&relay.sin_addr, host->h_addr_list[0], sizeof relay.sin_addr);
    if (connect(s, &relay, sizeof relay) != 0 && SockErrno != SOCK_EINPROGRESS) {
        closesocket(s);
        return MAIL_BAD_REPLY;
    }
    *socketOut = s;
    return MAIL_OK;
}

void SmtpClose(int16_t s) { closesocket(s); }

bool SmtpSendLine(int16_t s, const char* format, ...) {
    // Past the deadline nothing more goes out: a long message stops there.
    if (TicksLeft() == 0) return false;
    // The text is cut to the buffer, CR LF always follows; the buffer holds the longest line the
    // input limits allow, so nothing is cut in practice.
    va_list args;
    va_start(args, format);
    int n = vsnprintf(MailBuffers.line, sizeof MailBuffers.line - 2, format, args);
    va_end(args);
    if (n < 0) return false;
    if (n > static_cast<int>(sizeof MailBuffers.line) - 3) n = sizeof MailBuffers.line - 3;
    MailBuffers.line[n] = '\r';
    MailBuffers.line[n + 1] = '\n';
    MailBuffers.line[n + 2] = '\0';
    return send(s, MailBuffers.line, static_cast<int16_t>(n + 2), 0) >= 0;
}

constexpr uint32_t CODE_LIMIT = 10000;   // far above every reply code

// The decimal number a reply line starts with (an optional sign, then digits); it stops at
// CODE_LIMIT, so that no line can overflow it or wrap into a code that passes.
static int LeadingCode(const char* line) {
    bool negative = *line == '-';
    if (*line == '-' || *line == '+') line++;
    int code = static_cast<int>(AsciiLeadingNumber(line, CODE_LIMIT));
    return negative ? -code : code;
}

int SmtpReadReply(int16_t s, int minimum) {
    int code = -1;
    bool done = false;
    while (!done) {
        // What has come, up to 1023 bytes; nothing within the receive limit, the connection's
        // end or the deadline ends the reply as it stands.
        int16_t n = ReceiveReply(s, MailBuffers.reply, MAIL_REPLY_SIZE - 1);
        if (n <= 0) break;
        MailBuffers.reply[n] = '\0';
        // The code is the first line's; a line with "-" as its fourth character continues the
        // reply, and an empty line (or the end of what came) ends this chunk.
        const char* p = MailBuffers.reply;
        while (!done) {
            p = NextTextLine(p, MailBuffers.replyLine, sizeof MailBuffers.replyLine);
            if (MailBuffers.replyLine[0] == '\0') break;
            if (code == -1) code = LeadingCode(MailBuffers.replyLine);
            bool continued = strlen(MailBuffers.replyLine) >= 4 && MailBuffers.replyLine[3] == '-';
            if (!continued && code >= minimum) done = true;
        }
    }
    // A reply that the deadline cut, however many of its lines came, is no reply.
    if (!done && TicksLeft() == 0) return -1;
    return code;
}

// Codes from 0 to 399 pass (so 220, 250, 354 and 221 do); none, a negative one, or 400 and above fail.
static bool Passes(int code) { return code >= 0 && code < 400; }

// A command already sent (or not), and the relay's answer to it.
static int16_t Answered(int16_t s, bool sent) {
    if (!sent) return MAIL_SEND_FAILED;
    return Passes(SmtpReadReply(s, SMTP_REPLY_MINIMUM)) ? MAIL_OK : MAIL_BAD_REPLY;
}

int16_t SmtpBeginMessage(int16_t s, const char* recipient) {
    // The greeting, then the sender: HELO takes the domain, MAIL FROM the whole identity.
    if (!Passes(SmtpReadReply(s, SMTP_REPLY_MINIMUM))) return MAIL_BAD_REPLY;
    if (int16_t r = Answered(s, SmtpSendLine(s, "HELO %s", Settings.smtpDomain))) return r;
    if (int16_t r = Answered(s, SmtpSendLine(s, "MAIL FROM:<%s@%s>", Settings.smtpLocalPart, Settings.smtpDomain)))
        return r;
    // The recipient, up to a line end, must fit the work field.
    size_t recipientLength = TextLineLength(recipient);
    if (recipientLength >= MAIL_FIELD_SIZE) return MAIL_RCPT_TOO_LONG;
    CopyTextPart(MailBuffers.recipient, recipient, recipientLength);
    if (int16_t r = Answered(s, SmtpSendLine(s, "RCPT TO:<%s>", MailBuffers.recipient))) return r;
    return Answered(s, SmtpSendLine(s, "DATA"));
}

int16_t SmtpEndMessage(int16_t s) {
    if (int16_t r = Answered(s, SmtpSendLine(s, "."))) return r;
    return Answered(s, SmtpSendLine(s, "QUIT"));
}
