// Kept variables: the store's named variables written to a text file and read back at start-up.
#include "server/vars/kept_variables.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/dos/dos_file.h"
#include "server/core/clocks.h"
#include "server/core/settings.h"
#include "server/core/text.h"
#include "server/vars/var_store.h"

namespace {

constexpr int KEPT_IO_SIZE = 512;   // one sector: the file is written and read in pieces of it

// Where a save stands. Each step after the write acts on whole files, and a failed one is tried
// again from RETIRE_OLD: while the new snapshot is complete, deleting the old one and moving the
// current one aside lose nothing.
enum SaveStage : uint8_t {
    SAVE_IDLE,           // nothing under way
    SAVE_WRITE_NEW,      // the snapshot goes to NAME.NEW
    SAVE_RETIRE_OLD,     // NAME.OLD is deleted
    SAVE_MOVE_CURRENT,   // the file becomes NAME.OLD
    SAVE_PLACE_NEW,      // NAME.NEW becomes the file
};

// What the reader makes of the file's bytes: the check is made on every pass; `create` makes the
// variables of the lines as they end (the second pass, once the first found the file whole).
struct LineReader {
    bool create;
    uint32_t sum;            // CRC-32 (not yet inverted) of the bytes so far
    uint32_t sumAtLine;      // of the bytes before the current line
    bool lastLineChecks;     // the last whole line is "#CHECK" with the sum of what came before
    bool lastLineForm;       // the last whole line is a "#CHECK" line, right or wrong
    bool atLineStart;
    // The current line.
    enum { START, COMMENT, NAME, VALUE } part;
    char head[16];           // its first bytes: a check line is 16 with its LF
    int length;
    int pending;             // escape bytes held back: 1 after "%", 2 after "%X"
    char pendingHex;
    bool bad;                // the line cannot be a variable: too long, a NUL, no "="
    int nameLength;
    int valueLength;
    // What the lines gave.
    uint16_t lines;          // of variables
    uint16_t created;
};

// The state of the kept variables: one record, reset by KeptVariablesReset.
struct KeptState {
    bool on;                 // persist names something and the file names are usable
    bool loading;            // the start-up creates are the file's own, no change
    volatile bool due;       // a kept variable changed since the snapshot last taken
    SaveStage stage;
    bool failing;            // a failed step was reported; the next success says so
    bool placedKnown;        // placedSum is the check of the file in place
    uint32_t placedSum;
    uint32_t freshSum;       // the check of NAME.NEW once it is written whole
    bool triedKnown;
    uint32_t triedSecond;    // SecondsNow of the last save tried
    char current[DOS_PATH_MAX];    // the file itself, as persist_file gives it
    char fresh[DOS_PATH_MAX];      // NAME.NEW
    char previous[DOS_PATH_MAX];   // NAME.OLD
    // The write's pieces and the read's.
    char io[KEPT_IO_SIZE];
    int ioUsed;
    bool ioFailed;
    int ioHandle;
    LineReader reader;
    // The variable of a line being read: its name and value as decoded.
    char name[VAR_NAME_MAX + 1];
    char value[VAR_BUFFER_MAX];
};

KeptState Kept;

// A line on the console, seen at once: standard output may be a pipe.
__attribute__((format(printf, 1, 2))) void Say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    fflush(stdout);
}

const char HEADER[] = "# Kept variables: NAME=VALUE a line, %XX for a byte, %% for %; the last line checks the rest\n";
const char CHECK[] = "#CHECK ";
constexpr int CHECK_LINE = 16;   // "#CHECK XXXXXXXX\n"

// ---- The check ------------------------------------------------------------------------------

uint32_t SumByte(uint32_t sum, uint8_t byte) {
    sum ^= byte;
    for (int bit = 0; bit < 8; bit++) sum = (sum >> 1) ^ (0xEDB88320u & (0u - (sum & 1u)));
    return sum;
}

uint32_t SumBytes(uint32_t sum, const char* text, size_t n) {
    for (size_t i = 0; i < n; i++) sum = SumByte(sum, static_cast<uint8_t>(text[i]));
    return sum;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

char HexChar(int v) { return static_cast<char>(v < 10 ? '0' + v : 'A' + v - 10); }

// ---- Names ----------------------------------------------------------------------------------

// Derives NAME.NEW and NAME.OLD from the file's name; false when they would not fit or would be
// the file itself.
bool SideNames() {
    const char* file = Kept.current;
    size_t n = strlen(file);
    size_t base = n;
    for (size_t i = n; i > 0; i--) {
        char c = file[i - 1];
        if (c == '\\' || c == '/' || c == ':') break;
        if (c == '.') {
            base = i - 1;
            break;
        }
    }
    if (n == 0 || base + 4 >= static_cast<size_t>(DOS_PATH_MAX)) return false;
    if (TextEqualNoCase(file + base, ".NEW") || TextEqualNoCase(file + base, ".OLD")) return false;
    memcpy(Kept.fresh, file, base);
    memcpy(Kept.fresh + base, ".NEW", 5);
    memcpy(Kept.previous, file, base);
    memcpy(Kept.previous + base, ".OLD", 5);
    return true;
}

bool NameMatches(const char* name, size_t n) {
    const char* item = Settings.persist;
    while (*item != '\0') {
        const char* comma = strchr(item, ',');
        size_t length = comma != nullptr ? static_cast<size_t>(comma - item) : strlen(item);
        if (length > 0 && item[length - 1] == '*') {
            if (n >= length - 1 && memcmp(name, item, length - 1) == 0) return true;
        } else if (length > 0 && length == n && memcmp(name, item, n) == 0) {
            return true;
        }
        if (comma == nullptr) break;
        item = comma + 1;
    }
    return false;
}

size_t NameLength(const char* name) {
    const char* eq = strchr(name, '=');
    return eq != nullptr ? static_cast<size_t>(eq - name) : strlen(name);
}

// ---- Writing --------------------------------------------------------------------------------

// The snapshot's bytes go to the check and, while a file is open, to its pieces. The check sees
// LF line ends; the file gets CR LF.
void Put(const char* text, size_t n, uint32_t* sum) {
    *sum = SumBytes(*sum, text, n);
    if (Kept.ioHandle < 0) return;
    for (size_t i = 0; i < n && !Kept.ioFailed; i++) {
        if (text[i] == '\n') {
            if (Kept.ioUsed == KEPT_IO_SIZE) {
                int32_t w = DosWrite(Kept.ioHandle, Kept.io, KEPT_IO_SIZE);
                Kept.ioFailed = w != KEPT_IO_SIZE;
                Kept.ioUsed = 0;
            }
            Kept.io[Kept.ioUsed++] = '\r';
        }
        if (Kept.ioUsed == KEPT_IO_SIZE) {
            int32_t w = DosWrite(Kept.ioHandle, Kept.io, KEPT_IO_SIZE);   // a short write: disk full
            Kept.ioFailed = w != KEPT_IO_SIZE;
            Kept.ioUsed = 0;
        }
        Kept.io[Kept.ioUsed++] = text[i];
    }
}

// Escapes as EncodeValue does; a leading "#" of a name too.
void PutEscaped(const char* text, size_t n, bool isName, uint32_t* sum) {
    for (size_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x80 && c != '%' && !(isName && i == 0 && c == '#')) {
            Put(text + i, 1, sum);
        } else if (c == '%') {
            Put("%%", 2, sum);
        } else {
            const char escape[3] = {'%', HexChar(c >> 4), HexChar(c & 0x0F)};
            Put(escape, 3, sum);
        }
    }
}

// The snapshot of the kept variables: to the check alone, or to the open file as well. The entries
// are read in place: nothing changes the store while the server pass runs this.
uint32_t Compose() {
    uint32_t sum = 0xFFFFFFFFu;
    Put(HEADER, sizeof HEADER - 1, &sum);
    const char* entry = StoreEntryAt(0);
    for (; entry != nullptr && *entry != '\0'; entry += strlen(entry) + 1) {
        size_t n = NameLength(entry);
        if (!NameMatches(entry, n)) continue;
        PutEscaped(entry, n, true, &sum);
        Put("=", 1, &sum);
        const char* value = entry + n + 1;
        PutEscaped(value, strlen(value), false, &sum);
        Put("\n", 1, &sum);
    }
    return ~sum;
}

// Writes the whole snapshot as NAME.NEW; its check in *sum. False at any failed call.
bool WriteFresh(uint32_t* sum) {
    Kept.ioHandle = DosCreate(Kept.fresh);
    if (Kept.ioHandle < 0) return false;
    Kept.ioUsed = 0;
    Kept.ioFailed = false;
    *sum = Compose();
    char check[CHECK_LINE + 1];
    snprintf(check, sizeof check, "%s%08X\n", CHECK, static_cast<unsigned>(*sum));
    uint32_t ignored = 0;
    Put(check, CHECK_LINE, &ignored);
    if (!Kept.ioFailed && Kept.ioUsed > 0)
        Kept.ioFailed = DosWrite(Kept.ioHandle, Kept.io, static_cast<uint16_t>(Kept.ioUsed)) != Kept.ioUsed;
    bool closed = DosClose(Kept.ioHandle) == 0;
    Kept.ioHandle = -1;
    return !Kept.ioFailed && closed;
}

bool Missing() { return DosLastError() == DOS_ERR_FILE_NOT_FOUND; }

void SaveFailed() {
    if (Kept.stage != SAVE_WRITE_NEW) Kept.stage = SAVE_RETIRE_OLD;
    if (Kept.failing) return;
    Kept.failing = true;
    Say("Kept variables: %s cannot be saved (disk full or a write error); trying again every second\n",
           Kept.current);
}

// One save from where the last one stopped.
void Save() {
    if (Kept.stage == SAVE_IDLE) {
        // A snapshot like the one in place needs no write.
        Kept.due = false;
        uint32_t sum = Compose();
        if (Kept.placedKnown && sum == Kept.placedSum) return;
        Kept.stage = SAVE_WRITE_NEW;
    }
    if (Kept.stage == SAVE_WRITE_NEW) {
        Kept.due = false;   // a change from here on is the next snapshot's
        if (!WriteFresh(&Kept.freshSum)) {
            DosDelete(Kept.fresh);   // what a full disk took is given back
            return SaveFailed();
        }
        Kept.stage = SAVE_RETIRE_OLD;
    }
    if (Kept.stage == SAVE_RETIRE_OLD) {
        if (!DosDelete(Kept.previous) && !Missing()) return SaveFailed();
        Kept.stage = SAVE_MOVE_CURRENT;
    }
    if (Kept.stage == SAVE_MOVE_CURRENT) {
        if (!DosRename(Kept.current, Kept.previous) && !Missing()) return SaveFailed();
        Kept.stage = SAVE_PLACE_NEW;
    }
    if (!DosRename(Kept.fresh, Kept.current)) return SaveFailed();
    Kept.stage = SAVE_IDLE;
    Kept.placedKnown = true;
    Kept.placedSum = Kept.freshSum;
    if (Kept.failing) Say("Kept variables: %s saved again\n", Kept.current);
    Kept.failing = false;
}

// ---- Reading --------------------------------------------------------------------------------

void StartLine(LineReader* r) {
    r->part = LineReader::START;
    r->sumAtLine = r->sum;
    r->length = 0;
    r->pending = 0;
    r->bad = false;
    r->nameLength = 0;
    r->valueLength = 0;
}

// One decoded byte of the line's name or value.
void Decoded(LineReader* r, char c) {
    if (c == '\0') {
        r->bad = true;   // a store's text ends at its NUL
        return;
    }
    if (r->part == LineReader::NAME) {
        if (r->nameLength >= VAR_NAME_MAX) r->bad = true;
        else Kept.name[r->nameLength++] = c;
    } else {
        if (r->valueLength >= VAR_BUFFER_MAX - 1) r->bad = true;
        else Kept.value[r->valueLength++] = c;
    }
}

// Undoes the escapes: %% and %XX (either case); a "%" that begins neither stands for itself, as a
// person may write it.
void Escaped(LineReader* r, char c) {
    if (r->pending == 1) {
        r->pending = 0;
        if (c == '%') return Decoded(r, '%');
        if (HexValue(c) >= 0) {
            r->pending = 2;
            r->pendingHex = c;
            return;
        }
        Decoded(r, '%');
    } else if (r->pending == 2) {
        r->pending = 0;
        if (HexValue(c) >= 0) return Decoded(r, static_cast<char>(HexValue(r->pendingHex) * 16 + HexValue(c)));
        Decoded(r, '%');
        Decoded(r, r->pendingHex);
    }
    if (c == '%') r->pending = 1;
    else Decoded(r, c);
}

// What is held back of an escape, as it was written.
void FlushEscape(LineReader* r) {
    if (r->pending >= 1) Decoded(r, '%');
    if (r->pending == 2) Decoded(r, r->pendingHex);
    r->pending = 0;
}

bool IsCheckLine(const LineReader* r) {
    if (r->length != CHECK_LINE || memcmp(r->head, CHECK, sizeof CHECK - 1) != 0) return false;
    uint32_t said = 0;
    for (int i = sizeof CHECK - 1; i < CHECK_LINE - 1; i++) {
        int v = HexValue(r->head[i]);
        if (v < 0) return false;
        said = said * 16 + static_cast<uint32_t>(v);
    }
    return said == ~r->sumAtLine;
}

void EndLine(LineReader* r) {
    r->lastLineChecks = IsCheckLine(r);
    r->lastLineForm = r->length == CHECK_LINE && memcmp(r->head, CHECK, sizeof CHECK - 1) == 0;
    if (r->part == LineReader::NAME) r->bad = true;   // no "="
    if (r->part == LineReader::NAME || r->part == LineReader::VALUE) {
        FlushEscape(r);
        r->lines++;
        Kept.name[r->nameLength] = '\0';
        Kept.value[r->valueLength] = '\0';
        if (r->create && !r->bad && KeptName(Kept.name) && StoreCreate(Kept.name, Kept.value) == CVP_OK)
            r->created++;
    }
    r->atLineStart = true;
}

void ReadByte(LineReader* r, char c) {
    if (r->atLineStart) {
        StartLine(r);
        r->atLineStart = false;
    }
    r->sum = SumByte(r->sum, static_cast<uint8_t>(c));
    if (r->length < static_cast<int>(sizeof r->head)) r->head[r->length] = c;
    if (r->length < CHECK_LINE + 1) r->length++;
    if (c == '\n') return EndLine(r);
    r->lastLineChecks = false;   // more follows the last whole line
    r->lastLineForm = false;
    if (r->part == LineReader::START) r->part = c == '#' ? LineReader::COMMENT : LineReader::NAME;
    if (r->part == LineReader::NAME && c == '=') {
        FlushEscape(r);
        r->part = LineReader::VALUE;
    } else if (r->part != LineReader::COMMENT) {
        Escaped(r, c);
    }
}

enum ReadResult { READ_MISSING, READ_FAILED, READ_BAD, READ_GOOD };

// Reads one file through the line reader; READ_GOOD when it ends with a line that checks it.
ReadResult ReadFile(const char* path, bool create, uint32_t* sum) {
    LineReader& r = Kept.reader;
    memset(&r, 0, sizeof r);
    r.create = create;
    r.sum = 0xFFFFFFFFu;
    r.atLineStart = true;
    int h = DosOpen(path, DOS_READ | DOS_TEXT);
    if (h < 0) return Missing() || DosLastError() == DOS_ERR_PATH_NOT_FOUND ? READ_MISSING : READ_FAILED;
    int32_t n;
    while ((n = DosRead(h, Kept.io, KEPT_IO_SIZE)) > 0)
        for (int32_t i = 0; i < n; i++) ReadByte(&r, Kept.io[i]);
    DosClose(h);
    if (n < 0) return READ_FAILED;
    // The sum of what a check line checks: the lines before the last when that is one.
    bool checkLineLast = r.atLineStart && r.lastLineForm;
    *sum = checkLineLast ? ~r.sumAtLine : ~r.sum;
    return checkLineLast && r.lastLineChecks ? READ_GOOD : READ_BAD;
}

// Which file the variables came from.
enum Source { FROM_NONE, FROM_FRESH, FROM_CURRENT, FROM_PREVIOUS };

Source Load() {
    const char* const paths[] = {Kept.fresh, Kept.current, Kept.previous};
    const Source sources[] = {FROM_FRESH, FROM_CURRENT, FROM_PREVIOUS};
    for (int i = 0; i < 3; i++) {
        uint32_t sum = 0;
        ReadResult found = ReadFile(paths[i], false, &sum);
        if (found == READ_MISSING) continue;
        if (found == READ_FAILED) {
            Say("Kept variables: %s cannot be read; ignored\n", paths[i]);
            continue;
        }
        if (found == READ_BAD) {
            // The sum lets a person who changed the file on purpose write its check line.
            Say("Kept variables: %s fails its check (its lines sum to %08X); ignored\n", paths[i],
                   static_cast<unsigned>(sum));
            continue;
        }
        Kept.loading = true;
        uint32_t again = 0;
        ReadResult read = ReadFile(paths[i], true, &again);
        Kept.loading = false;
        if (read != READ_GOOD || again != sum) {
            Say("Kept variables: %s changed while it was read\n", paths[i]);
        }
        Say("Kept variables: %u of %u read from %s\n", static_cast<unsigned>(Kept.reader.created),
               static_cast<unsigned>(Kept.reader.lines), paths[i]);
        if (sources[i] == FROM_FRESH) Kept.freshSum = sum;
        if (sources[i] == FROM_CURRENT) {
            Kept.placedKnown = true;
            Kept.placedSum = sum;
        }
        return sources[i];
    }
    return FROM_NONE;
}

}  // namespace

bool KeptName(const char* name) { return NameMatches(name, NameLength(name)); }

void KeptVariablesRestore(bool storeReady) {
    KeptVariablesReset();
    if (!storeReady || Settings.persist[0] == '\0') return;
    CopyText(Kept.current, Settings.persistFile, sizeof Kept.current);
    if (!SideNames()) {
        Say("Kept variables: %s leaves no room for the names .NEW and .OLD beside it; nothing is kept\n",
               Kept.current);
        return;
    }
    Kept.on = true;
    switch (Load()) {
        case FROM_FRESH:
            Kept.stage = SAVE_RETIRE_OLD;   // a save cut off after its write: put it in place
            break;
        case FROM_PREVIOUS:
            Kept.due = true;                // the file in place failed: a good one replaces it
            break;
        default:
            break;
    }
}

void KeptVariableChanged(const char* name) {
    if (Kept.on && !Kept.loading && KeptName(name)) Kept.due = true;
}

void KeptVariablesPass(bool now) {
    if (!Kept.on || (!Kept.due && Kept.stage == SAVE_IDLE)) return;
    uint32_t second = SecondsNow();
    if (!now && Kept.triedKnown && second == Kept.triedSecond) return;
    Kept.triedKnown = true;
    Kept.triedSecond = second;
    Save();
}

void KeptVariablesFlush() { KeptVariablesPass(true); }

void KeptVariablesReset() {
    memset(&Kept, 0, sizeof Kept);
    Kept.ioHandle = -1;
}

uint32_t KeptTextSum(const char* text, size_t n) { return ~SumBytes(0xFFFFFFFFu, text, n); }

bool KeptSavePending() { return Kept.due || Kept.stage != SAVE_IDLE; }
