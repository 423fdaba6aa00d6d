// The numbers the parts of the system exchange: the result codes of the control variables (as the
// server's store, its CVP replies, the local program interface and the client library give them),
// the texts that more than one part prints for them, the mail's result codes, and the local
// program interface itself (INT 2Fh with AX = API_SIGNATURE, the function number in BX, its
// parameter blocks) with the vectors and the tick the resident server and its programs share.
//
// The server, the client library, the bridge, the demonstration programs and the fuzzers include
// it; it includes nothing of the system. It is C as well as C++ (the client library's header is),
// so each constant is a macro with its type written out, the same in both languages.
#ifndef OZNI_PROTOCOL_PROTOCOL_H
#define OZNI_PROTOCOL_PROTOCOL_H
#include <stdint.h>

// ---- Result codes ----------------------------------------------------------------------------
// One numbering for the whole system: 0 is success, each failure a negative code of its own,
// named by its magnitude in the client library's text table.

// What the server gives: the store, the CVP methods and the local program interface.
#define CVP_OK ((int16_t)0)
#define CVP_REMOTE_HOST ((int16_t)-1)       // a set or get with a non-empty host text
#define CVP_NOT_FOUND ((int16_t)-5)
#define CVP_NO_ROOM ((int16_t)-6)
#define CVP_TOO_LONG ((int16_t)-7)
#define CVP_EXISTS ((int16_t)-9)
#define CVP_BAD_NAME ((int16_t)-13)
#define CVP_NAME_TOO_LONG ((int16_t)-14)
#define CVP_BUSY ((int16_t)-16)
#define CVP_BAD_REQUEST ((int16_t)-19)
#define CVP_BAD_VERSION ((int16_t)-20)
#define CVP_NO_CHANNEL_ROOM ((int16_t)-21)
#define CVP_NO_WATCH ((int16_t)-22)

// What a caller gives for a call that did not get its answer, and the codes that no part of the
// system produces but whose texts are in the client library's table.
#define CVP_BAD_ADDRESS ((int16_t)-1)
#define CVP_NO_REPLY ((int16_t)-2)         // no whole reply was read
#define CVP_NOT_AUTHORISED ((int16_t)-3)
#define CVP_BAD_HANDLE ((int16_t)-4)
#define CVP_TOO_MANY ((int16_t)-8)
#define CVP_NO_NETWORK ((int16_t)-10)
#define CVP_NETWORK ((int16_t)-11)
#define CVP_NOT_INSTALLED ((int16_t)-12)      // no server resident
#define CVP_NO_PROGRAM_ROOM ((int16_t)-23)    // the server has a place for no more programs
#define CVP_REFUSED ((int16_t)-24)            // this process may not use the server's socket
#define CVP_BAD_POINTER ((int16_t)-25)        // a far pointer of the call names no memory of the program
#define CVP_CONNECTION_LOST ((int16_t)-26)    // the server went before it answered: the call may have been done

// The texts that the client library's table and the bridge's reports both give.
#define CVP_TEXT_NO_REPLY "No reply"
#define CVP_TEXT_NOT_FOUND "No such variable"
#define CVP_TEXT_NO_ROOM "Set failed"
#define CVP_TEXT_TOO_LONG "Value too long"
#define CVP_TEXT_BUSY "CVP busy"

// The mail's result codes, written into the caller's MailBlock.
#define MAIL_OK ((int16_t)0)                // the relay accepted the message and the QUIT
#define MAIL_RCPT_TOO_LONG ((int16_t)3)     // recipient of 128 or more characters
#define MAIL_NO_HOST ((int16_t)4)           // smtp_host did not resolve
#define MAIL_NO_SOCKET ((int16_t)5)         // no socket could be created
#define MAIL_BAD_REPLY ((int16_t)6)         // refused or failed connection; no reply, or one below 0 or of 400 and above
#define MAIL_SEND_FAILED ((int16_t)7)       // a line could not be sent
#define MAIL_NO_ATTACHMENT ((int16_t)14)    // the file to attach cannot be opened (or read)
#define MAIL_BUSY ((int16_t)-1)             // another mail was pending (the interface's answer)

// ---- The local program interface ---------------------------------------------------------------

// AX of every call; a call that no server answers comes back with it unchanged.
#define API_SIGNATURE ((uint16_t)0x28CC)

// The functions (BX) and what AX answers.
#define API_CGI_REGISTER ((uint16_t)0)        // 0 registered, 1 failed
#define API_CGI_UNREGISTER ((uint16_t)1)      // 0 done, 1 no such name
#define API_CGI_REPLY_FILE ((uint16_t)2)      // 0 accepted, 1 refused
#define API_CGI_REPLY_BUFFER ((uint16_t)3)    // 0 accepted, 1 refused
#define API_VAR_CREATE ((uint16_t)10)         // the store's codes
#define API_VAR_DELETE ((uint16_t)11)
#define API_VAR_SET ((uint16_t)12)            // also -1 for a non-empty host
#define API_VAR_GET ((uint16_t)13)
#define API_SEND_MAIL ((uint16_t)20)          // the build with mail only

// The vectors the resident server hooks and raises.
#define TIMER_VECTOR ((uint8_t)0x08)
#define CRITICAL_ERROR_VECTOR ((uint8_t)0x24)
#define DOS_IDLE_VECTOR ((uint8_t)0x28)
#define MULTIPLEX_VECTOR ((uint8_t)0x2F)

// The timer's tick: about 18.2 a second.
#define MS_PER_TICK ((uint16_t)55)

// The parameter blocks. Far pointers are the offset word followed by the segment word.
#define API_BLOCK_BYTES 14
#define MAIL_BLOCK_BYTES 18
#pragma pack(push, 1)
// The parameter block of functions 10-13.
struct ApiBlock {
    uint32_t name;    // far pointer to the variable name
    uint32_t value;   // far pointer to the value (10, 12) or to the caller's output buffer (13)
    uint16_t size;    // size of the output buffer in bytes (13)
    uint32_t host;    // far pointer to a host text: empty means this server (12, 13); always a text
};
// The parameter block of function 20.
struct MailBlock {
    uint32_t recipient;
    uint32_t subject;      // null or empty: no Subject header
    uint32_t body;         // lines separated by CR, LF or CR LF
    uint32_t attachment;   // null: a plain message
    int16_t result;        // written by the server: 0, a mail code, or -1 when a mail was pending
};
#pragma pack(pop)
#ifdef __cplusplus
static_assert(sizeof(ApiBlock) == API_BLOCK_BYTES, "ApiBlock is laid out as the callers build it");
static_assert(sizeof(MailBlock) == MAIL_BLOCK_BYTES, "MailBlock is laid out as the callers build it");
#else
typedef struct ApiBlock ApiBlock;
typedef struct MailBlock MailBlock;
#endif

#endif
