// The data file "vending.dat": sections opened by "[" lines, key=value lines in the selected one.
#include <cstring>

#include "demos/kiosk/vending.h"
#include "net/ascii_text.h"
#include "platform/dos/dos_file.h"

namespace {

bool StartsWith(const char* text, const char* prefix) {
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

// One line of the selected section. Lines are matched by their start; what no key starts is
// ignored. Numbers keep their low 16 bits; the status is cut to its field.
void TakeLine(const char* line) {
    VendingState& v = Kiosk.vending;
    if (StartsWith(line, "status=")) {
        const char* text = line + strlen("status=");
        size_t n = strnlen(text, sizeof v.status - 1);
        memcpy(v.status, text, n);
        v.status[n] = '\0';
    } else if (StartsWith(line, "coke=")) {
        v.coke = static_cast<int16_t>(AsciiSignedNumber(line + strlen("coke=")));
    } else if (StartsWith(line, "orange=")) {
        v.orange = static_cast<int16_t>(AsciiSignedNumber(line + strlen("orange=")));
    } else if (StartsWith(line, "7up=")) {
        v.sevenUp = static_cast<int16_t>(AsciiSignedNumber(line + strlen("7up=")));
    } else if (StartsWith(line, "takings=")) {
        v.takingsDollars = static_cast<int16_t>(AsciiSignedNumber(line + strlen("takings=")));
    }
}

}  // namespace

void LoadVendingData(const char* section) {
    int handle = DosOpen(VENDING_DATA_FILE, DOS_READ | DOS_TEXT);
    if (handle < 0) return;
    bool selected = false;
    char line[VENDING_LINE_SIZE];
    // A line longer than the buffer comes in pieces, each read as a line of its own.
    while (DosGets(handle, line, sizeof line)) {
        line[strcspn(line, "\n")] = '\0';
        if (line[0] == '[') {
            selected = StartsWith(line + 1, section);
        } else if (selected) {
            TakeLine(line);
        }
    }
    DosClose(handle);
}
