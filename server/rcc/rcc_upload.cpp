// The end of an upload: the temporary file that POST wrote becomes the file the form named.
#include <cstring>

#include "server/core/text.h"
#include "server/http/request.h"
#include "server/http/upload.h"
#include "server/http/upload_form.h"
#include "server/rcc/rcc.h"
#include "server/rcc/rcc_internal.h"

namespace {

const char FILE_FIELD[] = "uploadname";
const char FILE_NAME[] = " filename=";

// The drive a path names: its letter, or C:, the current drive.
char DriveOf(const char* path) {
    if (path[0] != '\0' && path[1] == ':') return static_cast<char>(path[0] & ~0x20);
    return 'C';
}

// Where the client's file name starts in "uploadname filename=...": browsers send the file field's
// attributes as "name=\"uploadname\"; filename=...", so a ";" after the field's name is passed over.
char* FileName(char* text) {
    if (!TextStartsNoCase(text, FILE_FIELD, sizeof FILE_FIELD - 1)) return nullptr;
    text += sizeof FILE_FIELD - 1;
    if (*text == ';') text++;
    if (!TextStartsNoCase(text, FILE_NAME, sizeof FILE_NAME - 1)) return nullptr;
    return text + sizeof FILE_NAME - 1;
}

// The upload text taken apart: false when it does not have the shape POST gives it.
struct UploadText {
    char text[2 * DOS_PATH_MAX + RCC_QUERY_MAX];
    char* directory;
    char* base;
    char* temporary;   // set as soon as it is found, also when a later check fails
};

bool ParseUpload(const char* from, UploadText* u) {
    u->temporary = nullptr;
    CopyText(u->text, from, sizeof u->text);
    // 1. The directory, up to the first space.
    u->directory = u->text;
    char* space = strchr(u->text, ' ');
    if (space == nullptr) return false;
    *space = '\0';
    // 3 first: the temporary file is the one POST made, whatever else is wrong with the text.
    char* field = FileName(space + 1);
    char* nameEnd = field != nullptr ? strchr(field, '=') : nullptr;
    if (nameEnd == nullptr || !TextStartsNoCase(nameEnd + 1, UPLOAD_FILE_REFERENCE, sizeof UPLOAD_FILE_REFERENCE - 1))
        return false;
    u->temporary = nameEnd + sizeof UPLOAD_FILE_REFERENCE;
    // 2. The base name of the client's file.
    *nameEnd = '\0';
    u->base = const_cast<char*>(ClientBaseName(field, nameEnd));
    return true;
}

// Moves or copies the temporary file to the target: true when the target holds the upload.
bool PlaceFile(const char* temporary, const char* target) {
    if (DriveOf(temporary) != DriveOf(target)) {
        if (CopyFile(temporary, target) != 0) return false;
        DosDelete(temporary);
        return true;
    }
    DosDelete(target);   // a missing target is no error; an existing one was allowed by the box
    if (DosRename(temporary, target)) return true;
    RccNoteFailure();
    return false;
}

}  // namespace

int CopyFile(const char* source, const char* target) {
    int from = DosOpen(source, DOS_READ);
    if (from < 0) {
        RccNoteFailure();
        return -1;
    }
    int to = DosCreate(target);
    if (to < 0) {
        RccNoteFailure();
        DosClose(from);
        return -1;
    }
    // Through IoBuffer: the request that brought the upload is done with it.
    bool ok = true;
    for (;;) {
        int32_t n = DosRead(from, IoBuffer, IO_BUFFER_SIZE);
        if (n == 0) break;
        if (n < 0 || DosWrite(to, IoBuffer, static_cast<uint16_t>(n)) != n) {
            RccNoteFailure();
            ok = false;
            break;
        }
    }
    DosClose(from);
    DosClose(to);
    if (ok) return 0;
    DosDelete(target);   // only a target this copy created
    return -1;
}

void RccUploadDone(const char* text, bool overwrite) {
    static UploadText u;   // static: the handler runs on the server task's stack
    bool parsed = ParseUpload(text, &u);
    char target[DOS_PATH_MAX] = "";
    bool done = false;
    // 4. The target: the directory and the base name, which must name something and fit.
    if (parsed && u.base[0] != '\0' && strlen(u.directory) < DOS_PATH_MAX &&
        RccJoin(target, sizeof target, u.directory, u.base)) {
        // 5. Without the box an existing file stays as it is.
        if (!overwrite && DosExists(target)) {
            RccPrintText(TEXT_EXISTS, target);
        } else {
            // 6. The temporary file becomes the target, moved on its drive or copied across.
            done = PlaceFile(u.temporary, target);
        }
    } else if (parsed) {
        RccErrno = DOS_ERR_PATH_NOT_FOUND;
    }
    // 7. Success.
    char directory[DOS_PATH_MAX];
    RccCopy(directory, sizeof directory, u.directory);
    if (done) {
        RccDone("Uploaded", target);
        if (RccSendTemplate("uploadok.htm") != 0) RccListDir(directory);
        return;
    }
    // 8. Failure: the temporary file goes.
    if (u.temporary != nullptr) DosDelete(u.temporary);
    if (RccSendTemplate("uploadfl.htm") != 0) RccMessagePage(TEXT_UPLOAD_FAILED, directory, false);
}
