/*
 * Plays an SMTP relay for a single connection on a thread of its own and points the mail settings
 * at it. Start listens before the thread exists, so a sender can connect as soon as it returns.
 * Serve then records commands and message text while Reply picks the answers. No lock guards the
 * script or the records: a test sets the script before Start and reads the records after Stop has
 * joined the thread.
 */
#include "tests/unit/mail/mail_fixture.h"

#include <cstring>

#include "net/socket.h"
#include "server/core/settings.h"
#include "tests/support/loopback_client.h"

void FakeRelay::Start(const std::string& host) {
    port = LoopbackFreePort(host.c_str());
    listener = LoopbackListen(port, host.c_str());
    ASSERT_GE(listener, 0);
    thread = std::thread([this] { Serve(); });
}

void FakeRelay::Stop() {
    // Joined before the listener is closed, so Serve keeps a valid descriptor to accept on.
    if (thread.joinable()) thread.join();
    if (listener >= 0) LoopbackClose(listener);
    listener = -1;
}

std::string FakeRelay::Reply(const std::string& word) {
    auto given = replies.find(word);
    if (given != replies.end()) return given->second;
    if (word == "DATA") return "354 end with .\r\n";
    if (word == "QUIT") return "221 bye\r\n";
    return "250 ok\r\n";
}

void FakeRelay::Serve() {
    int fd = LoopbackAccept(listener);
    if (fd < 0) return;
    if (!greeting.empty()) LoopbackSend(fd, greeting);
    std::string pending;
    bool inMessage = false;
    bool open = true;
    char buf[4096];
    while (open) {
        int n = LoopbackReceive(fd, buf, sizeof buf);
        if (n <= 0) break;
        pending.append(buf, static_cast<size_t>(n));
        size_t end;
        // One receive may bring half a line or several, so bytes wait in pending until a CR LF
        // completes a line.
        while (open && (end = pending.find("\r\n")) != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 2);
            if (inMessage && line != ".") {
                message += line + "\r\n";
                continue;
            }
            commands.push_back(line);
            // "MAIL FROM:<x>" gives "MAIL"; a line with neither space nor colon is taken whole.
            std::string word = inMessage ? "." : line.substr(0, line.find_first_of(" :"));
            if (inMessage) messageEnded = true;
            inMessage = false;
            std::string reply = Reply(word);
            if (reply.empty()) {
                open = false;
                break;
            }
            LoopbackSend(fd, reply);
            if (word == "DATA" && reply.compare(0, 3, "354") == 0) inMessage = true;
            if (word == "QUIT" || word == closeAfter) open = false;
        }
    }
    LoopbackClose(fd);
}

void MailTest::SetUp() {
    platform.SetUp(false);
    layer.SetUp(platform);
    ResetSettings();
}

void MailTest::TearDown() {
    layer.TearDown();
    platform.TearDown();
}

void MailTest::UseRelay(const FakeRelay& relay) {
    snprintf(Settings.smtpHost, sizeof Settings.smtpHost, "%s", layer.own.c_str());
    // A port above 32767 turns negative but keeps its 16 bits: 50000 is stored as -15536.
    Settings.smtpPort = static_cast<int16_t>(relay.port);
}
