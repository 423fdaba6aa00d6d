// The mail sender against relays on loopback: the socket layer started on an own address, the
// manual clock standing still (so a relay's answer is waited for however long the host takes,
// and a relay that says nothing is a test's own choice with auto-advance), and a scripted relay
// on a host socket served by its own thread.
#pragma once
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/platform_fixture.h"
#include "tests/support/socket_layer_fixture.h"

// A relay that greets, answers each command by its first word from `replies` (250, DATA 354,
// QUIT 221 unless given), keeps the message between DATA and "." as it came (still stuffed) and
// every other line in `commands`. A reply of "" closes the connection instead; an empty greeting
// never says anything. Results are read after Stop.
struct FakeRelay {
    void Start(const std::string& host);
    void Stop();

    std::string greeting = "220 relay ready\r\n";
    std::map<std::string, std::string> replies;
    std::string closeAfter;   // a command word after whose reply the relay hangs up
    uint16_t port = 0;
    std::vector<std::string> commands;
    std::string message;
    bool messageEnded = false;   // the "." line came

private:
    void Serve();
    std::string Reply(const std::string& word);
    int listener = -1;
    std::thread thread;
};

class MailTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Settings.smtpHost and smtpPort name the relay.
    void UseRelay(const FakeRelay& relay);
    // A file on drive C: (the name as the test gives it, relative to C:\).
    void WriteFile(const char* name, const std::string& bytes) { platform.WriteFile(name, bytes.data(), bytes.size()); }

    PlatformFixture platform;
    SocketLayerFixture layer;
};
