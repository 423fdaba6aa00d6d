/* Helpers shared by the benchmark clients: the clock, loopback connections, whole sends and
 * receives, and the latency summary every client prints in one key=value line. */
#ifndef OZNI_BENCH_UTIL_H
#define OZNI_BENCH_UTIL_H

#ifndef _GNU_SOURCE
#define _GNU_SOURCE  /* memmem */
#endif

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static inline uint64_t NowNs(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

static inline struct sockaddr_in LoopbackAddr(int port) {
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons((unsigned short)port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

/* A socket of the given type connected to 127.0.0.1:port, or -1. */
static inline int ConnectLoopback(int type, int port) {
    int fd = socket(AF_INET, type, 0);
    if (fd < 0) return -1;
    struct sockaddr_in addr = LoopbackAddr(port);
    if (connect(fd, (struct sockaddr*)&addr, sizeof addr) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/* A TCP connection to 127.0.0.1:port with Nagle off, or -1. */
static inline int ConnectTcp(int port) {
    int fd = ConnectLoopback(SOCK_STREAM, port);
    int one = 1;
    if (fd >= 0) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

/* A UDP socket connected to 127.0.0.1:port, with a receive time-out of timeoutMs. */
static inline int ConnectUdp(int port, int timeoutMs) {
    int fd = ConnectLoopback(SOCK_DGRAM, port);
    struct timeval tv = {timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

static inline int SendAll(int fd, const void* data, size_t len) {
    const char* p = (const char*)data;
    while (len > 0) {
        ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
        p += n;
        len -= (size_t)n;
    }
    return 1;
}

/* Exactly len bytes, or 0 when the peer closed or failed first. */
static inline int RecvExact(int fd, void* data, size_t len) {
    char* p = (char*)data;
    while (len > 0) {
        ssize_t n = recv(fd, p, len, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
        p += n;
        len -= (size_t)n;
    }
    return 1;
}

/* Sends one CVP request on a new TCP connection and reads the reply to EOF into reply
 * (NUL-terminated); 1 when its first body line is "0". */
static inline int CvpTcpRequest(int port, const char* line, char* reply, size_t cap) {
    int fd = ConnectTcp(port);
    if (fd < 0) return 0;
    char req[256];
    int n = snprintf(req, sizeof req, "%s\r\n", line);
    size_t len = 0;
    if (SendAll(fd, req, (size_t)n)) {
        for (;;) {
            ssize_t got = recv(fd, reply + len, cap - 1 - len, 0);
            if (got <= 0) break;
            len += (size_t)got;
            if (len == cap - 1) break;
        }
    }
    close(fd);
    reply[len] = 0;
    char* body = strstr(reply, "\r\n\r\n");
    return body && strncmp(body + 4, "0\r\n", 3) == 0;
}

/* A stream channel: SUBCH on a new TCP connection, its header read byte by byte (change chunks
 * follow it), receives then timed out after timeoutMs. The connection, or -1 when the server
 * refused or did not answer; *localPort is the channel's port, which CVPWATCH names. */
static inline int OpenStreamChannel(int port, int timeoutMs, int* localPort) {
    int fd = ConnectTcp(port);
    if (fd < 0) return -1;
    struct timeval tv = {timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char head[512];
    size_t len = 0;
    head[0] = 0;
    int ok = SendAll(fd, "SUBCH ch=1 HTTP/1.0\r\n\r\n", 23);
    while (ok && !strstr(head, "\r\n\r\n")) {
        ok = len + 1 < sizeof head && recv(fd, head + len, 1, 0) == 1;
        head[ok ? ++len : len] = 0;
    }
    if (!ok || strncmp(head, "HTTP/1.1 200", 12) != 0) {
        close(fd);
        return -1;
    }
    struct sockaddr_in local;
    socklen_t localLen = sizeof local;
    getsockname(fd, (struct sockaddr*)&local, &localLen);
    *localPort = ntohs(local.sin_port);
    return fd;
}

/* Latencies of one run, in nanoseconds; the store is fixed so a run never allocates in its loop. */
enum { MAX_SAMPLES = 4000000 };
typedef struct {
    uint64_t* ns;
    size_t count;
    uint64_t errors;
} Samples;

static inline void SamplesInit(Samples* s) {
    s->ns = (uint64_t*)malloc(sizeof(uint64_t) * MAX_SAMPLES);
    s->count = 0;
    s->errors = 0;
    if (!s->ns) { fprintf(stderr, "out of memory\n"); exit(1); }
}

static inline void SamplesAdd(Samples* s, uint64_t ns) {
    if (s->count < MAX_SAMPLES) s->ns[s->count++] = ns;
}

static int CompareU64(const void* a, const void* b) {
    uint64_t x = *(const uint64_t*)a, y = *(const uint64_t*)b;
    return x < y ? -1 : x > y;
}

/* Prints "ops=N secs=S rate=R p50_us=A p99_us=B mean_us=C errors=E" on standard output. */
static inline void SamplesReport(Samples* s, double seconds) {
    double p50 = 0, p99 = 0, mean = 0;
    if (s->count > 0) {
        qsort(s->ns, s->count, sizeof(uint64_t), CompareU64);
        p50 = (double)s->ns[s->count / 2] / 1000.0;
        p99 = (double)s->ns[(s->count * 99) / 100] / 1000.0;
        double sum = 0;
        for (size_t i = 0; i < s->count; i++) sum += (double)s->ns[i];
        mean = sum / (double)s->count / 1000.0;
    }
    printf("ops=%zu secs=%.3f rate=%.1f p50_us=%.1f p99_us=%.1f mean_us=%.1f errors=%llu\n", s->count,
           seconds, seconds > 0 ? (double)s->count / seconds : 0.0, p50, p99, mean,
           (unsigned long long)s->errors);
    fflush(stdout);
}

static inline void SamplesFree(Samples* s) {
    free(s->ns);
    s->ns = NULL;
}

#endif
