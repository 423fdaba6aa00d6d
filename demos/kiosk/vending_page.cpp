// The answer to a query: the action it asks for, and the page written piece by piece into the
// page buffer: the plain page, or with site_style the same machine in the site's look (its
// stylesheet, a viewport for a phone, the site's navigation and a line saying what was done).
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "client/client.h"
#include "demos/kiosk/vending.h"

namespace {

constexpr const char* ACTION_KEYWORD = "ACTION=";
constexpr size_t ACTION_KEYWORD_LENGTH = 7;
constexpr const char* FOOTER_NOTICE =
    "This page was written by kiosk, a program running beside Ozni Brantor on this computer.";

// Appends one formatted piece; a piece that does not fit is cut at the end of the buffer.
__attribute__((format(printf, 1, 2))) void Put(const char* format, ...) {
    int room = PAGE_BUFFER_SIZE - Kiosk.pageLength;
    if (room <= 1) return;
    va_list args;
    va_start(args, format);
    int n = vsnprintf(Kiosk.pageBuffer + Kiosk.pageLength, room, format, args);
    va_end(args);
    if (n < 0) return;
    Kiosk.pageLength += n < room ? n : room - 1;
}

bool HasKeyword(const char* query) {
    for (size_t i = 0; i < ACTION_KEYWORD_LENGTH; ++i) {
        if (toupper(static_cast<unsigned char>(query[i])) != ACTION_KEYWORD[i]) return false;
    }
    return true;
}

void SetStatus(const char* status) {
    snprintf(Kiosk.vending.status, sizeof Kiosk.vending.status, "%s", status);
    Kiosk.changed = true;
}

// "suspend" suspends a machine that is not suspended already; any other value, and "suspend"
// while suspended, puts the machine back to "OK". An empty value changes nothing.
void TakeAction(const char* value) {
    if (value[0] == '\0') return;
    if (strcmp(value, "suspend") == 0 && strcmp(Kiosk.vending.status, "Suspended") != 0) {
        SetStatus("Suspended");
    } else if (strcmp(Kiosk.vending.status, "OK") != 0) {
        SetStatus("OK");
    }
}

void PutHeader() {
    Put("<HTML>\n<HEAD>\n<TITLE>Vending machine CGI demonstration</TITLE>\n</HEAD>\n");
    Put("<BODY bgcolor=\"#FFFFFF\">\n");
    Put("<H1>Vending machine CGI demonstration</H1>\n");
    Put("<A HREF=/demos.htm><H3>Back to demonstrations</H3></A>\n");
    Put("<HR>\n");
}

// The form that suspends a working machine or resumes a suspended one; any other status has none.
void PutForm(const char* status) {
    bool ok = strcmp(status, "OK") == 0;
    if (!ok && strcmp(status, "Suspended") != 0) return;
    Put("     <td><form ACTION=\"/cgi-bin/kiosk\" method=\"GET\">\n");
    if (ok) {
        Put("     <input type=\"hidden\" name=\"action\" value=\"suspend\">\n");
        Put("     <p align=\"center\"><input type=\"submit\" value=\"Suspend vending\"></p>\n");
    } else {
        Put("     <input type=\"hidden\" name=\"action\" value=\"resume\">\n");
        Put("     <p align=\"center\"><input type=\"submit\" value=\"Resume vending\"></p>\n");
    }
    Put("     </form>\n");
    Put("     </td>\n");
}

void PutBody() {
    const VendingState& v = Kiosk.vending;
    Put("<h2>Vending Machine: %s</h2>\n<HR>\n", VENDING_MACHINE);
    if (strcmp(v.status, "Jammed") == 0) {
        Put("<p><strong>Status : <FONT COLOR=\"#FF0000\">%s</FONT></strong></p>\n", v.status);
    } else {
        Put("<p><strong>Status : %s</strong></p>\n", v.status);
    }
    Put("<p><strong>Current stock:</strong></p>\n");
    Put("<font face=\"Arial\">\n");
    Put("<table border=\"1\" width=\"50%%\">\n");
    Put("  <tr>\n");
    Put("     <td><strong><CENTER>Cans of Orange<p>%d</CENTER></strong>\n", v.orange);
    Put("     </td>\n");
    Put("     <td><strong><CENTER>Cans of Coke<p>%d</CENTER></strong>\n", v.coke);
    Put("     </td>\n");
    Put("     <td><strong><CENTER>Cans of 7-Up<p>%d</CENTER></strong>\n", v.sevenUp);
    Put("     </td>\n");
    Put("  </tr>\n");
    Put("</table></font>\n");
    Put("<p><strong>Takings: $%d.%2.2d</strong></p>\n", v.takingsDollars, v.takingsCents);
    Put("<table border=\"0\" width=\"50%%\">\n");
    Put("  <tr>\n");
    PutForm(v.status);
    Put("  </tr>\n");
    Put("</table>\n");
}

void PutFooter() {
    Put("<HR>\n");
    Put("<font size=\"2\">%s</font>\n", FOOTER_NOTICE);
    Put("</BODY>\n</HTML>\n");
}

// The status comes from the data file as any text, so the styled page writes it as text.
void PutEscaped(const char* text) {
    for (; *text != '\0'; ++text) {
        switch (*text) {
        case '<': Put("&lt;"); break;
        case '>': Put("&gt;"); break;
        case '&': Put("&amp;"); break;
        case '"': Put("&quot;"); break;
        default: Put("%c", *text); break;
        }
    }
}

void PutStyledHeader() {
    Put("<HTML>\n<HEAD><TITLE>The vending machine - %s</TITLE>\n", VENDING_MACHINE);
    Put("<META NAME=\"viewport\" CONTENT=\"width=device-width, initial-scale=1\">\n");
    Put("<LINK REL=\"stylesheet\" HREF=\"/site.css\"><LINK REL=\"icon\" HREF=\"/favicon.ico\">\n");
    Put("</HEAD>\n<BODY>\n");
    Put("<NAV><A HREF=\"/\">Home</A><A HREF=\"/lift.htm\">Lift</A><A HREF=\"/vars.htm\">Variables</A>"
        "<A HREF=\"/demos.htm\">Demonstrations</A>"
        "<A HREF=\"/cgi-bin/rcc?ACTION=dir&amp;PATH=C:\\\">Remote Control Centre</A></NAV>\n");
    Put("<H1>Vending machine: %s</H1>\n", VENDING_MACHINE);
}

// `before` is the status the query found: a line says what the action did to it.
void PutStyledBody(const char* before) {
    const VendingState& v = Kiosk.vending;
    Put("<DIV CLASS=\"card\">\n");
    if (strcmp(before, v.status) != 0) {
        Put("<P CLASS=\"done\">%s</P>\n", strcmp(v.status, "Suspended") == 0 ? "Vending suspended." : "Vending resumed.");
    }
    Put("<P>Status: <STRONG%s>", strcmp(v.status, "OK") == 0 ? " CLASS=\"on\"" : strcmp(v.status, "Suspended") == 0 ? "" : " CLASS=\"error\"");
    PutEscaped(v.status);
    Put("</STRONG></P>\n");
    Put("<TABLE>\n<TR><TH>Orange</TH><TH>Coke</TH><TH>7-Up</TH></TR>\n");
    Put("<TR><TD>%d cans</TD><TD>%d cans</TD><TD>%d cans</TD></TR>\n</TABLE>\n", v.orange, v.coke, v.sevenUp);
    Put("<P>Takings: <STRONG>$%d.%2.2d</STRONG></P>\n", v.takingsDollars, v.takingsCents);
    bool ok = strcmp(v.status, "OK") == 0;
    if (ok || strcmp(v.status, "Suspended") == 0) {
        Put("<FORM ACTION=\"/cgi-bin/kiosk\" METHOD=\"GET\"><INPUT TYPE=\"hidden\" NAME=\"action\" VALUE=\"%s\">"
            "<INPUT TYPE=\"submit\" VALUE=\"%s\"></FORM>\n",
            ok ? "suspend" : "resume", ok ? "Suspend vending" : "Resume vending");
    } else {
        Put("<P><A HREF=\"/cgi-bin/kiosk?action=resume\">Put the machine back to work</A></P>\n");
    }
    Put("</DIV>\n");
    // An empty action changes nothing, so this link shows the machine again without repeating one.
    Put("<P><A HREF=\"/cgi-bin/kiosk?action=\">Show the machine again</A> &middot; "
        "<A HREF=\"/kiosk.htm\">About the kiosk</A></P>\n");
}

void PutStyledFooter() {
    Put("<P CLASS=\"muted\">%s</P>\n</BODY>\n</HTML>\n", FOOTER_NOTICE);
}

}  // namespace

void HandleAction(const char* query) {
    // A query without the keyword changes nothing and gets the CGI error page.
    if (!HasKeyword(query)) {
        ClientCgiReplyError(KIOSK_CGI_NAME, "Invalid keyword");
        return;
    }
    Kiosk.pageLength = 0;
    Kiosk.pageBuffer[0] = '\0';
    char before[VENDING_STATUS_SIZE];
    memcpy(before, Kiosk.vending.status, sizeof before);
    if (Kiosk.siteStyle) PutStyledHeader();
    else PutHeader();
    // The value as its field holds it.
    char value[VENDING_ACTION_SIZE];
    snprintf(value, sizeof value, "%s", query + ACTION_KEYWORD_LENGTH);
    TakeAction(value);
    if (Kiosk.siteStyle) {
        PutStyledBody(before);
        PutStyledFooter();
    } else {
        PutBody();
        PutFooter();
    }
    ClientCgiReplyBuffer(KIOSK_CGI_NAME, Kiosk.pageBuffer, static_cast<int16_t>(Kiosk.pageLength));
}
