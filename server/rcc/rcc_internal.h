// Shared between the Remote Control Centre's files: the page being built, the forms, and the
// handlers the action table runs.
#pragma once
#include <cstdint>

#include "platform/dos/dos_file.h"

// RccAction: the actions in table order; the index selects the handler (rcc_query.cpp).
enum RccActionIndex {
    RCC_DIR = 0,
    RCC_ACT = 1,
    RCC_DOWNLOAD = 2,
    RCC_UPLOAD_FILE = 3,
    RCC_UPLOAD = 4,
    RCC_NEW_DIRECTORY = 5,
    RCC_MKDIR = 6,
    RCC_DELETE = 7,
    RCC_DELETE_DIRECTORY = 8,
    RCC_RENAME_FORM = 9,
    RCC_RENAME = 10,
    RCC_COPY = 11,
    RCC_CANCEL = 12,
    RCC_BOOT = 13,
    RCC_SETTINGS = 14,
    RCC_ACTIONS = 15,
};
extern const char* const RccAction[RCC_ACTIONS];

// The roles of the LocalStrings texts the pages use.
enum RccText {
    TEXT_LISTING_HEADING = 0,
    TEXT_UPLOAD_BUTTON = 1,
    TEXT_NEW_DIRECTORY_BUTTON = 2,
    TEXT_UPLOAD_HEADING = 3,
    TEXT_DELETE_FILE_BUTTON = 4,
    TEXT_DELETE_DIRECTORY_BUTTON = 5,
    TEXT_CREATE_BUTTON = 6,
    TEXT_BACK_BUTTON = 7,
    TEXT_SEND_BUTTON = 8,
    TEXT_FREE_SPACE = 10,
    TEXT_NOT_DELETED = 11,
    TEXT_NOT_REMOVED = 12,
    TEXT_NEW_DIRECTORY_FORM = 13,
    TEXT_NOT_MADE = 14,
    TEXT_UPLOAD_FAILED = 15,
    TEXT_QUERY_TOO_LONG = 16,
    TEXT_NO_SPACE = 17,
    TEXT_NO_ACTION_OR_PATH = 18,
    TEXT_NO_SUCH_ACTION = 19,
    TEXT_NOT_PROVIDED = 20,
    TEXT_RESTARTING = 21,
    TEXT_RENAME_FILE_BUTTON = 22,
    TEXT_RENAME_DIRECTORY_BUTTON = 23,
    TEXT_RENAME_BUTTON = 24,
    TEXT_RENAME_FORM = 25,
    TEXT_NOT_RENAMED = 26,
    TEXT_UPLOAD_FIELDS = 27,
    TEXT_EXISTS = 28,
    TEXT_RENAME_FIELDS = 29,
    TEXT_NO_SUCH_ITEM = 30,
};

// The page: RccPageBegin resets the page request and the failed flag and sends the header;
// RccPageEnd sends what waits and finishes the registry's slot.
void RccPageBegin();
void RccPageForget();   // no page yet for this request
void RccPageEnd();
// Formatted output behind the waiting bytes. The waiting bytes are sent first when the piece may
// not fit; a piece longer than the whole buffer is cut. Nothing happens once the connection is
// known to be broken.
void RccPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A LocalStrings text with each "%s" replaced by arg (empty for none) and "%%" as "%"; any other
// "%" stands as it is, so a text never acts as a format of its own.
void RccPrintText(int text, const char* arg = nullptr);
// The page of one text: RccPageBegin, the text with its argument, RccPageEnd.
void RccTextPage(int text, const char* arg);

constexpr int RCC_FORM_GET = 0;
constexpr int RCC_FORM_POST = 1;
// One form: hidden action and path, the extra HTML if any, a submit button with the label text.
void RccForm(int kind, int action, const char* path, const char* extra, int label);
// The message line (the text with the path, and the DOS error text when an operation failed),
// then a button back to a listing: of the path's directory when goUp, else of the path. The path
// is cut in place by goUp.
void RccMessagePage(int text, char* path, bool goUp);
// The pages in the site's style (site_style): its stylesheet, navigation and viewport, a
// confirmation before a delete or a restart, and a line saying what was done.
bool RccStyled();
// The second path of a delete or restart that asks first ("PATH2=ask"), as a form field.
constexpr const char* RCC_ASK = "ask";
constexpr const char* RCC_ASK_FIELD = "    <INPUT TYPE=\"hidden\" name=\"path2\" value=\"ask\">\n";
// The heading that names the item of an actions or rename page.
void RccItemHeading(const char* path);
// The line saying what was done ("Deleted C:\X.", "Renamed C:\X to C:\Y."); only when styled.
void RccDone(const char* what, const char* path, const char* path2 = nullptr);
// In the site's style, the names of a full path in the case the listing shows them in (the full
// form of a path has them in capitals); unchanged otherwise.
void RccListedCase(char* full);
// CanonicalPath for a handler: false once the page says that the path (shown as given) names
// nothing, with the DOS error.
bool RccFullPath(const char* path, char* full);
// Copies a page of the web root into the page: 0, or -1 when it cannot be opened.
int RccSendTemplate(const char* name);

// The DOS error of the last failed operation of this request, 0 when none failed; the message
// line shows its text.
extern int RccErrno;
void RccNoteFailure();     // RccErrno = DosLastError()
const char* RccErrorText(int code);

// The handlers beyond the simple ones of the action table.
void RccListDir(const char* path);
void RccItemActions(const char* path);
void RccUploadDone(const char* text, bool overwrite);
void RccSettings(const char* options);

// Escaped copies of a name or path for the page, valid until the next call with the same slot
// (0 or 1): RccHtml for text and attribute values ("&", "<", ">" and a double quote as entities),
// RccUrl for a link's query (bytes the query decoding or a browser would take apart as "%" and two
// hexadecimal digits). Names that DOS can hold come through unchanged.
const char* RccHtml(const char* text, int slot = 0);
const char* RccUrl(const char* text, int slot = 0);

// Text helpers: bounded copy that tells whether everything fit, and the path joined with a name.
bool RccCopy(char* out, int size, const char* text);
// dir, a "\" unless dir ends with one, name: false (out cut) when it does not fit size.
bool RccJoin(char* out, int size, const char* dir, const char* name);
