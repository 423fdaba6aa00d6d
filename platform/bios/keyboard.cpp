// The console keyboard over standard input.
//
// Keys wait in one queue: bytes read from standard input, keys injected by tests, and the Esc
// that SIGINT or SIGTERM stands for. The signal handler only counts (an atomic, which is safe in
// a handler); the count becomes Esc keys at the next look at the keyboard. A signal also ends a
// halt at once, since poll() returns when a handler ran.
#include "platform/bios/keyboard.h"
#include "platform/irq/halt.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {

constexpr int KEY_QUEUE = 256;

// The signals after which the terminal must not stay raw: the handler restores it and lets the
// signal take its default course.
constexpr int FATAL_SIGNALS[] = {SIGHUP, SIGQUIT, SIGABRT};
constexpr int ESC_SIGNALS[] = {SIGINT, SIGTERM};

struct KeyboardState {
    bool open;
    bool atEnd;               // standard input has ended: no further keys from it
    bool raw;                 // the terminal is in raw mode and `saved` restores it
    bool exitHook;            // atexit registered
    struct termios saved;
    struct sigaction previousEsc[2];
    struct sigaction previousFatal[3];
    // KeyQueue: a ring of keys typed or injected and not yet read; when full, further keys
    // are dropped (as the BIOS buffer drops them).
    uint8_t queue[KEY_QUEUE];
    int head, count;
};

KeyboardState g_keyboard;
std::atomic<int> g_signalEsc{0};

void Push(uint8_t key) {
    if (g_keyboard.count == KEY_QUEUE) return;
    g_keyboard.queue[(g_keyboard.head + g_keyboard.count) % KEY_QUEUE] = key;
    ++g_keyboard.count;
}

void RestoreTerminal() {
    if (!g_keyboard.raw) return;
    tcsetattr(STDIN_FILENO, TCSANOW, &g_keyboard.saved);
    g_keyboard.raw = false;
    for (int i = 0; i < 3; ++i) sigaction(FATAL_SIGNALS[i], &g_keyboard.previousFatal[i], nullptr);
}

// A signal is an order to stop: its Esc is never dropped. When typed keys fill the queue (an
// input that never runs dry), the newest of them gives way to it.
void PushSignalEsc() {
    if (g_keyboard.count == KEY_QUEUE) --g_keyboard.count;
    Push(KEY_ESC);
}

void OnEscSignal(int) { g_signalEsc.fetch_add(1); }

void OnFatalSignal(int sig) {
    if (g_keyboard.raw) tcsetattr(STDIN_FILENO, TCSANOW, &g_keyboard.saved);
    signal(sig, SIG_DFL);
    raise(sig);
}

void RestoreAtExit() { RestoreTerminal(); }

void EnterRawMode() {
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &g_keyboard.saved) != 0) return;
    struct termios raw = g_keyboard.saved;
    // No line editing, no echo; ISIG stays so that Ctrl-C still arrives as SIGINT, that is Esc.
    raw.c_lflag &= ~(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return;
    g_keyboard.raw = true;
    if (!g_keyboard.exitHook) g_keyboard.exitHook = atexit(RestoreAtExit) == 0;
    struct sigaction fatal = {};
    fatal.sa_handler = OnFatalSignal;
    sigemptyset(&fatal.sa_mask);
    for (int i = 0; i < 3; ++i) sigaction(FATAL_SIGNALS[i], &fatal, &g_keyboard.previousFatal[i]);
}

void EndOfInput() {
    g_keyboard.atEnd = true;
    HaltUnwatchFd(STDIN_FILENO);   // a closed pipe stays readable: it must not end every halt
}

// Moves what arrived (signals, standard input) into the queue; never blocks.
void Pump() {
    for (int n = g_signalEsc.exchange(0); n > 0; --n) PushSignalEsc();
    if (!g_keyboard.open || g_keyboard.atEnd || g_keyboard.count == KEY_QUEUE) return;
    if (!HaltMayBeReady(STDIN_FILENO)) return;   // the wait just before saw no key
    struct pollfd p = {STDIN_FILENO, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return;
    if (p.revents & POLLNVAL) {
        EndOfInput();
        return;
    }
    uint8_t bytes[KEY_QUEUE];
    ssize_t n = read(STDIN_FILENO, bytes, KEY_QUEUE - g_keyboard.count);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
        EndOfInput();
        return;
    }
    for (ssize_t i = 0; i < n; ++i) Push(bytes[i]);
}

}  // namespace

void KeyboardOpen() {
    if (g_keyboard.open) return;
    g_keyboard.open = true;
    g_keyboard.atEnd = fcntl(STDIN_FILENO, F_GETFD) < 0;   // no standard input at all
    EnterRawMode();
    struct sigaction esc = {};
    esc.sa_handler = OnEscSignal;
    sigemptyset(&esc.sa_mask);
    for (int i = 0; i < 2; ++i) sigaction(ESC_SIGNALS[i], &esc, &g_keyboard.previousEsc[i]);
    if (!g_keyboard.atEnd) HaltWatchFd(STDIN_FILENO);
}

void KeyboardClose() {
    if (!g_keyboard.open) return;
    RestoreTerminal();
    for (int i = 0; i < 2; ++i) sigaction(ESC_SIGNALS[i], &g_keyboard.previousEsc[i], nullptr);
    HaltUnwatchFd(STDIN_FILENO);
    g_keyboard.open = false;
}

bool BiosKeyAvailable() {
    Pump();
    return g_keyboard.count > 0;
}

int BiosReadKey() {
    Pump();
    if (g_keyboard.count == 0) return -1;
    int key = g_keyboard.queue[g_keyboard.head];
    g_keyboard.head = (g_keyboard.head + 1) % KEY_QUEUE;
    --g_keyboard.count;
    return key;
}

int KeyboardHostFd() { return g_keyboard.open && !g_keyboard.atEnd ? STDIN_FILENO : -1; }

void KeyboardInject(const char* keys) {
    for (; *keys; ++keys) Push(static_cast<uint8_t>(*keys));
}
