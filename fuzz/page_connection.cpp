/*
 * Sets up both ends of one TCP connection in a single process, in a fixed order: configuration
 * file, stack start-up, listener, the reader's connect, then a bounded poll for the accepted end.
 */
#include "fuzz/page_connection.h"

#include <chrono>
#include <string>
#include <thread>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_platform.h"
#include "fuzz/page_reader.h"
#include "net/socket.h"
#include "platform/irq/interrupts.h"
#include "tests/support/loopback_client.h"

namespace {

// 400 tries of 5 ms bound the wait at about 2 seconds.
constexpr int ACCEPT_TRIES = 400;   // x 5 ms of host time

}  // namespace

int16_t PageConnectionOpen() {
    InterruptsResetForTest();
    SockResetForTest();
    std::string own = LoopbackOwnAddress();
    // The line end is needed: the key reader applies a key only when it meets CR or LF.
    std::string cfg = "MY_IP=" + own + "\r\n";
    FuzzWriteFile("OZNI.CFG", cfg.data(), cfg.size());
    FUZZ_CHECK(SockStartup() == 0);
    uint16_t port = LoopbackFreePort(own.c_str());
    int16_t listener = socket(AF_INET_FAMILY, SOCK_STREAM_TYPE, 0);
    sockaddr_in any = {};
    any.sin_family = AF_INET_FAMILY;
    any.sin_port = SockHtons(port);
    FUZZ_CHECK(bind(listener, &any, sizeof any) == 0);
    // Non-blocking, so an accept with nothing pending returns and the loop can count its tries.
    uint8_t nonBlocking = 1;
    ioctlsocket(listener, FIONBIO, &nonBlocking);
    FUZZ_CHECK(listen(listener, 2) == 0);
    FUZZ_CHECK(PageReaderConnect(own.c_str(), port));
    int16_t connection = -1;
    for (int i = 0; i < ACCEPT_TRIES && connection < 0; i++) {
        sockaddr_in peer;
        int16_t length = sizeof peer;
        connection = accept(listener, &peer, &length);
        if (connection < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    FUZZ_CHECK(connection >= 0);
    uint8_t blocking = 0;
    ioctlsocket(connection, FIONBIO, &blocking);
    return connection;
}
