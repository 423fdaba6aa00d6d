/* Request/response round trips per second, one request in flight, for one of four transports:
 *
 *   cvp_client udp   PORT SECONDS "REQUEST LINE" EXPECT   one datagram out, one back
 *   cvp_client tcp   PORT SECONDS "REQUEST LINE" EXPECT   a new connection per request, read to EOF
 *   cvp_client redis PORT SECONDS persist|conn ARG...     one RESP command: on one kept connection,
 *                                                         or on a new connection per operation
 *
 * The request line gets CR LF appended. A reply that does not contain EXPECT ("-" checks
 * nothing; "\r" and "\n" in it are the escapes) counts as an error; so does a datagram that
 * does not come back within a second. Prints the summary line of bench_util.h. */
#include "bench_util.h"

enum { REPLY_MAX = 65536 };
static char reply[REPLY_MAX + 1];
static char request[4096];
static size_t requestLen;
static char expect[256];

/* Turns the two-character escapes \r and \n of a command-line text into their bytes. */
static void Unescape(const char* in, char* out, size_t cap) {
    size_t n = 0;
    while (*in && n + 1 < cap) {
        if (in[0] == '\\' && in[1] == 'r') { out[n++] = '\r'; in += 2; }
        else if (in[0] == '\\' && in[1] == 'n') { out[n++] = '\n'; in += 2; }
        else out[n++] = *in++;
    }
    out[n] = 0;
}

static int ReplyMatches(size_t len) {
    if (strcmp(expect, "-") == 0) return 1;
    reply[len] = 0;
    return memmem(reply, len, expect, strlen(expect)) != NULL;
}

static int UdpOnce(int fd) {
    if (send(fd, request, requestLen, 0) != (ssize_t)requestLen) return 0;
    ssize_t n = recv(fd, reply, REPLY_MAX, 0);
    return n > 0 && ReplyMatches((size_t)n);
}

static int TcpOnce(int port) {
    int fd = ConnectTcp(port);
    if (fd < 0) return 0;
    int ok = SendAll(fd, request, requestLen);
    size_t len = 0;
    while (ok) {
        ssize_t n = recv(fd, reply + len, REPLY_MAX - len, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        len += (size_t)n;
        if (len == REPLY_MAX) len = 0;  /* keeps reading to EOF; only short replies are checked */
    }
    close(fd);
    return ok && ReplyMatches(len);
}

/* One RESP reply: a line, and for a bulk string ("$N") the N bytes and CR LF after it. */
static int RedisReply(int fd) {
    size_t len = 0;
    for (;;) {
        ssize_t n = recv(fd, reply + len, REPLY_MAX - len, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
        len += (size_t)n;
        reply[len] = 0;
        char* eol = strstr(reply, "\r\n");
        if (!eol) continue;
        if (reply[0] != '$') break;
        long bulk = strtol(reply + 1, NULL, 10);
        size_t need = (size_t)(eol - reply) + 2 + (bulk >= 0 ? (size_t)bulk + 2 : 0);
        if (len >= need) break;
    }
    return reply[0] != '-' && ReplyMatches(len);
}

static int RedisOnce(int* fd, int port, int persist) {
    if (*fd < 0) *fd = ConnectTcp(port);
    if (*fd < 0) return 0;
    int ok = SendAll(*fd, request, requestLen) && RedisReply(*fd);
    if (!persist || !ok) {
        close(*fd);
        *fd = -1;
    }
    return ok;
}

/* The RESP array of the command's words. */
static void BuildRedisRequest(int argc, char** argv) {
    int n = snprintf(request, sizeof request, "*%d\r\n", argc);
    for (int i = 0; i < argc && n < (int)sizeof request; i++)
        n += snprintf(request + n, sizeof request - (size_t)n, "$%zu\r\n%s\r\n", strlen(argv[i]), argv[i]);
    requestLen = strlen(request);
}

int main(int argc, char** argv) {
    if (argc < 6) {
        fprintf(stderr, "usage: cvp_client udp|tcp PORT SECONDS REQUEST EXPECT\n"
                        "       cvp_client redis PORT SECONDS persist|conn ARG...\n");
        return 2;
    }
    const char* mode = argv[1];
    int port = atoi(argv[2]);
    double seconds = atof(argv[3]);
    int redis = strcmp(mode, "redis") == 0;
    int persist = redis && strcmp(argv[4], "persist") == 0;
    if (redis) {
        BuildRedisRequest(argc - 5, argv + 5);
        strcpy(expect, "-");
    } else {
        requestLen = (size_t)snprintf(request, sizeof request, "%s\r\n", argv[4]);
        Unescape(argv[5], expect, sizeof expect);
    }

    Samples s;
    SamplesInit(&s);
    int udp = strcmp(mode, "udp") == 0 ? ConnectUdp(port, 1000) : -1;
    int redisFd = -1;
    uint64_t start = NowNs(), end = start + (uint64_t)(seconds * 1e9), now = start;
    while (now < end) {
        uint64_t t0 = now;
        int ok = redis ? RedisOnce(&redisFd, port, persist) : udp >= 0 ? UdpOnce(udp) : TcpOnce(port);
        now = NowNs();
        if (ok) SamplesAdd(&s, now - t0);
        else s.errors++;
    }
    SamplesReport(&s, (double)(now - start) / 1e9);
    SamplesFree(&s);
    if (udp >= 0) close(udp);
    if (redisFd >= 0) close(redisFd);
    return 0;
}
