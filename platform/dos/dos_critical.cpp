// Critical errors: a host I/O error of a file's read or write raises INT 24h, and the handler's
// answer decides whether the host call is repeated or the DOS call fails.
#include "platform/dos/dos_internal.h"
#include "platform/irq/interrupts.h"
#include "protocol/protocol.h"

#include <cerrno>
#include <unistd.h>

namespace {

constexpr uint8_t ANSWER_RETRY = 1;
constexpr int CRITICAL_RETRIES = 16;   // a handler that always says retry must not hang the host
// DOS's codes for the handler (DI): the medium is write-protected, the drive is not ready, a
// write or read fault.
constexpr uint16_t CRITICAL_WRITE_PROTECT = 0x00;
constexpr uint16_t CRITICAL_NOT_READY = 0x02;
constexpr uint16_t CRITICAL_WRITE_FAULT = 0x0A;
constexpr uint16_t CRITICAL_READ_FAULT = 0x0B;

int g_criticalFaultAfter;   // the Nth next host read or write meets an I/O error; 0: none armed
thread_local bool t_lastFailedCritical;   // the last transfer of this thread was failed by INT 24h

bool FaultFires() {
    if (g_criticalFaultAfter <= 0) return false;
    return --g_criticalFaultAfter == 0;
}

// DOS's code for a host error that is critical, or -1 for an ordinary error.
int CriticalCode(int error, bool writing) {
    switch (error) {
        case EIO: return writing ? CRITICAL_WRITE_FAULT : CRITICAL_READ_FAULT;
        case ENXIO:
        case ENODEV:
        case ENOMEDIUM: return CRITICAL_NOT_READY;
        case EROFS: return CRITICAL_WRITE_PROTECT;
        default: return -1;
    }
}

// Asks the INT 24h handler; true when it answers retry. No handler (0:0) fails the call.
bool HandlerSaysRetry(char drive, bool writing, int code) {
    RegisterRecord regs = {};
    regs.ax = RegPair(writing ? 0x01 : 0x00, static_cast<uint8_t>(drive >= 'A' ? drive - 'A' : 0));
    regs.di = static_cast<uint16_t>(code);
    if (!CallInterrupt(CRITICAL_ERROR_VECTOR, &regs)) return false;
    return RegLow(regs.ax) == ANSWER_RETRY;
}

// One host transfer with the critical-error rule around it.
template <typename Transfer>
ssize_t Critical(char drive, bool writing, Transfer transfer) {
    t_lastFailedCritical = false;
    for (int attempt = 0;; ++attempt) {
        ssize_t n;
        if (FaultFires()) {
            n = -1;
            errno = EIO;
        } else {
            do n = transfer();
            while (n < 0 && errno == EINTR);
        }
        if (n >= 0) return n;
        int code = CriticalCode(errno, writing);
        if (code < 0) return n;
        if (attempt == CRITICAL_RETRIES || !HandlerSaysRetry(drive, writing, code)) {
            errno = EIO;
            SetDosError(DOS_ERR_FAIL_ON_INT24);
            t_lastFailedCritical = true;
            return -1;
        }
    }
}

}  // namespace

ssize_t HostFileRead(int fd, char drive, void* buffer, size_t n) {
    return Critical(drive, false, [&] { return read(fd, buffer, n); });
}

ssize_t HostFileWrite(int fd, char drive, const void* buffer, size_t n) {
    return Critical(drive, true, [&] { return write(fd, buffer, n); });
}

bool CriticalErrorFailed() { return t_lastFailedCritical; }

void ResetCriticalFault() { g_criticalFaultAfter = 0; }

void DosCriticalFaultAfter(int calls) {
    DosLock lock;
    g_criticalFaultAfter = calls > 0 ? calls : 0;
}
