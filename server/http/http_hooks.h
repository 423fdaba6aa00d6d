// What the web server tells the parts above it, and what it asks of them, without including them:
// a connection's close is told to whoever keeps its socket, a page's event stream is opened by the
// watches, the metrics page is built over every part's tables, and the svar tags show the watch
// table's use. The server's top (server/main) defines these over the watches, the CGI registry and
// the metrics page, so that server/http stands beneath them.
#pragma once
#include <cstdint>
#include "server/http/request.h"

// The connection on `socket` is about to be closed: its watch channel ends, and every CGI slot
// forgets the socket, so that no later reply reaches whatever connection gets the number next.
void ConnectionClosing(int16_t socket);

// The GET handler's step for a page's event stream (server/cvp/watch_events.h): true when the path
// (normalised, access checked) names the stream, which was then opened (handedOff set) or refused.
bool ServePageEvents(HttpRequest* req);
// The GET handler's step for the metrics page (server/metrics/metrics_page.h): true when the path
// (normalised, access checked) names the page, which was then answered.
bool ServeMetrics(HttpRequest* req);

// The watch entries the svar tags MAXWATCH and NUMWATCH show.
struct WatchEntryCount {
    int max;      // the table's size
    int inUse;    // entries held now
};
WatchEntryCount WatchEntryCounts();
