// The multipart form reader of POST file upload: its states, the argument text and the cut of
// client file names.
#include "server/http/upload_form.h"

#include <cstddef>
#include <cstring>

#include "net/ascii_text.h"
#include "server/core/text.h"

static const char DISPOSITION[] = "Content-Disposition: form-data; name=";
static const char CONTENT_TYPE[] = "Content-Type:";
static const char UPLOAD_FIELD[] = "uploadname";   // the upload field's name, case significant
static const char FILE_REFERENCE[] = "&$File=";
static const char FILE_NAME[] = "filename=";

// The closing delimiter: CR LF "--" boundary "--" CR LF.
constexpr int32_t CLOSING_DELIMITER_EXTRA = 8;

enum FormState {
    FORM_EXPECT_BOUNDARY,      // a delimiter line
    FORM_EXPECT_DISPOSITION,   // the part's Content-Disposition line
    FORM_FIELD_HEADERS,        // after a text field's disposition
    FORM_UPLOAD_HEADERS,       // after the upload field's disposition
    FORM_FIELD_VALUE,          // the one line of a text field's value
    FORM_SKIP_LINE,            // the empty line before a file part's data
    FORM_FILE_DATA,            // the cursor stands on the first file byte
    FORM_DONE,
    FORM_FAILED,
};

// Appends as much of text as fits the argument text.
static void AppendArg(char* args, const char* text) {
    size_t n = strlen(args);
    CopyText(args + n, text, UPLOAD_ARGS_SIZE - n);
}

// A '%' followed by two hexadecimal digits is an escape the registry's decoding turns into its
// byte, as it always has.
static bool StartsEscape(const char* s) { return s[0] == '%' && AsciiHexDigit(s[1]) >= 0 && AsciiHexDigit(s[2]) >= 0; }

// Appends a form's text (a field's value, a part's disposition) as much as fits, so that the CGI
// reads it as it came: every '%' that starts no escape is doubled, which the decoding turns back
// into one. The text then decodes on its own, whatever comes before or after it in the argument
// text.
static void AppendFormText(char* args, const char* text) {
    size_t n = strlen(args);
    for (const char* s = text; *s != '\0' && n < UPLOAD_ARGS_SIZE - 1; s++) {
        if (*s == '%' && !StartsEscape(s)) {
            if (n + 2 > UPLOAD_ARGS_SIZE - 1) break;   // both halves or neither
            args[n++] = '%';
        }
        args[n++] = *s;
    }
    args[n] = '\0';
}

// The longest start of the argument text, at most `room` characters, that ends between two
// tokens of the decoding, so that cutting it there leaves no escape half.
static size_t TokenBoundaryWithin(const char* args, size_t room) {
    size_t at = 0;
    while (args[at] != '\0') {
        int c;
        size_t next = at + static_cast<size_t>(DecodeArgToken(args + at, &c));
        if (next > room) break;
        at = next;
    }
    return at;
}

// How many bytes the text's first `upTo` characters decode to (the tokens that start before).
static size_t DecodedLength(const char* args, size_t upTo) {
    size_t decoded = 0;
    for (const char* p = args; *p != '\0' && static_cast<size_t>(p - args) < upTo;) {
        int c;
        p += DecodeArgToken(p, &c);
        if (c >= 0) decoded++;
    }
    return decoded;
}

// Cuts the first client file name from `from` on that still holds a separator: the name runs
// from a decoded "filename=" (any case) to the next decoded "=", as the CGI reads it, and loses
// everything up to and including its last decoded "\", "/" or ":". Whole tokens are removed, so
// what follows decodes as before. False when every such name is a base name already.
static bool CutOneFileName(char* args, size_t from) {
    const size_t keyLength = sizeof FILE_NAME - 1;
    char recent[sizeof FILE_NAME - 1];   // the last decoded bytes, oldest first
    size_t held = 0;
    for (char* p = args; *p != '\0';) {
        int c;
        const bool inside = static_cast<size_t>(p - args) >= from;
        p += DecodeArgToken(p, &c);
        if (c < 0 || !inside) continue;
        if (held == keyLength) {
            memmove(recent, recent + 1, keyLength - 1);
            held--;
        }
        recent[held++] = AsciiLower(static_cast<char>(c));
        if (held < keyLength || memcmp(recent, FILE_NAME, keyLength) != 0) continue;
        char* cutTo = nullptr;
        for (char* q = p; *q != '\0';) {
            int d;
            int n = DecodeArgToken(q, &d);
            if (d == '=') break;
            q += n;
            if (d >= 0 && IsClientNameSeparator(static_cast<char>(d))) cutTo = q;
        }
        if (cutTo != nullptr) {
            memmove(p, cutTo, strlen(cutTo) + 1);
            return true;
        }
    }
    return false;
}

// The text after the file reference is appended must still bring the reference to the CGI whole
// once decoded: a field that ends in an unfinished escape would swallow its "&", and one that
// decodes to a NUL would end the text before it.
static bool ReferenceSurvives(const char* args, const char* reference) {
    char decoded[UPLOAD_ARGS_SIZE];
    char decodedReference[UPLOAD_ARGS_SIZE];
    DecodeArgs(args, decoded);
    DecodeArgs(reference, decodedReference);
    size_t n = strlen(decoded);
    size_t r = strlen(decodedReference);
    return n >= r && strcmp(decoded + n - r, decodedReference) == 0;
}

// The next line of the form, as ReadLine gives it, with a line end split across receives read as
// one (before the file data, its second byte would otherwise be the file's first): 0 when a line
// was read, 2 when the data ran out first.
static int ReadFormLine(HttpRequest* req, char* line) {
    if (!TakeOwedLineEnd(req, IO_BUFFER_SIZE)) return 2;
    return ReadLine(req, line, UPLOAD_LINE_SIZE);
}

// Where the file part's data starts: the argument text is closed with the reference to the
// temporary file, and the body's bookkeeping moves from lines to bytes.
// The client's file name is the file part's alone (filePartAt: where its disposition starts in
// the argument text); a text field that holds the same words reaches the CGI as it came.
static bool StartFileData(HttpRequest* req, const char* tmpName, uint32_t startLines, size_t filePartAt,
                          UploadForm* form) {
    char reference[UPLOAD_ARGS_SIZE];
    CopyText(reference, FILE_REFERENCE, sizeof reference);
    AppendArg(reference, tmpName);
    // The reference always fits: the fields before it are cut to make room, between tokens.
    size_t room = UPLOAD_ARGS_SIZE - 1 - strlen(reference);
    if (strlen(form->args) > room) form->args[TokenBoundaryWithin(form->args, room)] = '\0';
    while (CutOneFileName(form->args, filePartAt)) {
    }
    form->filePartAt = static_cast<uint16_t>(DecodedLength(form->args, filePartAt));
    AppendArg(form->args, reference);
    if (!ReferenceSurvives(form->args, reference)) return false;
    // The empty line before the data may still owe its LF; it is taken from the body, not beyond.
    int32_t left = req->contentLength - static_cast<int32_t>(req->lineBytes - startLines);
    if (left > 0 && !TakeOwedLineEnd(req, left < IO_BUFFER_SIZE ? left : IO_BUFFER_SIZE)) return false;
    // The body bytes consumed as lines so far; what remains is file data and the closing delimiter.
    req->contentLength -= static_cast<int32_t>(req->lineBytes - startLines);
    form->fileBytesLeft = req->contentLength - static_cast<int32_t>(strlen(req->boundary)) - CLOSING_DELIMITER_EXTRA;
    form->fileSize = form->fileBytesLeft;
    form->piece = static_cast<int16_t>(req->length - (req->cursor - req->buffer));
    form->receiveNeeded = (form->piece == 0);
    return true;
}

bool ReadUploadForm(HttpRequest* req, const char* tmpName, UploadForm* form) {
    form->args[0] = '\0';
    // The line end of the headers may be split across receives too; its partner is not body.
    if (!TakeOwedLineEnd(req, IO_BUFFER_SIZE)) return false;
    uint32_t startLines = req->lineBytes;
    size_t partAt = 0;   // where the latest part's disposition starts in the argument text
    char line[UPLOAD_LINE_SIZE];
    FormState state = FORM_EXPECT_BOUNDARY;
    while (state != FORM_DONE && state != FORM_FAILED) {
        // Every state but the file data works on the next line; running out of data fails.
        if (state != FORM_FILE_DATA && ReadFormLine(req, line) == 2) {
            state = FORM_FAILED;
            break;
        }
        switch (state) {
            case FORM_EXPECT_BOUNDARY:
                // The two leading characters, normally dashes, are not examined.
                state = (strlen(line) >= 2 && strcmp(line + 2, req->boundary) == 0) ? FORM_EXPECT_DISPOSITION
                                                                                      : FORM_FAILED;
                break;
            case FORM_EXPECT_DISPOSITION:
                if (!TextStartsNoCase(line, DISPOSITION, sizeof DISPOSITION - 1)) {
                    state = FORM_FAILED;
                    break;
                }
                // The quoted field name and any attributes after it, then "=" before the value.
                if (form->args[0] != '\0') AppendArg(form->args, "&");
                partAt = strlen(form->args);
                AppendFormText(form->args, line + sizeof DISPOSITION - 1);
                AppendArg(form->args, "=");
                state = strstr(line, UPLOAD_FIELD) != nullptr ? FORM_UPLOAD_HEADERS : FORM_FIELD_HEADERS;
                break;
            case FORM_FIELD_HEADERS:
                // A Content-Type makes it a file part under another field's name.
                if (line[0] == '\0')
                    state = FORM_FIELD_VALUE;
                else if (TextStartsNoCase(line, CONTENT_TYPE, sizeof CONTENT_TYPE - 1))
                    state = FORM_SKIP_LINE;
                else
                    state = FORM_FAILED;
                break;
            case FORM_UPLOAD_HEADERS:
                state = line[0] == '\0' ? FORM_FILE_DATA : FORM_SKIP_LINE;
                break;
            case FORM_FIELD_VALUE:
                // One line: a second one fails at the next delimiter test.
                AppendFormText(form->args, line);
                state = FORM_EXPECT_BOUNDARY;
                break;
            case FORM_SKIP_LINE:
                state = FORM_FILE_DATA;
                break;
            case FORM_FILE_DATA:
                state = StartFileData(req, tmpName, startLines, partAt, form) ? FORM_DONE : FORM_FAILED;
                break;
            case FORM_DONE:
            case FORM_FAILED:
                break;
        }
    }
    return state == FORM_DONE;
}
