// The SMTP dialogue and the message it carries: headers, the body, the base64 attachment.
#include <cstring>

#include "platform/dos/dos_file.h"
#include "server/core/settings.h"
#include "server/mail/mail.h"
#include "server/mail/mail_work.h"

namespace {

// Codes from 0 to 399 pass (so 220, 250, 354 and 221 do); none, a negative one, or 400 and above fail.
bool Passes(int code) { return code >= 0 && code < 400; }

// A command already sent (or not), and the relay's answer to it.
int16_t Answered(int16_t s, bool sent) {
    if (!sent) return MAIL_SEND_FAILED;
    return Passes(SmtpReadReply(s, SMTP_REPLY_MINIMUM)) ? MAIL_OK : MAIL_BAD_REPLY;
}

// The length of a text up to its first CR, LF or NUL: a program's recipient, subject or path ends
// there, so none of them can carry a further command or header line.
size_t LineLength(const char* text) { return strcspn(text, "\r\n"); }

void CopyPart(char* destination, const char* text, size_t n) {
    memcpy(destination, text, n);
    destination[n] = '\0';
}

// The body, line by line, each after a leading "." in the work field: a line that itself starts
// with "." goes with it (dot-stuffing), any other without. The end of the text ends the body, so a
// last line break adds no empty line.
bool SendBody(int16_t s, const char* body) {
    MailBuffers.field[0] = '.';
    const char* p = body;
    for (;;) {
        p = NextTextLine(p, MailBuffers.field + 1, MAIL_FIELD_SIZE - 1);
        if (MailBuffers.field[1] == '\0' && *p == '\0') return true;
        const char* line = MailBuffers.field[1] == '.' ? MailBuffers.field : MailBuffers.field + 1;
        if (!SmtpSendLine(s, "%s", line)) return false;
    }
}

// Up to `count` bytes of the file (fewer only at its end); -1 when a read fails.
int32_t ReadPiece(int file, uint8_t* into, int count) {
    int32_t got = 0;
    while (got < count) {
        int32_t n = DosRead(file, into + got, static_cast<uint16_t>(count - got));
        if (n < 0) return -1;
        if (n == 0) break;
        got += n;
    }
    return got;
}

// The file as base64 lines of 54 bytes each (72 characters), then the closing boundary. A file
// that cannot be opened, or fails while it is read, abandons the message: what was sent of it
// would look complete to the recipient.
int16_t SendAttachment(int16_t s) {
    int file = DosOpen(MailBuffers.path, DOS_READ);
    if (file < 0) return MAIL_NO_ATTACHMENT;
    int16_t result = MAIL_OK;
    for (;;) {
        int32_t n = ReadPiece(file, MailBuffers.raw, MAIL_PIECE_BYTES);
        if (n < 0) result = MAIL_NO_ATTACHMENT;
        if (n <= 0) break;
        Base64Encode(MailBuffers.raw, static_cast<int>(n), MailBuffers.field, MAIL_FIELD_SIZE);
        if (!SmtpSendLine(s, "%s", MailBuffers.field)) {
            result = MAIL_SEND_FAILED;
            break;
        }
        if (n < MAIL_PIECE_BYTES) break;
    }
    DosClose(file);
    if (result != MAIL_OK) return result;
    return SmtpSendLine(s, "--%s--", MIME_BOUNDARY) ? MAIL_OK : MAIL_SEND_FAILED;
}

// The message between DATA and ".": headers, the body, and the attachment part when there is one.
int16_t SendMessageLines(int16_t s, const char* subject, const char* body, const char* attachment) {
    bool mime = attachment != nullptr;
    // With a path of 128 or more characters the attachment part is left out (and with it the
    // closing boundary).
    size_t pathLength = mime ? LineLength(attachment) : 0;
    bool attachmentPart = mime && pathLength < MAIL_FIELD_SIZE;
    if (attachmentPart) CopyPart(MailBuffers.path, attachment, pathLength);

    MailDate(MailBuffers.date, sizeof MailBuffers.date);
    bool ok = SmtpSendLine(s, "Date: %s", MailBuffers.date) &&
              SmtpSendLine(s, "From: %s@%s", Settings.smtpLocalPart, Settings.smtpDomain) &&
              SmtpSendLine(s, "To: %s", MailBuffers.recipient);
    size_t subjectLength = subject != nullptr ? LineLength(subject) : 0;
    if (ok && subjectLength > 0) {
        CopyPart(MailBuffers.field, subject, subjectLength < MAIL_SUBJECT_MAX ? subjectLength : MAIL_SUBJECT_MAX);
        ok = SmtpSendLine(s, "Subject: %s", MailBuffers.field);
    }
    ok = ok && SmtpSendLine(s, "X-mailer: %s %s (%s)", PRODUCT_TITLE, PRODUCT_VERSION, "DOS");
    if (mime) {
        ok = ok && SmtpSendLine(s, "MIME-Version: 1.0") &&
             SmtpSendLine(s, "Content-Type: multipart/mixed; boundary=\"%s\"", MIME_BOUNDARY) &&
             SmtpSendLine(s, "%s", "") &&
             SmtpSendLine(s, "This is a multi-part message in MIME format.") &&
             SmtpSendLine(s, "--%s", MIME_BOUNDARY) &&
             SmtpSendLine(s, "Content-Type: text/plain; charset=us-ascii") &&
             SmtpSendLine(s, "Content-Transfer-Encoding: 7bit");
    }
    ok = ok && SmtpSendLine(s, "%s", "") && SendBody(s, body);
    if (!ok) return MAIL_SEND_FAILED;
    if (!attachmentPart) return MAIL_OK;
    // The part is named by the file's base name; the whole path is only for opening it.
    QuotedBaseName(MailBuffers.path, MailBuffers.fileName, sizeof MailBuffers.fileName);
    ok = SmtpSendLine(s, "%s", "") && SmtpSendLine(s, "--%s", MIME_BOUNDARY) &&
         SmtpSendLine(s, "Content-Type: application/octet-stream; name=\"%s\"", MailBuffers.fileName) &&
         SmtpSendLine(s, "Content-Transfer-Encoding: base64") &&
         SmtpSendLine(s, "Content-Disposition: attachment; filename=\"%s\"", MailBuffers.fileName) &&
         SmtpSendLine(s, "%s", "");
    if (!ok) return MAIL_SEND_FAILED;
    return SendAttachment(s);
}

}  // namespace

int16_t SmtpDialogue(int16_t s, const char* recipient, const char* subject, const char* body,
                     const char* attachment) {
    // The greeting, then the sender: HELO takes the domain, MAIL FROM the whole identity.
    if (!Passes(SmtpReadReply(s, SMTP_REPLY_MINIMUM))) return MAIL_BAD_REPLY;
    if (int16_t r = Answered(s, SmtpSendLine(s, "HELO %s", Settings.smtpDomain))) return r;
    if (int16_t r = Answered(s, SmtpSendLine(s, "MAIL FROM:<%s@%s>", Settings.smtpLocalPart, Settings.smtpDomain)))
        return r;
    // The recipient, up to a line end, must fit the work field.
    size_t recipientLength = LineLength(recipient);
    if (recipientLength >= MAIL_FIELD_SIZE) return MAIL_RCPT_TOO_LONG;
    CopyPart(MailBuffers.recipient, recipient, recipientLength);
    if (int16_t r = Answered(s, SmtpSendLine(s, "RCPT TO:<%s>", MailBuffers.recipient))) return r;
    if (int16_t r = Answered(s, SmtpSendLine(s, "DATA"))) return r;
    // The message; a failure in it leaves the message unfinished, without the "." line.
    if (int16_t r = SendMessageLines(s, subject, body, attachment)) return r;
    if (int16_t r = Answered(s, SmtpSendLine(s, "."))) return r;
    if (int16_t r = Answered(s, SmtpSendLine(s, "QUIT"))) return r;
    return MAIL_OK;
}
