// The web server's hooks (server/http/http_hooks.h), met by the parts above it: the watches and
// the CGI registry hear of a connection's close, the watches serve a page's event stream and
// count their entries, and server/metrics serves the metrics page.
#include "server/http/http_hooks.h"

#include "server/cvp/watch.h"
#include "server/cvp/watch_events.h"
#include "server/http/cgi_registry.h"
#include "server/metrics/metrics_page.h"

void ConnectionClosing(int16_t socket) {
    DropWatchesOfSocket(socket);
    CgiForgetSocket(socket);
}

bool ServePageEvents(HttpRequest* req) { return ServeEventStream(req); }

bool ServeMetrics(HttpRequest* req) { return ServeMetricsPage(req); }

WatchEntryCount WatchEntryCounts() { return WatchEntryCount{MAX_WATCH_ENTRIES, WatchEntriesInUse()}; }
