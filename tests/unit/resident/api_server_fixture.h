// A resident server's local program interface in-process: start-up on a temporary site, INT 2Fh
// hooked, the listener in a temporary run directory, and a server thread that serves local calls
// and runs server passes, as the machine loop and the slices do. The test thread is the local
// program (the client library) and the browser; it touches server state only through OnServer,
// which runs a piece of code on the server thread between passes.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "tests/support/platform_fixture.h"
#include "tests/support/store_fixture.h"

class ApiServerTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Runs `work` on the server thread and waits until it has run.
    void OnServer(const std::function<void()>& work);
    // Waits (bounded) until `condition`, evaluated on the server thread, holds.
    bool EventuallyOnServer(const std::function<bool()>& condition);
    // A request sent to the HTTP port: the browser's connection.
    int Browser(const std::string& request);
    // A connection to the local program socket that speaks the wire format itself; -1 on failure.
    int RawProgram();

    PlatformFixture platform;
    StoreBuffer store;
    std::string own;
    uint16_t httpPort = 0;
    std::string runDir;

private:
    void ServerLoop();
    std::thread server;
    std::atomic<bool> stop{false};
    std::mutex lock;
    std::condition_variable done;
    const std::function<void()>* pending = nullptr;
};
