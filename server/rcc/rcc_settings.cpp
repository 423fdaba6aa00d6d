// The settings: DATE and TIME options set the DOS date and time.
#include <cstring>

#include "net/ascii_text.h"
#include "server/core/clocks.h"
#include "server/core/text.h"
#include "server/rcc/rcc_internal.h"

namespace {

constexpr int NUMBER_MAX = 99999;   // more digits are read but no longer counted

// Skips n characters, never past the end.
const char* Skip(const char* c, int n) {
    for (; n > 0 && *c != '\0'; n--) c++;
    return c;
}

// The decimal number at c (leading digits; none reads 0).
int Number(const char* c) { return static_cast<int>(AsciiLeadingNumber(c, NUMBER_MAX)); }

// Two characters, then the separator if one follows: where the next field begins.
const char* NextField(const char* c, char separator) {
    c = Skip(c, 2);
    return *c == separator ? c + 1 : c;
}

// The date and time are set together, or not at all: a date DOS refuses after it took the time
// puts the time back as it was.
void SetDateAndTime(const CalendarTime* t) {
    CalendarTime before;
    GetCalendarTime(&before);
    if (SetCalendarTime(t) == 0) {
        RccPrintf("<h2>Date and time updated</h2>");
        return;
    }
    SetCalendarTime(&before);
    RccPrintf("<h2>Error updating Date and time</h2>");
}

// In the site's style, settings without options are the page that sets them: the clock as it
// reads now, in the fields the options are read from.
void SettingsForm() {
    CalendarTime now;
    GetCalendarTime(&now);
    RccPrintf("<H2>Date and time</H2>\n<P>The machine's clock reads %02d-%02d-%04d %02d:%02d:%02d.</P>\n",
              now.mday, now.mon + 1, now.year + 1900, now.hour, now.min, now.sec);
    RccPrintf("<FORM ACTION=/cgi-bin/rcc method=GET>\n");
    RccPrintf("    <INPUT TYPE=\"hidden\" name=\"action\" value=\"settings\">\n");
    RccPrintf("    <INPUT TYPE=\"hidden\" name=\"path\" value=\"C:\\\">\n");
    RccPrintf("    <LABEL>Date <INPUT TYPE=\"text\" NAME=\"DATE\" SIZE=\"10\" VALUE=\"%02d-%02d-%04d\"></LABEL>\n",
              now.mday, now.mon + 1, now.year + 1900);
    RccPrintf("    <LABEL>Time <INPUT TYPE=\"text\" NAME=\"TIME\" SIZE=\"8\" VALUE=\"%02d:%02d:%02d\"></LABEL>\n",
              now.hour, now.min, now.sec);
    RccPrintf("    <INPUT TYPE=\"submit\" value=\"Set the date and time\">\n</FORM>\n");
    RccPrintf("<P CLASS=\"muted\">Day-month-year and hours:minutes:seconds.</P>\n");
}

}  // namespace

void RccSettings(const char* options) {
    if ((options == nullptr || options[0] == '\0') && RccStyled()) {
        SettingsForm();
        return;
    }
    // Settings without options, or a time without a date before it, change nothing.
    if (options == nullptr || options[0] == '\0') {
        RccPrintf("<h2>Error updating Date and time</h2>");
        return;
    }
    CalendarTime t = {};
    bool haveDate = false;
    for (const char* word = options; *word != '\0';) {
        const char* next = strchr(word, ' ');
        if (TextStartsNoCase(word, "DATE", 4)) {
            const char* c = Skip(word, 5);
            t.mday = Number(c);
            c = NextField(c, '-');
            int month = Number(c);
            t.mon = month > 0 ? month - 1 : month;
            c = NextField(c, '-');
            int year = Number(c);
            t.year = year >= 100 ? year - 1900 : year;
            haveDate = true;   // nothing is set yet
        } else if (TextStartsNoCase(word, "TIME", 4)) {
            const char* c = Skip(word, 5);
            t.hour = Number(c);
            c = NextField(c, ':');
            t.min = Number(c);
            c = NextField(c, ':');
            t.sec = Number(c);
            if (haveDate) SetDateAndTime(&t);
            else RccPrintf("<h2>Error updating Date and time</h2>");
        } else {
            RccPrintf("Unknown setting option '%s'<br><br>\n", RccHtml(word));
            return;
        }
        if (next == nullptr) return;
        word = next + 1;
    }
}
