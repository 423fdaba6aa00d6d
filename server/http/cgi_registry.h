// The CGI registry: names with handler routines, and the hand-off of requests with a query.
//
// A program registers a name such as "/cgi-bin/rcc" with a handler. A request for that name with a
// query is handed to the handler and its connection kept; the program then names a file or a block
// of bytes as the reply (or writes the reply itself and finishes), and the next server pass sends
// it on the kept connection and closes that.
#pragma once
#include <cstdint>

constexpr int CGI_SLOTS = 4;
constexpr int CGI_NAME_SIZE = 64;          // names and reply file paths: 63 characters and the NUL
constexpr int CGI_REPLY_DATA_MAX = 32767;  // reply bytes kept per slot

// A handler gets the decoded query; the text is valid only during the call. It is a routine of
// the server itself (the Remote Control Centre), or the far entry of a handler in a local program,
// which the platform calls in that program (LocalCallHandler).
typedef void (*CgiRoutine)(const char* query);
struct CgiHandler {
    CgiRoutine routine;   // a routine of the server, or null
    uint16_t program;     // else the local program that registered the handler (1..)
    uint32_t entry;       // and the handler's far entry in that program
};

// Slot states: FREE -> (register) IDLE -> (hand-off) WAITING -> (respond, finish) READY
// -> (reply sent) IDLE; unregister returns a slot to FREE from any state.
constexpr uint16_t CGI_FREE = 0;
constexpr uint16_t CGI_IDLE = 1;
constexpr uint16_t CGI_WAITING = 2;
constexpr uint16_t CGI_READY = 3;

// Reply kinds.
constexpr uint16_t CGI_REPLY_FILE = 0;
constexpr uint16_t CGI_REPLY_DATA = 1;
constexpr uint16_t CGI_REPLY_NONE = 3;

// Hand-off results.
constexpr int CGI_NO_SUCH_NAME = 0;
constexpr int CGI_HANDED_OFF = 2;
constexpr int CGI_BUSY = 3;

// False for a name of 64 or more characters, no handler, or no free slot.
bool CgiRegister(const char* name, CgiRoutine routine);
bool CgiRegisterProgram(const char* name, uint16_t program, uint32_t entry);
// Marks the first slot of that name as serving the server's own pages and the user only: a
// request that a browser marks as made by another site's page is refused before the hand-off
// (HTTP's 403), so that a page elsewhere cannot make a logged-in browser act on it. False when no
// slot has the name.
bool CgiKeepToOwnSite(const char* name);
// True when the slot a request path names (resolved as for the hand-off) was so marked.
bool CgiRefusesOtherSites(const char* path);
// Frees every slot the program registered (its connection ended), as CgiUnregister does.
void CgiUnregisterProgram(uint16_t program);
// Frees the first slot of that name; a request still outstanding on it has its connection closed,
// since no reply can come for it any more. False when no slot has the name.
bool CgiUnregister(const char* name);
// The replies of a slot that is WAITING; false (slot unchanged) for any other slot. A reply file
// path of 64 or more characters is refused. The reply bytes are copied, so the caller's memory
// need not outlive the call; a negative length counts as 0.
bool CgiRespondFile(const char* name, const char* path);
bool CgiRespondBuffer(const char* name, const char* data, int16_t length);
bool CgiFinish(const char* name);   // the program wrote the reply itself
// Decodes the query in place and calls the handler of the name that the path resolves to
// (request_path.h; the name's case still counts): CGI_HANDED_OFF, CGI_NO_SUCH_NAME (also for the
// datagram socket, whose requests never reach a handler), or CGI_BUSY.
int CgiHandOff(int16_t socket, const char* path, char* query);
// The same for an upload, whose temporary file goes with the request: once the reply has been
// sent (or the slot's program has gone), the file is deleted unless the handler took it (moved,
// renamed or deleted it), so that uploads never fill the drive or use up the temporary names.
int CgiHandOffUpload(int16_t socket, const char* path, char* query, const char* upload);
// The temporary upload file that came with the name's outstanding request, for its handler while
// it runs (the Remote Control Centre removes it when the form asked for anything but an upload),
// or null when that request brought none.
const char* CgiUploadOf(const char* name);
// True when a slot is registered under the name the request path resolves to, as for the hand-off
// (whatever its state): a request for any other path has no handler to go to.
bool CgiNameRegistered(const char* path);
// The connection the slot of that name holds; -1 when no slot has the name or it holds none.
int16_t CgiSocket(const char* name);
// One step of the server pass: every READY slot gets its reply sent, its connection closed, its
// upload's temporary file deleted, and becomes IDLE. A reply whose connection was forgotten is
// dropped.
void SendCgiReplies();
// The server pass closed this socket: a slot waiting on it forgets it.
void CgiForgetSocket(int16_t socket);
// Slots holding a request whose reply has not gone yet (WAITING or READY), for the metrics page.
int CgiSlotsBusy();

// ---- Test interface -------------------------------------------------------------------------
void CgiReset();          // all slots free
int CgiSlotsInUse();      // slots not CGI_FREE
