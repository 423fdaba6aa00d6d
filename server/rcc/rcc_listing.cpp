// The directory listing with its drive links, and the actions page of one item.
#include <cstring>

#include "server/rcc/rcc.h"
#include "server/rcc/rcc_internal.h"

namespace {

constexpr int NAME_COLUMN = 13;   // names are padded to this width (an 8.3 name and a space)
constexpr int FIRST_DRIVE = 1;    // A:
constexpr int LAST_DRIVE = 6;     // F:
constexpr int FLOPPY_B = 2;       // B: is never offered

// The entry's line: the actions icon, the name as a link, then [DIR] or the size, date and time.
void ListEntry(const char* full, const DosFindData* e) {
    if (e->name[0] == '.') {
        if (e->name[1] == '.')
            RccPrintf(" <A HREF=\"/cgi-bin/rcc?ACTION=dir&PATH=%s\\..\"><IMG SRC=\"/updir.gif\" "
                      "ALT=\"Parent directory\" BORDER=0 WIDTH=32 HEIGHT=24></A>\n", RccUrl(full));
        return;
    }
    int pad = NAME_COLUMN - static_cast<int>(strlen(e->name));
    if (pad < 0) pad = 0;
    RccPrintf(" <A HREF=\"/cgi-bin/rcc?ACTION=act&PATH=%s%s\"><IMG SRC=\"/act.gif\" ALT=\"Actions\" "
              "BORDER=0 WIDTH=12 HEIGHT=12></A>", RccUrl(full), RccUrl(e->name, 1));
    if (e->attributes & DOS_ATTR_DIRECTORY) {
        RccPrintf(" <A HREF=\"/cgi-bin/rcc?ACTION=dir&PATH=%s%s\">%s</A>%*s", RccUrl(full), RccUrl(e->name, 1),
                  RccHtml(e->name), pad, "");
        RccPrintf("[DIR]        ");
    } else {
        char size[32];
        FormatThousands(e->size, size);
        RccPrintf(" <A HREF=\"/cgi-bin/rcc?ACTION=Download&PATH=%s%s\">%s</A>%*s", RccUrl(full),
                  RccUrl(e->name, 1), RccHtml(e->name), pad, "");
        RccPrintf("%12s ", size);
    }
    // DOS packed date and time: (year-1980)<<9 | month<<5 | day, hour<<11 | minute<<5 | second/2.
    RccPrintf(" %2d/%02d/%02d   %2d:%02d\n", (e->date >> 5) & 15, e->date & 31, 1980 + (e->date >> 9),
              e->time >> 11, (e->time >> 5) & 63);
}

}  // namespace

void RccListDir(const char* path) {
    // The drives that exist: a table 640 pixels wide, or in the site's style a line that wraps on
    // a phone's screen.
    bool styled = RccStyled();
    RccPrintf(styled ? "<P CLASS=\"drives\">Drives:\n" : "<FONT FACE=Arial SIZE=+2>\n");
    if (!styled) RccPrintf("<TABLE WIDTH=640>\n");
    for (int drive = FIRST_DRIVE; drive <= LAST_DRIVE; drive++) {
        if (drive == FLOPPY_B || !DriveExists(drive)) continue;
        char letter = static_cast<char>('A' + drive - 1);
        if (styled) {
            RccPrintf("  <A HREF=\"/cgi-bin/rcc?ACTION=dir&amp;PATH=%c:\\\">%c:</A>\n", letter, letter);
            continue;
        }
        RccPrintf("  <TD><A HREF=\"/cgi-bin/rcc?ACTION=dir&PATH=%c:\\\">\n", letter);
        RccPrintf("    %c:</A>\n", letter);
        RccPrintf("  </TD>\n");
    }
    if (!styled) RccPrintf("</TABLE>\n");
    RccPrintf(styled ? "</P>\n" : "</FONT>\n");
    // The directory's full name heads the listing; a path DOS cannot name gets a message.
    char full[DOS_PATH_MAX + 1];   // + the backslash added below
    if (!RccFullPath(path, full)) return;
    RccPrintText(TEXT_LISTING_HEADING, full);
    // Upload and new directory.
    RccPrintf(styled ? "<DIV CLASS=\"buttons\">\n" : "<TABLE WIDTH=640 CELLSPACING=0 BORDER=0><TR><TD>\n");
    RccForm(RCC_FORM_GET, RCC_UPLOAD_FILE, full, nullptr, TEXT_UPLOAD_BUTTON);
    if (!styled) RccPrintf("</TD><TD>\n");
    RccForm(RCC_FORM_GET, RCC_NEW_DIRECTORY, full, nullptr, TEXT_NEW_DIRECTORY_BUTTON);
    RccPrintf(styled ? "</DIV>\n" : "</TD></TR></TABLE>\n");
    RccPrintf("<PRE>\n");
    // Every entry in the order DOS returns them.
    size_t n = strlen(full);
    if (n == 0 || full[n - 1] != '\\') {
        full[n++] = '\\';
        full[n] = '\0';
    }
    char pattern[DOS_PATH_MAX + 4];
    memcpy(pattern, full, n);
    memcpy(pattern + n, "*.*", 4);
    DosFindData entry;
    for (bool more = DosFindFirst(pattern, DOS_ATTR_DIRECTORY, &entry); more; more = DosFindNext(&entry))
        ListEntry(full, &entry);
    // The drive's free space.
    uint64_t freeBytes;
    if (DosFreeSpace(full[0], &freeBytes)) {
        char text[32];
        FormatThousands(freeBytes, text);
        RccPrintText(TEXT_FREE_SPACE, text);
    }
    RccPrintf("</PRE>\n");
}

void RccItemActions(const char* path) {
    char full[DOS_PATH_MAX] = "";
    DosFindData entry;
    bool named = CanonicalPath(path, full);
    if (!named || !DosFindFirst(full, DOS_ATTR_DIRECTORY, &entry)) {
        RccErrno = named ? DOS_ERR_FILE_NOT_FOUND : DosLastError();   // a search ends with "no more files"
        char shown[DOS_PATH_MAX];
        RccCopy(shown, sizeof shown, full[0] != '\0' ? full : path);
        RccMessagePage(TEXT_NO_SUCH_ITEM, shown, true);
        return;
    }
    DosFindClose(&entry);
    RccListedCase(full);
    // In the site's style a delete asks first: its button leads to the confirmation page.
    const char* ask = RccStyled() ? RCC_ASK_FIELD : nullptr;
    if (RccStyled()) RccPrintf("<H2>%s</H2>\n", RccHtml(full));
    else RccPrintf("<font face=Arial size=+1>%s</font><P>\n", RccHtml(full));
    if (entry.attributes & DOS_ATTR_DIRECTORY) {
        RccForm(RCC_FORM_GET, RCC_RENAME_FORM, full, nullptr, TEXT_RENAME_DIRECTORY_BUTTON);
        RccForm(RCC_FORM_GET, RCC_DELETE_DIRECTORY, full, ask, TEXT_DELETE_DIRECTORY_BUTTON);
    } else {
        RccForm(RCC_FORM_GET, RCC_RENAME_FORM, full, nullptr, TEXT_RENAME_FILE_BUTTON);
        RccForm(RCC_FORM_GET, RCC_DELETE, full, ask, TEXT_DELETE_FILE_BUTTON);
    }
    ParentDir(full);
    RccForm(RCC_FORM_GET, RCC_DIR, full, nullptr, TEXT_BACK_BUTTON);
}
