// The server variables that svar tags show: the product, counters, the clock and the addresses.
#include <cstdio>
#include <cstring>

#include "net/socket.h"
#include "server/core/clocks.h"
#include "server/core/server_counters.h"
#include "server/core/settings.h"
#include "server/core/text.h"
#include "server/http/access_control.h"
#include "server/http/http_hooks.h"
#include "server/http/includes.h"

// Turns a variable's name into its current value as text. ServerVariable looks the name up in the
// table and passes the id it finds to FormatVariable, which reads the counter, clock or setting at
// that moment and prints it into the caller's buffer. Nothing is cached, so a new variable needs
// an id, a table row and a case in the switch.
enum ServerVariableId { SV_DESC, SV_VER, SV_UPTIME, SV_HITS, SV_LOGINFAILS, SV_MAXWATCH, SV_NUMWATCH,
                        SV_DATE, SV_TIME, SV_IPNUMBER, SV_NETMASK };

// The names in the order they are tried; each is compared over its own length, so any name that
// begins with one of them selects it.
struct ServerVariableName {
    const char* name;
    ServerVariableId id;
};
// No name here begins with another, so the order does not matter yet; a longer name that starts
// with an existing one must stand before it to be reached.
static const ServerVariableName SERVER_VARIABLES[] = {
    {"DESC", SV_DESC},         {"VER", SV_VER},           {"UPTIME", SV_UPTIME},
    {"HITS", SV_HITS},         {"LOGINFAILS", SV_LOGINFAILS}, {"MAXWATCH", SV_MAXWATCH},
    {"NUMWATCH", SV_NUMWATCH}, {"DATE", SV_DATE},         {"TIME", SV_TIME},
    {"IPNUMBER", SV_IPNUMBER}, {"NETMASK", SV_NETMASK},
};

// The size must be positive: a negative one would turn into a huge bound here. A value that is too
// long is cut to size - 1 characters and still ends in a NUL.
static void FormatVariable(ServerVariableId id, char* out, int size) {
    size_t n = static_cast<size_t>(size);
    CalendarTime now;
    switch (id) {
        case SV_DESC:
            snprintf(out, n, "%s", PRODUCT_TITLE);
            break;
        case SV_VER:
            snprintf(out, n, "%s", PRODUCT_VERSION);
            break;
        case SV_UPTIME: {
            // days:hours:minutes since start-up
            uint32_t minutes = (SecondsNow() - StartTime) / 60;
            uint32_t hours = minutes / 60;
            uint32_t days = hours / 24;
            // 93784 seconds give 1563 minutes, 26 hours and 1 day, shown as "01:02:03". Days have
            // no upper limit, so the text grows beyond two digits from day 100.
            snprintf(out, n, "%02lu:%02lu:%02lu", static_cast<unsigned long>(days),
                     static_cast<unsigned long>(hours % 24), static_cast<unsigned long>(minutes % 60));
            break;
        }
        case SV_HITS:
            snprintf(out, n, "%lu", static_cast<unsigned long>(HitCount));
            break;
        case SV_LOGINFAILS:
            snprintf(out, n, "%lu", static_cast<unsigned long>(LoginFailCount));
            break;
        case SV_MAXWATCH:
            snprintf(out, n, "%d", WatchEntryCounts().max);
            break;
        case SV_NUMWATCH:
            snprintf(out, n, "%d", WatchEntryCounts().inUse);
            break;
        case SV_DATE:
            GetCalendarTime(&now);
            // Day, month, year: mon counts from 0 and year from 1900, so 5, 0 and 124 give
            // "05-01-2024".
            snprintf(out, n, "%02d-%02d-%4d", now.mday, now.mon + 1, now.year + 1900);
            break;
        case SV_TIME:
            GetCalendarTime(&now);
            snprintf(out, n, "%02d:%02d:%02d", now.hour, now.min, now.sec);
            break;
        case SV_IPNUMBER:
            snprintf(out, n, "%s", inet_ntoa(LocalAddress));
            break;
        case SV_NETMASK:
            snprintf(out, n, "%s", inet_ntoa(Settings.netmask));
            break;
    }
}

int ServerVariable(const char* name, char* out, int size) {
    for (const ServerVariableName& v : SERVER_VARIABLES) {
        if (TextStartsNoCase(name, v.name, strlen(v.name))) {
            FormatVariable(v.id, out, size);
            return 0;
        }
    }
    // An unknown name leaves the caller's buffer untouched, so its content counts only after a
    // result of 0.
    return 1;
}
