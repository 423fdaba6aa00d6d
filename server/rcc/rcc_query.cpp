// RccCallback: the checks on the query, the action table and the handlers it selects.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "net/ascii_text.h"
#include "server/core/clocks.h"
#include "server/core/server_counters.h"
#include "server/core/settings.h"
#include "server/core/text.h"
#include "server/http/cgi_registry.h"
#include "server/http/upload.h"
#include "server/rcc/rcc.h"
#include "server/rcc/rcc_internal.h"

// RccAction: searched in index order with an exact comparison of the lower-cased action; the
// index selects the handler in RunAction.
const char* const RccAction[RCC_ACTIONS] = {
    "dir",    "act",          "download",    "upload+file", "upload",
    "new+directory", "mkdir", "delete",      "delete+directory", "rename+form",
    "rename", "copy",         "cancel",      "boot",        "settings",
};

namespace {

const char OVERWRITE[] = " overwrite=YES";
const char NEW_DIRECTORY_FIELD[] = "  <INPUT TYPE=\"text\" SIZE=14 NAME=\"path2\"><BR>\n";

// The query taken apart; the pointers point into text.
struct RccQuery {
    char text[RCC_QUERY_MAX + 2];   // + a spare byte, so an empty path at the end can become "."
    int action;             // index in RccAction
    const char* name;       // the action as asked, lower-cased
    char* path;             // never null once parsed
    const char* path2;      // null when the query has no "PATH2="
    const char* options;    // the words after the path's first space, null when none
    bool overwrite;
    const char* failure;    // the argument of the failure page
};

bool Fits(const char* path) { return strlen(path) < DOS_PATH_MAX; }

// The query's checks: -1 when it names an action of the table, else the text of its page.
int ParseQuery(const char* query, RccQuery* q) {
    q->failure = nullptr;
    // 2. Too long for the query buffer.
    if (strlen(query) > RCC_QUERY_MAX) return TEXT_QUERY_TOO_LONG;
    // 3. The overwrite box, wherever the form put it.
    CopyText(q->text, query, sizeof q->text);
    q->overwrite = false;
    if (char* box = strstr(q->text, OVERWRITE)) {
        q->overwrite = true;
        memmove(box, box + sizeof OVERWRITE - 1, strlen(box + sizeof OVERWRITE - 1) + 1);
    }
    // 4. An action and a path need a space between them.
    char* space = strchr(q->text, ' ');
    if (space == nullptr) {
        q->failure = q->text;
        return TEXT_NO_SPACE;
    }
    // 5. The action.
    *space = '\0';
    if (!TextStartsNoCase(q->text, "ACTION=", 7)) {
        q->failure = q->text;
        return TEXT_NO_ACTION_OR_PATH;
    }
    for (char* c = q->text + 7; *c != '\0'; c++) *c = AsciiLower(*c);
    q->name = q->text + 7;
    // 6. The path, and a second path or the options after it.
    char* rest = space + 1;
    if (!TextStartsNoCase(rest, "PATH=", 5)) {
        q->failure = rest;
        return TEXT_NO_ACTION_OR_PATH;
    }
    q->path = rest + 5;
    q->path2 = nullptr;
    q->options = nullptr;
    if (char* gap = strchr(q->path, ' ')) {
        if (TextStartsNoCase(gap + 1, "PATH2=", 6)) {
            *gap = '\0';
            q->path2 = gap + 7;
        } else {
            q->options = gap + 1;
        }
    }
    // 7. The action table.
    for (int i = 0; i < RCC_ACTIONS; i++) {
        if (strcmp(q->name, RccAction[i]) == 0) {
            q->action = i;
            return -1;
        }
    }
    q->failure = q->name;
    return TEXT_NO_SUCH_ACTION;
}

// An upload whose text is too long to take apart still gives up the temporary file POST wrote:
// it is named last, after " $File=".
void ForgetUpload(const char* query) {
    if (!TextStartsNoCase(query, "ACTION=upload ", 14)) return;
    const char* temporary = nullptr;
    for (const char* at = strstr(query, UPLOAD_FILE_REFERENCE); at != nullptr;
         at = strstr(at + 1, UPLOAD_FILE_REFERENCE))
        temporary = at + sizeof UPLOAD_FILE_REFERENCE - 1;
    if (temporary != nullptr) DosDelete(temporary);
}

// A path of more than 63 characters names nothing DOS can hold.
void PathTooLong(char* path) {
    RccErrno = DOS_ERR_PATH_NOT_FOUND;
    RccMessagePage(TEXT_NO_SUCH_ITEM, path, true);
}

void MakeDirectory(char* path, const char* name) {
    char full[DOS_PATH_MAX];
    char target[DOS_PATH_MAX];
    bool named = name != nullptr && name[0] != '\0';
    if (!RccFullPath(path, full)) return;
    // Without a name, or with a name too long for a DOS path, nothing is made.
    bool fits = RccJoin(target, sizeof target, full, named ? name : "");
    if (!named || !fits) {
        RccErrno = DOS_ERR_PATH_NOT_FOUND;
        RccMessagePage(TEXT_NOT_MADE, target, true);
        return;
    }
    if (DosMakeDir(target)) {
        RccDone("Made the directory", target);
        RccListDir(path);
        return;
    }
    RccNoteFailure();
    RccMessagePage(TEXT_NOT_MADE, target, true);
}

void Rename(char* path, const char* name, bool overwrite) {
    char dir[DOS_PATH_MAX];
    char target[DOS_PATH_MAX];
    RccCopy(dir, sizeof dir, path);
    ParentDir(dir);
    bool named = name != nullptr && name[0] != '\0';
    if (!named || !RccJoin(target, sizeof target, dir, name)) {
        RccErrno = DOS_ERR_PATH_NOT_FOUND;
        RccMessagePage(TEXT_NOT_RENAMED, path, true);
        return;
    }
    // Without the box an existing target is left alone; with it, the rename still never replaces.
    if (!overwrite && DosExists(target)) {
        RccPrintText(TEXT_EXISTS, target);
        RccMessagePage(TEXT_NOT_RENAMED, path, true);
        return;
    }
    if (DosRename(path, target)) {
        RccDone("Renamed", path, target);
        RccListDir(dir);
        return;
    }
    RccNoteFailure();
    RccMessagePage(TEXT_NOT_RENAMED, path, true);
}

// In the site's style a delete or a restart asks first. The confirmation page hands out a token
// that only its own button carries back; the action takes place once for it, so a reload of the
// result page, which still names the token, does nothing again. One confirmation is open at a
// time: the one a user was shown last.
struct RccConfirmation {
    uint32_t token;     // 0: none open
    int action;
    char path[DOS_PATH_MAX];
    uint32_t issued;    // tokens given so far, mixed into the next
};
RccConfirmation g_confirm;

uint32_t NewToken() {
    g_confirm.issued++;
    uint32_t x = MillisecondsNow() * 2654435761u ^ g_confirm.issued * 40503u ^ SecondsNow() << 16;
    x ^= x >> 15;
    x *= 2246822519u;
    x ^= x >> 13;
    return x != 0 ? x : 1;
}

// The question, the button that carries the token, and the way back without acting.
void ConfirmPage(int action, const char* path) {
    g_confirm.token = NewToken();
    g_confirm.action = action;
    RccCopy(g_confirm.path, sizeof g_confirm.path, path);
    const char* label = action == RCC_DELETE ? "Delete" : action == RCC_DELETE_DIRECTORY ? "Remove" : "Restart now";
    if (action == RCC_BOOT) RccPrintf("<H2>Restart the machine?</H2>\n");
    else RccPrintf("<H2>%s %s?</H2>\n", action == RCC_DELETE ? "Delete the file" : "Remove the directory", RccHtml(path));
    RccPrintf("<P>%s</P>\n", action == RCC_BOOT ? "Pages are not served while the machine starts again."
                                                        : "This cannot be undone.");
    RccPrintf("<FORM ACTION=/cgi-bin/rcc method=GET>\n");
    RccPrintf("    <INPUT TYPE=\"hidden\" name=\"action\" value=\"%s\">\n", RccAction[action]);
    RccPrintf("    <INPUT TYPE=\"hidden\" name=\"path\" value=\"%s\">\n", RccHtml(path));
    RccPrintf("    <INPUT TYPE=\"hidden\" name=\"path2\" value=\"%lu\">\n", static_cast<unsigned long>(g_confirm.token));
    RccPrintf("    <INPUT TYPE=\"submit\" value=\"%s\">\n</FORM>\n", label);
    char back[DOS_PATH_MAX];
    RccCopy(back, sizeof back, path);
    if (action != RCC_BOOT) ParentDir(back);
    RccForm(RCC_FORM_GET, RCC_DIR, back, nullptr, TEXT_BACK_BUTTON);
}

// True once for the token of the open confirmation, given back with its action and path.
bool TakeConfirmation(int action, const char* path, const char* given) {
    char* end = nullptr;
    unsigned long token = strtoul(given, &end, 10);
    bool match = g_confirm.token != 0 && end != given && *end == '\0' && token == g_confirm.token &&
                 action == g_confirm.action && strcmp(path, g_confirm.path) == 0;
    if (match) g_confirm.token = 0;
    return match;
}

// A delete or restart that names a second path asks first or carries its token: true when the
// action is to take place now, false when this page asked or said that nothing was done.
bool Confirmed(RccQuery* q) {
    if (!RccStyled() || q->path2 == nullptr) return true;   // as a program or an old page asks
    if (strcmp(q->path2, RCC_ASK) == 0) {
        ConfirmPage(q->action, q->path);
        return false;
    }
    if (TakeConfirmation(q->action, q->path, q->path2)) return true;
    RccPrintf("<P CLASS=\"message\">Nothing was done: this confirmation was used already or is out of date.</P>\n");
    if (q->action != RCC_BOOT) {
        ParentDir(q->path);
        RccListDir(q->path);
    }
    return false;
}

// The page of every action but download, between RccPageBegin and RccPageEnd.
void RunAction(RccQuery* q) {
    char full[DOS_PATH_MAX];
    char* path = q->path;
    if (q->action != RCC_UPLOAD && q->action != RCC_SETTINGS && q->action != RCC_BOOT && !Fits(path)) {
        PathTooLong(path);
        return;
    }
    switch (q->action) {
        case RCC_DIR:
            RccListDir(path[0] != '\0' ? path : ".");
            break;
        case RCC_ACT:
            RccItemActions(path);
            break;
        case RCC_UPLOAD_FILE:
            RccPrintText(TEXT_UPLOAD_HEADING, path);
            RccForm(RCC_FORM_POST, RCC_UPLOAD, path, LocalStrings[TEXT_UPLOAD_FIELDS], TEXT_SEND_BUTTON);
            RccForm(RCC_FORM_GET, RCC_DIR, path, nullptr, TEXT_BACK_BUTTON);
            break;
        case RCC_UPLOAD:
            RccUploadDone(path, q->overwrite);
            break;
        case RCC_NEW_DIRECTORY:
            if (!RccFullPath(path, full)) break;
            RccPrintText(TEXT_LISTING_HEADING, full);
            RccPrintText(TEXT_NEW_DIRECTORY_FORM);
            RccForm(RCC_FORM_GET, RCC_MKDIR, full, NEW_DIRECTORY_FIELD, TEXT_CREATE_BUTTON);
            RccForm(RCC_FORM_GET, RCC_DIR, full, nullptr, TEXT_BACK_BUTTON);
            break;
        case RCC_MKDIR:
            MakeDirectory(path, q->path2);
            break;
        case RCC_DELETE:
        case RCC_DELETE_DIRECTORY: {
            if (!Confirmed(q)) break;
            bool removed = q->action == RCC_DELETE ? DosDelete(path) : DosRemoveDir(path);
            if (removed) {
                RccDone(q->action == RCC_DELETE ? "Deleted" : "Removed the directory", path);
                ParentDir(path);
                RccListDir(path);
            } else {
                RccNoteFailure();
                RccMessagePage(q->action == RCC_DELETE ? TEXT_NOT_DELETED : TEXT_NOT_REMOVED, path, true);
            }
            break;
        }
        case RCC_RENAME_FORM:
            if (!RccFullPath(path, full)) break;
            RccItemHeading(full);
            RccPrintText(TEXT_RENAME_FORM);
            RccForm(RCC_FORM_GET, RCC_RENAME, full, LocalStrings[TEXT_RENAME_FIELDS], TEXT_RENAME_BUTTON);
            ParentDir(full);
            RccForm(RCC_FORM_GET, RCC_DIR, full, nullptr, TEXT_BACK_BUTTON);
            break;
        case RCC_RENAME:
            Rename(path, q->path2, q->overwrite);
            break;
        case RCC_COPY:
            ParentDir(path);
            RccPrintText(TEXT_NOT_PROVIDED, q->name);
            RccForm(RCC_FORM_GET, RCC_DIR, path, nullptr, TEXT_BACK_BUTTON);
            break;
        case RCC_CANCEL:
            ParentDir(path);
            RccListDir(path);
            break;
        case RCC_BOOT:
            if (!Confirmed(q)) break;
            // The page is finished and sent; the server pass restarts the machine at its end.
            RccPrintText(TEXT_RESTARTING);
            RequestReboot = 1;
            break;
        case RCC_SETTINGS:
            RccSettings(q->options);
            break;
        default:
            break;
    }
}

// The query's page, or the file named for the registry to send.
void Answer(const char* query) {
    static RccQuery q;   // static: the handler runs on the server task's stack
    int text = ParseQuery(query, &q);
    if (text == TEXT_QUERY_TOO_LONG) ForgetUpload(query);
    if (text >= 0) {
        RccTextPage(text, q.failure);
        return;
    }
    // 8. Download leaves the reply to the registry; a path the registry refuses gets a page.
    if (q.action == RCC_DOWNLOAD && Fits(q.path) && CgiRespondFile(RCC_NAME, q.path)) return;
    RccPageBegin();
    if (q.action == RCC_DOWNLOAD) PathTooLong(q.path);
    else RunAction(&q);
    RccPageEnd();
}

}  // namespace

void RccCallback(const char* query) {
    // 1. A fresh page and no failure yet.
    RccErrno = 0;
    RccPageForget();
    Answer(query);
    // A form posted here brought a temporary file, whatever it asked for: an upload has moved it
    // by now, and any other answer leaves it for the Centre, its owner, to remove.
    if (const char* temporary = CgiUploadOf(RCC_NAME)) DosDelete(temporary);
}
