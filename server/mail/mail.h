// The mail sender of the build with mail: one message for a local program, sent through the one
// configured relay (smtp_host, smtp_port) with the sender identity of smtp_local_id.
//
// Each mail is a fresh SMTP connection used for exactly one message (HELO, MAIL FROM, RCPT TO,
// DATA, the message, ".", QUIT) and closed. A message with an attachment is MIME multipart/mixed:
// a text/plain part with the body and one base64 part with the file, streamed 54 bytes at a time
// and named by its base name (the path is only for opening it).
// A reply that never comes ends after SMTP_RECEIVE_SECONDS without data, and the whole exchange,
// from the start of the mail to the reply to QUIT, ends at SMTP_DIALOGUE_SECONDS: a relay that answers each
// line slowly, or keeps a reply going with continuation lines, ends the mail there (a reply cut by
// the deadline is a missing one, 6; a message still being sent then stops with 7). Nothing is
// kept between mails; there is no queue and no retry.
//
// The pass does not send the mail itself while the task kernel runs (a resident server): it hands
// the pending mail to a task of its own, MAIL, which runs beside WEB in the slices. That task's
// socket does not block: its connect goes on while the greeting is awaited, and every wait for
// the relay yields, so pages, CVP requests and the other steps of the pass go on while the relay
// takes its time. Its sends still wait inside the stack for room, but the relay reads each
// command before it answers, so only a message larger than the connection's buffers can meet a
// relay that does not read, and the stack ends that after 10 s without progress. Without the
// kernel (foreground mode, and the tests of the pieces) the pass sends the mail itself with
// blocking calls under the same limits.
//
// The texts come from a local program: a recipient, subject or attachment path holding CR or LF
// is cut there, so no program can add commands or header lines; body lines are split at CR and LF
// and dot-stuffed, so the body cannot end the message early. No text is ever used as a format.
#pragma once
#include <cstdint>

#include "protocol/protocol.h"   // the result codes (MAIL_OK ..), written into the caller's MailBlock

constexpr const char* MIME_BOUNDARY = "--123456789";

constexpr int MAIL_FIELD_SIZE = 128;          // the work field: recipient, subject, a line; 127 characters and the NUL
constexpr int MAIL_SUBJECT_MAX = 80;          // a longer subject is sent with its first 80 characters
constexpr int MAIL_REPLY_SIZE = 1024;         // one receive of a reply: 1023 bytes and the NUL
constexpr int MAIL_PIECE_BYTES = 54;          // attachment bytes per base64 line: 72 characters
constexpr int MAIL_RAW_SIZE = 64;             // the attachment read buffer
constexpr int MAIL_DATE_SIZE = 40;
constexpr int SMTP_REPLY_MINIMUM = 200;       // a reply ends at its first line of 200 or more without "-"
// One wait for the relay gives up after this long without data, as a blocking receive does.
constexpr uint16_t SMTP_RECEIVE_SECONDS = 10;
// The whole exchange with the relay ends this long after the mail was started: seven replies at the
// receive limit each and the message's lines fit well within it, and the program that waits for
// the mail waits no longer.
constexpr uint16_t SMTP_DIALOGUE_SECONDS = 120;

// Sends one mail: recipient and body are texts, subject and attachment may be null (no Subject
// header; a plain message). The attachment is a DOS path, opened read-only as binary. Returns one
// of the codes above (never MAIL_BUSY).
int16_t SendMail(const char* recipient, const char* subject, const char* body, const char* attachment);

// The pass's mail step: a mail that a local program handed over (MailRequest pending, done 0) is
// started in the MAIL task, which sends it, writes its result into the caller's block, sets the
// done flag and ends. Without the kernel, or should no task record be free, it is sent here and
// now. Does nothing while the task is still sending or no mail is pending.
void SendPendingMail();

// ---- The mail a local program hands over ------------------------------------------------
// One request at a time, between the local interface's function 20 and the pass's mail step. The
// caller submits it and waits for its done flag; the pass has the mail sent with the four texts
// (subject and attachment may be null; by the MAIL task while the passes go on, see
// SendPendingMail), the outcome written into block->result and the flag set to 1. The caller is
// then answered (its call was deferred, so other programs' calls went on meanwhile, a second mail
// getting MAIL_BUSY) and finishes the request. The block and the texts were found in the caller's
// memory when the call was made and stay valid until then, also when the program has gone
// meanwhile.
struct MailBlock;   // the parameter block of function 20, as the callers build it

// True from MailSubmit until MailFinished: another mail is refused meanwhile.
bool MailRequestPending();
// Hands the mail over to the pass (none may be pending). Returns the done flag, which turns 1 once
// the result is in block->result.
const volatile uint16_t* MailSubmit(MailBlock* block, const char* recipient, const char* subject,
                                    const char* body, const char* attachment);
// The caller has its answer: the request is cleared and the next mail may come.
void MailFinished();

// The request itself, kept by the functions above and by the pass's mail step; only tests that
// play a caller or the MAIL task reach into it.
struct MailRequestRecord {
    MailBlock* block;          // the pending block, null when none
    volatile uint16_t done;
    const char* recipient;
    const char* subject;
    const char* body;
    const char* attachment;
};
extern MailRequestRecord MailRequest;

// ---- For the tests, and the text pieces of a message -----------------------------------------
// The connection and the dialogue with the relay are in smtp.h, the working storage in mail_work.h.

// Forgets the MAIL task, for a test that abandoned it with the task kernel.
void MailResetForTest();

// Copies characters up to CR, LF or NUL, at most maximum - 1, into destination; then skips one CR
// and one LF. Returns the position reached: a longer line's rest is the next line.
const char* NextTextLine(const char* text, char* destination, int maximum);
// The DOS date and time as "Sat, 03 Mar 2001 14:05:09 GMT" (no time-zone conversion).
void MailDate(char* destination, int size);
// The attachment's name for its part headers: the base name of the path (what follows its last
// "\", "/" or ":"), with a quote written as \" so that it stays one quoted string; at most
// size - 1 characters and the NUL (a character and its quoting backslash are never parted).
void QuotedBaseName(const char* path, char* destination, int size);
// Base64 of length bytes (RFC 2045 alphabet, "=" padding), NUL-terminated; only whole groups of
// four that fit before the NUL are written. Returns the characters written.
int Base64Encode(const uint8_t* input, int length, char* output, int outputSize);
