/* Counts heap calls of the process it is preloaded into:
 *
 *   LD_PRELOAD=alloc_count.so ALLOC_COUNT_FILE=/tmp/counts [ALLOC_COUNT_SIGNAL=12] program...
 *
 * The counts of malloc, calloc, realloc, free and the aligned allocators are written to
 * ALLOC_COUNT_FILE as one line "malloc=N calloc=N realloc=N free=N aligned=N" whenever the
 * process receives ALLOC_COUNT_SIGNAL (default SIGUSR2) and once more at exit. The calls are
 * passed on to the C library's own allocator, so the program behaves as without the counter. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void __libc_free(void*);
extern void* __libc_memalign(size_t, size_t);

enum { COUNT_MALLOC, COUNT_CALLOC, COUNT_REALLOC, COUNT_FREE, COUNT_ALIGNED, COUNT_KINDS };
static const char* const COUNT_NAMES[COUNT_KINDS] = {"malloc", "calloc", "realloc", "free", "aligned"};
static atomic_ulong counts[COUNT_KINDS];
static char reportPath[512];

void* malloc(size_t n) { atomic_fetch_add(&counts[COUNT_MALLOC], 1); return __libc_malloc(n); }
void* calloc(size_t k, size_t n) { atomic_fetch_add(&counts[COUNT_CALLOC], 1); return __libc_calloc(k, n); }
void* realloc(void* p, size_t n) { atomic_fetch_add(&counts[COUNT_REALLOC], 1); return __libc_realloc(p, n); }
void free(void* p) {
    if (p) atomic_fetch_add(&counts[COUNT_FREE], 1);  /* free(NULL) does nothing and is not counted */
    __libc_free(p);
}
void* memalign(size_t a, size_t n) { atomic_fetch_add(&counts[COUNT_ALIGNED], 1); return __libc_memalign(a, n); }
void* aligned_alloc(size_t a, size_t n) { return memalign(a, n); }
int posix_memalign(void** out, size_t a, size_t n) {
    void* p = memalign(a, n);
    if (!p) return 12; /* ENOMEM */
    *out = p;
    return 0;
}

/* Formats without the C library's printf, so the report is safe inside a signal handler. */
static size_t AppendNumber(char* out, unsigned long v) {
    char digits[24];
    size_t n = 0;
    do { digits[n++] = (char)('0' + v % 10); v /= 10; } while (v);
    for (size_t i = 0; i < n; i++) out[i] = digits[n - 1 - i];
    return n;
}

static void WriteReport(void) {
    if (!reportPath[0]) return;
    char line[256];
    size_t n = 0;
    for (int k = 0; k < COUNT_KINDS; k++) {
        size_t len = strlen(COUNT_NAMES[k]);
        memcpy(line + n, COUNT_NAMES[k], len);
        n += len;
        line[n++] = '=';
        n += AppendNumber(line + n, atomic_load(&counts[k]));
        line[n++] = k + 1 < COUNT_KINDS ? ' ' : '\n';
    }
    int fd = open(reportPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return;
    ssize_t ignored = write(fd, line, n);
    (void)ignored;
    close(fd);
}

static void OnSignal(int sig) {
    (void)sig;
    int saved = errno;
    WriteReport();
    errno = saved;
}

__attribute__((constructor)) static void StartCounting(void) {
    const char* path = getenv("ALLOC_COUNT_FILE");
    if (!path || strlen(path) >= sizeof reportPath) return;
    memcpy(reportPath, path, strlen(path) + 1);
    const char* sigText = getenv("ALLOC_COUNT_SIGNAL");
    int sig = sigText ? atoi(sigText) : SIGUSR2;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnSignal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, NULL);
}

__attribute__((destructor)) static void StopCounting(void) { WriteReport(); }
