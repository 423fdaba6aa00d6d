// The SMTP connection to the relay and the dialogue around one message: connecting, the commands
// before the message (the greeting, HELO, MAIL FROM, RCPT TO, DATA), a line of the message, and
// the commands after it ("." and QUIT). The message itself is composed above this, in
// mail_message.cpp, which sends its lines here; nothing here knows what a message holds.
//
// Every wait and every send keeps to the mail's deadline, which counts from SmtpConnect: a reply
// that never comes ends after SMTP_RECEIVE_SECONDS without data, and nothing goes out once
// SMTP_DIALOGUE_SECONDS have passed. The MAIL task's socket does not block and its waits yield
// (MailState.yields); otherwise the calls block under the same limits.
#pragma once
#include <cstdint>

// Starts the mail's deadline, resolves smtp_host, creates a stream socket and connects to
// smtp_port: 0 with *socketOut set, or MAIL_NO_HOST, MAIL_NO_SOCKET, MAIL_BAD_REPLY (the socket
// is closed again).
int16_t SmtpConnect(int16_t* socketOut);
// The greeting, HELO, MAIL FROM, RCPT TO with the recipient (up to its first CR or LF, which is
// left in MailBuffers.recipient for the message's To header) and DATA: 0 once the relay waits for
// the message, or MAIL_BAD_REPLY, MAIL_SEND_FAILED, MAIL_RCPT_TOO_LONG.
int16_t SmtpBeginMessage(int16_t s, const char* recipient);
// The "." that ends the message, then QUIT: 0 once the relay accepted both, or MAIL_BAD_REPLY,
// MAIL_SEND_FAILED.
int16_t SmtpEndMessage(int16_t s);
// Closes the connection, whether or not the dialogue reached its end.
void SmtpClose(int16_t s);
// Formats a line, adds CR LF and sends it in one send: false when the send failed or the
// dialogue's deadline has passed.
bool SmtpSendLine(int16_t s, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The code of the first line of the next reply (continuation lines skipped), -1 when nothing came
// or the dialogue's deadline passed before the reply was complete.
int SmtpReadReply(int16_t s, int minimum);
