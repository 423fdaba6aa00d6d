// Kept files that the host watches: the inotify watches of their paths, what the watches heard,
// and which kept handles may be taken back on their word (dos_internal.h tells why that is safe).
#include "platform/dos/dos_internal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

namespace {

// What a directory's watch listens for: its entries created, removed, renamed either way or with
// attributes changed (each names the entry), and the directory itself moved or removed. A file's
// watch: its bytes written or truncated through any name, its attributes, a writer's close, and
// the file moved or removed. Nothing else a directory hears (its files read or written) is asked
// for: the server's own reads and its log's writes raise nothing.
// A directory above the drive's is looked up in exactly, and a directory that holds the path
// can be neither removed nor replaced by a rename (it is not empty): it can only be moved, which
// its own watch hears. So it is watched for that alone, and a busy /tmp above a drive costs no
// signal for what happens among its entries. The host adds a mask to the one an inode is watched
// with, so a directory that is both above one drive and inside another hears both.
constexpr uint32_t DIR_EVENTS = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                                IN_DELETE_SELF | IN_MOVE_SELF;
constexpr uint32_t ABOVE_EVENTS = IN_DELETE_SELF | IN_MOVE_SELF;
constexpr uint32_t FILE_EVENTS = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;
// What says that a watch heard of itself rather than of a name in it; a watch the host dropped
// (IN_IGNORED) frees its slot.
constexpr uint32_t SELF_EVENTS = IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED;

// WatchState.slots: one host watch (a directory or a file) that trusted handles' chains name, wd
// -1 free; `users` counts the chains holding it. A slot no chain holds stays watched until a new
// watch needs its room, so that a file kept again finds its directories watched; when every slot
// is held, a new chain fails and its handle is asked for at each open as before.
// WatchState.handles: one per handle slot; `trusted` while the chain has heard nothing that
// concerns it, the key the handle is trusted under, and when the host was last asked about it.
constexpr int WATCH_SLOTS = 64;
static_assert(WATCH_SLOTS <= INT8_MAX, "a chain names a slot in a byte");

struct WatchSlot {
    int wd;
    int users;
};

struct HandleWatch {
    bool trusted;
    WatchChain chain;
    char key[WATCH_KEY_SIZE];
    int64_t askedAtMs;
};

struct WatchState {
    bool ready;
    int fd;          // the inotify descriptor, -1 before the first use and after a reset
    bool refused;    // the host cannot watch here: nothing is trusted
    WatchSlot slots[WATCH_SLOTS];
    HandleWatch handles[DOS_MAX_FILES];
};

WatchState g_watch;
volatile sig_atomic_t g_heard;    // set by the signal of a watch that heard something
thread_local bool t_watcher;      // this thread made the watches: their signals come to it

void Heard(int) { g_heard = 1; }

void EnsureReady() {
    if (g_watch.ready) return;
    g_watch.fd = -1;
    for (WatchSlot& s : g_watch.slots) s = WatchSlot{-1, 0};
    g_watch.ready = true;
}

int64_t NowMs() {
    // The coarse clock is read without a host call; its few milliseconds' steps are fine here.
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// FNV-1a of the name in lower case: the names that resolution could take for it are those equal
// to it ignoring case, so a change to any of them concerns it. Two names that hash alike only cost
// a handle its trust.
uint32_t FoldedName(const char* name) {
    uint32_t h = 2166136261u;
    for (const char* c = name; *c != '\0'; ++c) {
        char lower = *c >= 'A' && *c <= 'Z' ? static_cast<char>(*c - 'A' + 'a') : *c;
        h = (h ^ static_cast<uint8_t>(lower)) * 16777619u;
    }
    return h;
}

void Release(int8_t slot) {
    if (slot >= 0 && g_watch.slots[slot].users > 0) g_watch.slots[slot].users--;
}

void Distrust(HandleWatch& w) {
    if (!w.trusted) return;
    w.trusted = false;
    ReleaseChain(&w.chain);
}

// The slot of a watch the host just made or handed back (the same inode gives the same wd), or
// -1 when every slot is held; then the host's watch is removed again unless a slot names it.
int SlotOf(int wd) {
    int unheld = -1;
    for (int i = 0; i < WATCH_SLOTS; ++i) {
        if (g_watch.slots[i].wd == wd) return i;
        if (unheld < 0 && g_watch.slots[i].users == 0) unheld = i;
    }
    for (int i = 0; i < WATCH_SLOTS; ++i)
        if (g_watch.slots[i].wd < 0) return g_watch.slots[i].wd = wd, i;
    if (unheld < 0) {
        inotify_rm_watch(g_watch.fd, wd);
        return -1;
    }
    inotify_rm_watch(g_watch.fd, g_watch.slots[unheld].wd);
    g_watch.slots[unheld].wd = wd;
    return unheld;
}

int8_t Watch(WatchChain* chain, const char* path, uint32_t events) {
    if (chain->failed) return -1;
    int wd = inotify_add_watch(g_watch.fd, path, events | IN_DONT_FOLLOW | IN_MASK_ADD);
    int slot = wd < 0 ? -1 : SlotOf(wd);
    if (slot < 0) {
        chain->failed = true;
        return -1;
    }
    g_watch.slots[slot].users++;
    return static_cast<int8_t>(slot);
}

// One event: the handles it concerns lose their trust.
void Apply(const struct inotify_event* e) {
    if (e->mask & IN_Q_OVERFLOW) {   // events were lost: nothing heard can be relied on
        for (HandleWatch& w : g_watch.handles) Distrust(w);
        return;
    }
    int slot = -1;
    for (int i = 0; i < WATCH_SLOTS && slot < 0; ++i)
        if (g_watch.slots[i].wd == e->wd) slot = i;
    if (slot < 0) return;   // a watch given up since
    bool self = (e->mask & SELF_EVENTS) != 0 || e->len == 0;
    uint32_t name = self ? 0 : FoldedName(e->name);
    for (HandleWatch& w : g_watch.handles) {
        if (!w.trusted) continue;
        bool concerns = w.chain.fileSlot == slot;
        for (int level = 0; level < w.chain.levels && !concerns; ++level)
            concerns = w.chain.slot[level] == slot && (self || w.chain.name[level] == name);
        if (concerns) Distrust(w);
    }
    if (e->mask & IN_IGNORED) g_watch.slots[slot] = WatchSlot{-1, 0};
}

void GiveUp() {
    for (HandleWatch& w : g_watch.handles) Distrust(w);
    close(g_watch.fd);
    g_watch.fd = -1;
    g_watch.refused = true;
    t_watcher = false;
}

}  // namespace

bool WatchReady() {
    EnsureReady();
    if (g_watch.fd >= 0) return t_watcher;
    if (g_watch.refused) return false;
    // SIGIO is taken only where nobody else handles it (or the watches had it before a reset).
    struct sigaction now;
    if (sigaction(SIGIO, nullptr, &now) != 0 || (now.sa_flags & SA_SIGINFO) != 0 ||
        (now.sa_handler != SIG_DFL && now.sa_handler != Heard)) {
        g_watch.refused = true;
        return false;
    }
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
        g_watch.refused = true;
        return false;
    }
    struct sigaction heard = {};
    heard.sa_handler = Heard;
    heard.sa_flags = SA_RESTART;   // the calls it interrupts go on; a wait ends early, as for a key
    sigemptyset(&heard.sa_mask);
    struct f_owner_ex owner = {F_OWNER_TID, gettid()};
    if (sigaction(SIGIO, &heard, nullptr) != 0 || fcntl(fd, F_SETOWN_EX, &owner) != 0 ||
        fcntl(fd, F_SETFL, O_NONBLOCK | O_ASYNC) != 0) {
        close(fd);
        g_watch.refused = true;
        return false;
    }
    g_watch.fd = fd;
    g_heard = 0;
    t_watcher = true;
    return true;
}

bool WatchKeyOf(const char* path, char* key) {
    static DosPath dos;   // static: DosLock is held, and task stacks are small
    if (!ParseDosPath(path, &dos)) return false;
    int n = 0;
    key[n++] = dos.drive;
    for (int i = 0; i < dos.count; ++i) {
        int length = static_cast<int>(strlen(dos.components[i]));
        if (n + 1 + length >= WATCH_KEY_SIZE) return false;
        key[n++] = '\\';
        memcpy(key + n, dos.components[i], length);
        n += length;
    }
    key[n] = '\0';
    return true;
}

void WatchChainStart(WatchChain* chain) {
    chain->levels = 0;
    chain->fileSlot = -1;
    chain->failed = g_watch.fd < 0;
}

void WatchDirectory(WatchChain* chain, const char* dir, const char* name, bool aboveDrive) {
    if (chain->levels == WATCH_LEVELS) chain->failed = true;
    int8_t slot = Watch(chain, dir, (aboveDrive ? ABOVE_EVENTS : DIR_EVENTS) | IN_ONLYDIR);
    if (slot < 0) return;
    chain->slot[chain->levels] = slot;
    chain->name[chain->levels] = FoldedName(name);
    chain->levels++;
}

void WatchFile(WatchChain* chain, const char* path) {
    if (chain->fileSlot >= 0) chain->failed = true;   // one file to a chain
    int8_t slot = Watch(chain, path, FILE_EVENTS);
    if (slot >= 0) chain->fileSlot = slot;
}

void ReleaseChain(WatchChain* chain) {
    for (int level = 0; level < chain->levels; ++level) Release(chain->slot[level]);
    Release(chain->fileSlot);
    chain->levels = 0;
    chain->fileSlot = -1;
}

void WatchHeard() {
    if (!g_heard || g_watch.fd < 0) return;
    // Cleared before the reads: an event queued after the last of them signals again.
    g_heard = 0;
    alignas(struct inotify_event) static char events[4096];
    constexpr ssize_t LONGEST = sizeof(struct inotify_event) + NAME_MAX + 1;
    for (;;) {
        ssize_t n = read(g_watch.fd, events, sizeof events);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return;
        if (n <= 0) {
            GiveUp();   // the host no longer tells: every kept handle is asked for from now on
            return;
        }
        for (ssize_t at = 0; at < n;) {
            const struct inotify_event* e = reinterpret_cast<const struct inotify_event*>(events + at);
            Apply(e);
            at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
        }
        // A read ends early only when the next event would not fit: a shorter one emptied the queue.
        if (n < static_cast<ssize_t>(sizeof events) - LONGEST) return;
    }
}

void TrustHandle(int handle, WatchChain* chain, const char* key) {
    HandleWatch& w = g_watch.handles[handle];
    Distrust(w);
    w.chain = *chain;
    chain->levels = 0;
    chain->fileSlot = -1;
    CopyText(w.key, WATCH_KEY_SIZE, key);
    w.askedAtMs = NowMs();
    w.trusted = true;
}

int HandleTrust(int handle, const char* key) {
    EnsureReady();
    const HandleWatch& w = g_watch.handles[handle];
    if (!w.trusted || strcmp(w.key, key) != 0) return WATCH_NOT_TRUSTED;
    return NowMs() - w.askedAtMs >= WATCH_ASK_EVERY_MS ? WATCH_DUE : WATCH_TRUSTED;
}

void HandleAsked(int handle) { g_watch.handles[handle].askedAtMs = NowMs(); }

void DistrustHandle(int handle) {
    EnsureReady();
    Distrust(g_watch.handles[handle]);
}

void DistrustAll() {
    EnsureReady();
    for (HandleWatch& w : g_watch.handles) Distrust(w);
}

void ResetWatches() {
    EnsureReady();
    for (HandleWatch& w : g_watch.handles) Distrust(w);
    if (g_watch.fd >= 0) close(g_watch.fd);
    g_watch.fd = -1;
    g_watch.refused = false;
    for (WatchSlot& s : g_watch.slots) s = WatchSlot{-1, 0};
    g_heard = 0;
    t_watcher = false;
}
