// The SMTP connection: connecting to the relay, sending a line, reading a reply, and SendMail.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "net/ascii_text.h"
#include "net/socket.h"
#include "server/core/settings.h"
#include "server/mail/mail.h"
#include "server/mail/mail_work.h"

MailWork MailBuffers;

int16_t SmtpConnect(int16_t* socketOut) {
    // An empty smtp_host names no relay.
    hostent* host = Settings.smtpHost[0] != '\0' ? gethostbyname(Settings.smtpHost) : nullptr;
    if (host == nullptr || host->h_addr_list == nullptr || host->h_addr_list[0] == nullptr) return MAIL_NO_HOST;
    int16_t s = socket(AF_INET_FAMILY, SOCK_STREAM_TYPE, 0);
    if (s < 0) return MAIL_NO_SOCKET;
    sockaddr_in relay = {};
    relay.sin_family = static_cast<uint16_t>(AF_INET_FAMILY);
    relay.sin_port = SockHtons(static_cast<uint16_t>(Settings.smtpPort));
    memcpy(&relay.sin_addr, host->h_addr_list[0], sizeof relay.sin_addr);
    if (connect(s, &relay, sizeof relay) != 0) {
        closesocket(s);
        return MAIL_BAD_REPLY;
    }
    *socketOut = s;
    return MAIL_OK;
}

bool SmtpSendLine(int16_t s, const char* format, ...) {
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
        // What has come, up to 1023 bytes; nothing within 10 s, or the connection's end, ends the
        // reply as it stands.
        int16_t n = recv(s, MailBuffers.reply, MAIL_REPLY_SIZE - 1, 0);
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
    return code;
}

int16_t SendMail(const char* recipient, const char* subject, const char* body, const char* attachment) {
    int16_t s = -1;
    int16_t result = SmtpConnect(&s);
    if (result != MAIL_OK) return result;
    result = SmtpDialogue(s, recipient, subject, body, attachment);
    // Once connected the socket is closed whatever happened; a failure leaves without QUIT.
    closesocket(s);
    return result;
}
