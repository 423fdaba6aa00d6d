// The mail sender's working storage and the state of the mail under way: fixed records in the
// server's data.
#pragma once
#include <cstddef>
#include <cstdint>

#include "server/mail/mail.h"

// The attachment's quoted name: a base name of at most 127 characters, each quote in it doubled
// by its backslash.
constexpr int MAIL_NAME_SIZE = 2 * MAIL_FIELD_SIZE;
// The longest outgoing line is the attachment's Content-Type with the longest quoted name; the
// sender identity of 63 + 63 characters and the recipient of 127 are shorter.
constexpr int SMTP_LINE_SIZE = 320;
static_assert(sizeof "Content-Type: application/octet-stream; name=\"\"" - 1 + (MAIL_NAME_SIZE - 1) + 2 < SMTP_LINE_SIZE,
              "a line with the longest quoted name, CR LF and the NUL fits the line buffer");
static_assert(sizeof "MAIL FROM:<@>" - 1 + 2 * 63 + 2 < SMTP_LINE_SIZE, "the sender identity fits the line buffer");
static_assert((MAIL_PIECE_BYTES / 3) * 4 < MAIL_FIELD_SIZE, "a base64 line fits the work field");
static_assert(MAIL_PIECE_BYTES <= MAIL_RAW_SIZE, "a piece fits the raw buffer");

struct MailWork {
    char reply[MAIL_REPLY_SIZE];        // one receive of the relay's reply, NUL-terminated
    char replyLine[MAIL_FIELD_SIZE];    // one line of it
    char line[SMTP_LINE_SIZE];          // the outgoing line: the formatted text, CR LF, NUL
    char recipient[MAIL_FIELD_SIZE];    // the recipient up to its first CR or LF
    char path[MAIL_FIELD_SIZE];         // the attachment path up to its first CR or LF
    char fileName[MAIL_NAME_SIZE];      // its base name as the part headers quote it
    char field[MAIL_FIELD_SIZE];        // the subject, then each body line, then each base64 line
    uint8_t raw[MAIL_RAW_SIZE];         // attachment bytes, 54 at a time
    char date[MAIL_DATE_SIZE];
};
extern MailWork MailBuffers;

// The mail under way: how its waits wait and when its deadline comes.
struct MailDialogue {
    uint8_t taskRunning;   // 1 from the MAIL task's creation until it ends
    uint8_t yields;        // 1 while the MAIL task sends: the socket does not block, waits yield
    uint32_t startTick;    // BIOS tick at the mail's start; the deadline counts from it
};
extern MailDialogue MailState;

// The length of a text up to its first CR, LF or NUL: a program's recipient, subject or path ends
// there, so none of them can carry a further command or header line.
size_t TextLineLength(const char* text);
// The first n characters of text and a NUL (the caller has checked that they fit).
void CopyTextPart(char* destination, const char* text, size_t n);
