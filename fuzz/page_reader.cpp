#include "fuzz/page_reader.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tests/support/loopback_client.h"

namespace {

constexpr int TAKE_WAIT_MS = 5000;

// Shared with the reader thread, which runs until the process ends; never destroyed, so the
// thread never meets a record torn down at exit.
struct Arrivals {
    std::mutex lock;
    std::condition_variable grown;
    std::string bytes;    // arrived since the last take
    uint64_t total = 0;   // arrived since the connection opened
    bool closed = false;
};
Arrivals* Shared = nullptr;

void ReadForever(int fd) {
    char chunk[65536];
    for (;;) {
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        // Acknowledged at once, so the server's next small piece is not held back for an ack.
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
        std::lock_guard<std::mutex> hold(Shared->lock);
        if (n <= 0) {
            Shared->closed = true;
            Shared->grown.notify_all();
            return;
        }
        Shared->bytes.append(chunk, static_cast<size_t>(n));
        Shared->total += static_cast<uint64_t>(n);
        Shared->grown.notify_all();
    }
}

}  // namespace

bool PageReaderConnect(const char* host, uint16_t port) {
    int fd = LoopbackConnect(port, host);
    if (fd < 0) return false;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);   // the reader thread waits in recv
    // A browser speaks first, and the stack offers a connection to accept only once it has: the
    // request line stands for that, and nothing on the server's side reads it.
    if (!LoopbackSend(fd, "GET / HTTP/1.0\r\n\r\n")) {
        LoopbackClose(fd);
        return false;
    }
    Shared = new Arrivals;
    std::thread(ReadForever, fd).detach();
    return true;
}

bool PageReaderTake(uint64_t total, std::string* bytes) {
    std::unique_lock<std::mutex> hold(Shared->lock);
    bool arrived = Shared->grown.wait_for(hold, std::chrono::milliseconds(TAKE_WAIT_MS),
                                          [total] { return Shared->total >= total || Shared->closed; });
    bytes->swap(Shared->bytes);
    Shared->bytes.clear();
    return arrived && Shared->total >= total;
}
