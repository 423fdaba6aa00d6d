// GET and HEAD: the port page, access control, page event streams, the metrics page, the CGI
// hand-off and files under the web root.
#include "server/http/static_files.h"

#include <cstring>

#include "net/ascii_text.h"
#include "platform/dos/dos_file.h"
#include "server/core/settings.h"
#include "server/http/access_control.h"
#include "server/http/access_log.h"
#include "server/http/cgi_registry.h"
#include "server/http/http_hooks.h"
#include "server/http/request_path.h"
#include "server/http/responses.h"

static const char CONFIG_PAGE[] = "/__CVPCFG.HTM";
static const char INDEX_PAGE[] = "index.htm";

bool ServeConfigPage(HttpRequest* req) {
    // Exactly this path, case significant; the page tells programs the CVP ports.
    if (strcmp(req->path, CONFIG_PAGE) != 0) return false;
    if (SendOkHeader(req, "text/html", 0))
        SendFormatted(req, "cvp_port_tcp %u\ncvp_port_udp %u\n", static_cast<unsigned>(Settings.httpPort),
                      static_cast<unsigned>(Settings.cvpUdpPort));
    return true;
}

bool MapPathToFile(const char* form, char* name) {
    // 1. No way up out of the web root, not even two dots inside a name; the name must fit a DOS
    //    path.
    size_t pathLength = 0;
    for (; form[pathLength] != '\0'; pathLength++)
        if (form[pathLength] == '.' && form[pathLength + 1] == '.') return false;
    size_t rootLength = strlen(WebRoot);
    if (rootLength + pathLength >= DOS_PATH_MAX) return false;
    // 2. The web root followed directly by the path, which begins with its separator, in upper
    //    case with DOS separators.
    memcpy(name, WebRoot, rootLength);
    char* to = name + rootLength;
    for (size_t i = 0; i <= pathLength; i++) {
        char c = AsciiUpper(form[i]);
        to[i] = c == '/' ? '\\' : c;
    }
    // 3. A directory means its index page.
    size_t n = rootLength + pathLength;
    if (name[n - 1] == '\\') {
        if (n + sizeof INDEX_PAGE - 1 >= DOS_PATH_MAX) return false;
        memcpy(name + n, INDEX_PAGE, sizeof INDEX_PAGE);
    }
    return true;
}

// A path with a query never names a file: the part before the '?' names a CGI.
static int HandOffQuery(HttpRequest* req, char* query) {
    *query = '\0';
    if (req->fromOtherSite && CgiRefusesOtherSites(req->path)) {
        SendError(req, "403 Forbidden");
        return 1;
    }
    // Datagrams are kept away from the registry: a CGI reply needs a connection to go to.
    int result = req->viaUdp ? CGI_NO_SUCH_NAME : CgiHandOff(req->socket, req->path, query + 1);
    if (result == CGI_HANDED_OFF) {
        req->handedOff = 1;   // the reply comes later, from the registry
        AccessLogStatus(200);
        return 0;
    }
    SendError(req, result == CGI_BUSY ? "503 Server busy" : "404 not found");
    return 1;
}

int HandleGet(HttpRequest* req) {
    if (req->path == nullptr) return 1;   // only a parsed request line reaches here
    // 1. The headers: credentials above all.
    ReadHeaders(req);
    // 2. The port page never asks for credentials.
    if (ServeConfigPage(req)) return 1;
    // 3. Every later step sees the path as the file system will resolve it; one that would leave
    //    the web root, or lacks its leading "/", names nothing.
    if (!NormalizeRequestPath(req->path)) {
        SendError(req, "404 not found");
        return 1;
    }
    // 4. Access control covers CGI names as well as files.
    char realm[REALM_SIZE];
    if (!CheckRequestAccess(req, realm)) {
        SendAccessDenied(req, realm);
        return 1;
    }
    // 5. A page's event stream stays open on its connection as a watch channel.
    if (ServePageEvents(req)) return req->handedOff ? 0 : 1;
    if (ServeMetrics(req)) return 1;   // the metrics page, built as it goes out
    // 6. A query goes to the CGI registry, for HEAD as well as GET.
    if (char* query = strchr(req->path, '?')) return HandOffQuery(req, query);
    // 7. The file under the web root (the path is in its resolved form since step 3).
    char name[DOS_PATH_MAX];
    if (!MapPathToFile(req->path, name)) {
        SendError(req, "404 not found");
        return 1;
    }
    return SendFile(req, name);
}
