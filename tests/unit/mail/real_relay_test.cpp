// A mail through a real SMTP server on loopback (aiosmtpd, started here): what it stores is the
// message as the sender meant it, the dot-stuffing removed again.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "server/core/settings.h"
#include "server/mail/mail.h"
#include "tests/support/loopback_client.h"
#include "tests/unit/mail/mail_fixture.h"

namespace {

// __FILE__ is the path as the compiler was given it, so the result is relative whenever that path
// is.
std::string ThisDir() {
    std::string file = __FILE__;
    return file.substr(0, file.rfind('/'));
}

// tests/integration/smtp_relay.py in an interpreter that has aiosmtpd, its standard input held
// open until Stop.
struct Relay {
    // False (skip) when no interpreter here has aiosmtpd.
    bool Start(uint16_t port, const std::string& dir) {
        std::string script = ThisDir() + "/../../integration/smtp_relay.py";
        // exec replaces the shell with the first interpreter that can import aiosmtpd, so pid is
        // the server itself and Stop's kill reaches it. When none can, the word "none" completes a
        // line and Start fails at once instead of after its time-out.
        std::string command = "for p in python3 /usr/bin/python3; do if $p -c 'import aiosmtpd' 2>/dev/null; then exec $p '" +
                              script + "' " + std::to_string(port) + " '" + dir + "'; fi; done; echo none";
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return false;
        pid = fork();
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            // If the child kept its own copy of this write end, closing input in Stop would not
            // give it end of file.
            close(in[1]);
            close(out[0]);
            execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            // Reached only when execl fails; _exit leaves alone the exit handlers and stdio
            // buffers inherited from the test.
            _exit(127);
        }
        close(in[0]);
        // While the parent held this end open, the read below could not see end of file from a
        // child that died without a word.
        close(out[1]);
        input = in[1];
        std::string said;
        char buf[64];
        pollfd pfd = {out[0], POLLIN, 0};
        // The 15 seconds apply to each wait, not to the loop as a whole. A time-out, an error or
        // an early end of file leaves said different from "ready\n", so Start returns false.
        while (said.find('\n') == std::string::npos && poll(&pfd, 1, 15000) == 1) {
            ssize_t n = read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            said.append(buf, static_cast<size_t>(n));
        }
        close(out[0]);
        return said == "ready\n";
    }
    // Closing the pipe gives the child end of file on its standard input; it then has 500 waits of
    // 10 ms, about 5 seconds, to end before it is killed. The last waitpid collects the killed
    // child. With pid and input at -1 each step is skipped, so Stop may follow a failed Start or
    // another Stop.
    void Stop() {
        if (input >= 0) close(input);
        input = -1;
        for (int i = 0; i < 500 && pid > 0; i++) {   // x 10 ms
            if (waitpid(pid, nullptr, WNOHANG) == pid) pid = -1;
            else std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
    pid_t pid = -1;
    int input = -1;
};

// A file that cannot be opened reads as an empty text, so a missing result shows up as a failed
// comparison.
std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

class RealRelay : public MailTest {};

TEST_F(RealRelay, StoresTheMessageWithTheStuffingRemoved) {
    uint16_t port = LoopbackFreePort();
    std::string dir = std::string(platform.DriveDir()) + "/relay";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    Relay relay;
    if (!relay.Start(port, dir)) {
        relay.Stop();
        // Where every tool must be installed (OZNI_REQUIRE_TOOLS=1, as CI runs), a skip is a failure.
        const char* required = getenv("OZNI_REQUIRE_TOOLS");
        if (required != nullptr && strcmp(required, "1") == 0) FAIL() << "no python3 with aiosmtpd";
        GTEST_SKIP() << "no python3 with aiosmtpd (apt-get install python3-aiosmtpd)";
    }
    std::string bytes;
    // Bytes 255 down to 156, all with the high bit set. The first base64 line takes 54 of them,
    // the second the other 46, which is 15 groups and one byte, hence the "==" at the end.
    for (int i = 0; i < 100; i++) bytes += static_cast<char>(255 - i);
    WriteFile("ATT.BIN", bytes);
    strcpy(Settings.smtpHost, "127.0.0.1");
    Settings.smtpPort = static_cast<int16_t>(port);
    int16_t result = SendMail("someone@example.org", "Hello", ".x\n%d\n.\nend", "ATT.BIN");
    // Comes before the first assertion, because a failing ASSERT_EQ leaves the test and Relay has
    // no destructor to end the child.
    relay.Stop();
    ASSERT_EQ(result, MAIL_OK);
    // The test stores no sender names, so the sender is the one that follows from ResetSettings.
    EXPECT_EQ(ReadFile(dir + "/1.env"), "oznimail@localhost\nsomeone@example.org\n");
    EXPECT_EQ(ReadFile(dir + "/1.eml"),
              "Date: Sat, 14 Mar 2026 10:00:00 GMT\r\n"
              "From: oznimail@localhost\r\n"
              "To: someone@example.org\r\n"
              "Subject: Hello\r\n"
              "X-mailer: Ozni Brantor + Email 2.1 build 0912 (DOS)\r\n"
              "MIME-Version: 1.0\r\n"
              "Content-Type: multipart/mixed; boundary=\"--123456789\"\r\n"
              "\r\n"
              "This is a multi-part message in MIME format.\r\n"
              "----123456789\r\n"
              "Content-Type: text/plain; charset=us-ascii\r\n"
              "Content-Transfer-Encoding: 7bit\r\n"
              "\r\n"
              ".x\r\n%d\r\n.\r\nend\r\n"
              "\r\n"
              "----123456789\r\n"
              "Content-Type: application/octet-stream; name=\"ATT.BIN\"\r\n"
              "Content-Transfer-Encoding: base64\r\n"
              "Content-Disposition: attachment; filename=\"ATT.BIN\"\r\n"
              "\r\n"
              "//79/Pv6+fj39vX08/Lx8O/u7ezr6uno5+bl5OPi4eDf3t3c29rZ2NfW1dTT0tHQz87NzMvK\r\n"
              "ycjHxsXEw8LBwL++vby7urm4t7a1tLOysbCvrq2sq6qpqKempaSjoqGgn56dnA==\r\n"
              "----123456789--\r\n");
}

}  // namespace
