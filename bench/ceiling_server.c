/* The practical ceiling of a server that handles one connection per request, one at a time:
 * accept, one recv, send, shutdown, close, with every reply prepared in memory at start-up.
 * It never waits for the client's FIN, so the next accept follows the close at once.
 *
 *   ceiling_server [-c PIECE] PORT /path=FILE [/path=FILE ...]
 *
 * Each reply is "HTTP/1.0 200 OK" with Content-Type text/html and Content-Length; an unknown
 * path gets a short 404. With -c the header and then the body go out in send calls of at most
 * PIECE bytes each, as a server that passes everything through a fixed buffer does; without it
 * the whole reply is one send. Runs until killed. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

enum { MAX_PAGES = 8, PATH_MAX_LEN = 128 };

/* One prepared reply per served path; filled at start-up, read-only afterwards. */
typedef struct {
    char path[PATH_MAX_LEN];
    char* reply;
    size_t replyLen;
    size_t bodyLen;
} Page;

static Page pages[MAX_PAGES];
static int pageCount;
static size_t piece;   /* 0: whole replies */
static const char NOT_FOUND[] = "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n";

static int LoadPage(const char* spec) {
    const char* eq = strchr(spec, '=');
    if (!eq || pageCount == MAX_PAGES || (size_t)(eq - spec) >= PATH_MAX_LEN) return 0;
    FILE* f = fopen(eq + 1, "rb");
    if (!f) return 0;
    fseek(f, 0, SEEK_END);
    long size = ftell(f);
    fseek(f, 0, SEEK_SET);
    char header[160];
    int headerLen = snprintf(header, sizeof header,
                             "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: %ld\r\n\r\n", size);
    Page* p = &pages[pageCount];
    p->reply = malloc((size_t)headerLen + (size_t)size);
    if (!p->reply) { fclose(f); return 0; }
    memcpy(p->reply, header, (size_t)headerLen);
    size_t got = fread(p->reply + headerLen, 1, (size_t)size, f);
    fclose(f);
    if (got != (size_t)size) return 0;
    p->replyLen = (size_t)headerLen + (size_t)size;
    p->bodyLen = (size_t)size;
    memcpy(p->path, spec, (size_t)(eq - spec));
    p->path[eq - spec] = 0;
    pageCount++;
    return 1;
}

/* The path of "GET /x HTTP/1.0": the text between the first and the second space. */
static const Page* FindPage(char* request, ssize_t len) {
    request[len] = 0;
    char* start = strchr(request, ' ');
    if (!start) return NULL;
    start++;
    char* end = strchr(start, ' ');
    if (end) *end = 0;
    for (int i = 0; i < pageCount; i++)
        if (strcmp(pages[i].path, start) == 0) return &pages[i];
    return NULL;
}

static void SendAll(int fd, const char* data, size_t len) {
    while (len > 0) {
        size_t want = piece && len > piece ? piece : len;
        ssize_t n = send(fd, data, want, MSG_NOSIGNAL);
        if (n <= 0) return;
        data += n;
        len -= (size_t)n;
    }
}

int main(int argc, char** argv) {
    if (argc > 2 && strcmp(argv[1], "-c") == 0) {
        piece = (size_t)atoi(argv[2]);
        argc -= 2;
        argv += 2;
    }
    if (argc < 3) {
        fprintf(stderr, "usage: ceiling_server [-c PIECE] PORT /path=FILE...\n");
        return 2;
    }
    for (int i = 2; i < argc; i++)
        if (!LoadPage(argv[i])) { fprintf(stderr, "ceiling_server: cannot load %s\n", argv[i]); return 1; }
    signal(SIGPIPE, SIG_IGN);

    int listener = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in addr = {0};
    addr.sin_family = AF_INET;
    addr.sin_port = htons((unsigned short)atoi(argv[1]));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, (struct sockaddr*)&addr, sizeof addr) < 0 || listen(listener, 128) < 0) {
        perror("ceiling_server: bind/listen");
        return 1;
    }

    static char request[4096];
    for (;;) {
        int fd = accept(listener, NULL, NULL);
        if (fd < 0) continue;
        ssize_t n = recv(fd, request, sizeof request - 1, 0);
        if (n > 0) {
            const Page* page = FindPage(request, n);
            if (page && piece) {
                size_t headerLen = page->replyLen - page->bodyLen;
                SendAll(fd, page->reply, headerLen);
                SendAll(fd, page->reply + headerLen, page->bodyLen);
            } else if (page) {
                SendAll(fd, page->reply, page->replyLen);
            }
            else SendAll(fd, NOT_FOUND, sizeof NOT_FOUND - 1);
        }
        shutdown(fd, SHUT_WR);
        close(fd);
    }
}
