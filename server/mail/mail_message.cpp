// A mail: the message composed (headers, the body, the base64 attachment) and sent inside the
// SMTP dialogue, whose commands and lines smtp.cpp sends.

#include "platform/dos/dos_file.h"
#include "server/core/settings.h"
#include "server/mail/mail.h"
#include "server/mail/mail_work.h"
#include "server/mail/smtp.h"

namespace {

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
    size_t pathLength = mime ? TextLineLength(attachment) : 0;
    bool attachmentPart = mime && pathLength < MAIL_FIELD_SIZE;
    if (attachmentPart) CopyTextPart(MailBuffers.path, attachment, pathLength);

    MailDate(MailBuffers.date, sizeof MailBuffers.date);
    bool ok = SmtpSendLine(s, "Date: %s", MailBuffers.date) &&
              SmtpSendLine(s, "From: %s@%s", Settings.smtpLocalPart, Settings.smtpDomain) &&
              SmtpSendLine(s, "To: %s", MailBuffers.recipient);
    size_t subjectLength = subject != nullptr ? TextLineLength(subject) : 0;
    if (ok && subjectLength > 0) {
        CopyTextPart(MailBuffers.field, subject, subjectLength < MAIL_SUBJECT_MAX ? subjectLength : MAIL_SUBJECT_MAX);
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

int16_t SendMail(const char* recipient, const char* subject, const char* body, const char* attachment) {
    int16_t s = -1;
    int16_t result = SmtpConnect(&s);
    if (result != MAIL_OK) return result;
    // The message goes between DATA and "."; a failure in it leaves the message unfinished,
    // without the "." line.
    result = SmtpBeginMessage(s, recipient);
    if (result == MAIL_OK) result = SendMessageLines(s, subject, body, attachment);
    if (result == MAIL_OK) result = SmtpEndMessage(s);
    // Once connected the connection is closed whatever happened; a failure leaves without QUIT.
    SmtpClose(s);
    return result;
}
