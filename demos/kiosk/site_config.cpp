// The installation's "ozni.cfg", read as the server reads it from the directory it starts in: the
// kiosk looks only at site_style, which gives its page the site's look.
#include <cctype>
#include <cstring>

#include "demos/kiosk/vending.h"
#include "platform/dos/dos_file.h"

namespace {

constexpr const char* CONFIG_FILE = "ozni.cfg";
constexpr const char* SITE_STYLE_KEY = "site_style";
constexpr int CONFIG_LINE_SIZE = 80;   // the server's line buffer: a longer line goes on as a new line
constexpr int CONFIG_WORD_SIZE = 16;   // enough for the key and the values "on" and "off"

bool SameNoCase(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        if (toupper(static_cast<unsigned char>(*a)) != toupper(static_cast<unsigned char>(*b))) return false;
    }
    return *a == *b;
}

// Copies the word at text up to a space, `stop` or the line end, cut to fit; returns where it ended.
const char* TakeWord(const char* text, char stop, char* word) {
    int n = 0;
    for (; *text != '\0' && *text != ' ' && *text != stop && *text != '\n' && *text != '\r'; ++text) {
        if (n < CONFIG_WORD_SIZE - 1) word[n++] = *text;
    }
    word[n] = '\0';
    return text;
}

}  // namespace

void ReadSiteStyle() {
    int handle = DosOpen(CONFIG_FILE, DOS_READ | DOS_TEXT);
    if (handle < 0) return;
    char line[CONFIG_LINE_SIZE];
    // A key = value line: the key runs to a space or '=', the value from after the '=' and its
    // spaces to a space or the line end; a key given twice takes the later value.
    while (DosGets(handle, line, sizeof line)) {
        const char* eq = strchr(line, '=');
        if (eq == nullptr) continue;
        char key[CONFIG_WORD_SIZE], value[CONFIG_WORD_SIZE];
        TakeWord(line, '=', key);
        const char* p = eq + 1;
        while (*p == ' ') ++p;
        TakeWord(p, '\0', value);
        if (SameNoCase(key, SITE_STYLE_KEY)) Kiosk.siteStyle = SameNoCase(value, "on");
    }
    DosClose(handle);
}
