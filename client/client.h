// The client library: what a local program links to work with the resident server. The header
// is C as well as C++.
//
// It wraps the local program interface (INT 2Fh with AX = 0x28CC, protocol/protocol.h) in plain
// calls: control variables on the local server (handle 0) or behind a handle for a remote system
// address; CGI names with the library's own handler and a poll for its queries; the texts of the
// result codes; an event poll over the keyboard and pending CGI queries; and four text-screen
// routines. Results are 0 or a negative code: -12 (CVP_NOT_INSTALLED) when no server is resident,
// and a code of its own for each other way a call can fail on its way (CVP_NO_PROGRAM_ROOM ..
// CVP_CONNECTION_LOST).
//
// A program that polls for keys opens the keyboard first (ClientKeyboardOpen).
#pragma once
#include <stdbool.h>
#include <stdint.h>

// The result codes (the server's and the library's own), the interface's function numbers and its
// parameter blocks.
#include "protocol/protocol.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    CLIENT_HANDLES = 31,          // handle 0 (this server) and 1..30
    CLIENT_ADDRESS_SIZE = 64,     // a remote address: 62 characters and the NUL
    CLIENT_VALUE_MAX = 126,       // the longest value ClientSet passes on
    CLIENT_READ_SIZE = 128,
    CLIENT_QUERY_SIZE = 128,      // a longer query is cut to 127 characters
    CLIENT_ERROR_PAGE_SIZE = 256,
    CLIENT_ERROR_CODES = 27       // texts for the magnitudes 0..26
};

// The interface call: AX = 0x28CC, BX = function, DX:CX = the block. AX, or -12 when AX came back
// unchanged; when no answer came, the code of what kept it (-12 no server, -23 .. -26, -7 for
// memory beyond what one call carries).
int16_t ClientCall(uint16_t function, void* block);

// Control variables. A text longer than one 64 KiB segment gives -7 without a call.
int16_t ClientOpen(const char* address, int16_t auth);   // 1..30, or -1, -3, -8
int16_t ClientClose(int16_t handle);                      // 0, or -4
bool ClientHandleValid(int16_t handle);
int16_t ClientCreate(const char* name, const char* value);
int16_t ClientDelete(const char* name);
// Values of 127 or more characters give -7 without a call; -16 is tried again, a tick later each
// time, until the watcher got the previous change.
int16_t ClientSet(int16_t handle, const char* name, const char* value);
int16_t ClientGet(int16_t handle, const char* name, char* buffer, uint16_t size);
// The value in one shared 128-byte buffer, valid until the next ClientRead; an empty text when
// the read failed.
const char* ClientRead(const char* name);
bool ClientIsOn(const char* name);                  // exactly "ON"
int32_t ClientReadNumber(const char* name);         // the leading decimal number, 0 for none
int16_t ClientSetOnOff(const char* name, bool on);
int16_t ClientSetNumber(const char* name, int32_t n);

// The text of a code (its magnitude: 5 and -5 give the same text); for a code without a text,
// "Invalid error number %d\n" filled in, in a buffer the next such call overwrites.
extern const char* const ClientErrorTable[CLIENT_ERROR_CODES];   // null where no text is given
const char* ClientErrorText(int16_t code);

// CGI. Registration passes the interface's answer through: 0 registered, 1 refused (also for a
// null handler, or beyond the 16 handler routines a program may have), 0x28CC no answer, so any
// other answer than 0 is a failure. The replies and the unregister report nothing. The reply data
// must stay valid until the reply is sent (in the server's next pass). The names registered are
// registered again whenever the library connects to a server anew (a restarted one).
typedef void (*ClientHandler)(const char* query);
uint16_t ClientCgiRegister(const char* name, ClientHandler handler);
uint16_t ClientCgiAttach(const char* name);   // with ClientCgiHandler as the handler
int16_t ClientCgiUnregister(const char* name);
const char* ClientCgiPoll(void);   // the pending query (the flag is cleared), else null
int16_t ClientCgiReplyFile(const char* name, const char* path);
int16_t ClientCgiReplyBuffer(const char* name, const char* data, int16_t length);
int16_t ClientCgiReplyError(const char* name, const char* message);
// The library's handler: copies the query and marks it pending; nothing else. It runs in the
// middle of the program's own code (on the host, on a thread of the library's own).
void ClientCgiHandler(const char* query);

// Events: 1 a key is waiting (looked at once per tick), 2 a CGI query is pending, 0 nothing.
int ClientPollEvent(void);
// 1 or 2, sleeping between ticks instead of spinning.
int ClientWaitEvent(void);

// The keyboard (standard input, raw on a terminal while open): keys are seen only while it is
// open. ClientReadKey gives the next key, 0..255, or -1 when none is waiting; it never blocks.
void ClientKeyboardOpen(void);
void ClientKeyboardClose(void);
int ClientReadKey(void);

// Mail, through a server with mail: the recipient, the subject (null or empty: no Subject
// header), the body (lines separated by CR, LF or CR LF) and the DOS path of a file that the
// server attaches (null: a plain message). Waits until the server has tried to send it. The
// mail's result (0 sent, or a mail code of protocol/protocol.h), -1 when another mail was pending, -7
// when a text is too long to hand over (each must lie within one 64 KiB segment, all of them
// within one call), -12 when no server with mail answered (a server without mail leaves the call
// unanswered), or a code of the transport as for ClientCall.
int16_t ClientSendMail(const char* recipient, const char* subject, const char* body, const char* attachment);

// The text screen, 80 x 25, written with ANSI sequences; code page 437 characters above 127 are
// written as their Unicode equivalents. Attributes: the colours of the PC text mode (15 bright
// white on black, 7 light grey on black).
void ScreenGoto(int column, int row);
void ScreenPutChar(uint8_t ch, uint8_t attribute, int count);   // the cursor does not move
void ScreenText(int column, int row, const char* text, uint8_t attribute);
void ScreenClear(void);

#ifdef __cplusplus
}
#endif
