// SendMail against a scripted relay: the whole exchange byte for byte, and every way it can fail.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "net/socket.h"
#include "platform/bios/bios_clock.h"
#include "server/core/settings.h"
#include "server/mail/mail.h"
#include "tests/support/loopback_client.h"
#include "tests/unit/mail/mail_fixture.h"

namespace {

using Lines = std::vector<std::string>;

// Each element gets its CR LF, the last one too, so a message that stops after an empty line needs
// "" as its last element: {"a", ""} becomes "a\r\n\r\n". An empty list gives an empty text.
std::string Joined(const Lines& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\r\n";
    return text;
}

// The bytes are appended one by one because the first is zero: a C string would end there, while
// std::string counts it. Bytes0To(100) holds the values 0 to 99.
std::string Bytes0To(int n) {
    std::string bytes;
    for (int i = 0; i < n; i++) bytes += static_cast<char>(i);
    return bytes;
}

const Lines HEADERS = {
    "Date: Sat, 14 Mar 2026 10:00:00 GMT",   // the DOS clock as it stands, no time zone
    "From: robot@example.org",
    "To: a@b.example",
};
const char X_MAILER[] = "X-mailer: Ozni Brantor + Email 2.1 build 0912 (DOS)";
// A delimiter line is "--" followed by the boundary text, so the boundary "--123456789" shows up
// as "----123456789", and the closing line adds two more dashes. The empty line that ends the text
// part's headers is left out here; the tests add it in front of the body.
const Lines MIME_HEAD = {
    "MIME-Version: 1.0",
    "Content-Type: multipart/mixed; boundary=\"--123456789\"",
    "",
    "This is a multi-part message in MIME format.",
    "----123456789",
    "Content-Type: text/plain; charset=us-ascii",
    "Content-Transfer-Encoding: 7bit",
};

// The attachment part's headers, which name the file as they quote it.
Lines PartHead(const std::string& name) {
    // The first empty line separates the part from the body above it, the last one ends the part's
    // headers. The name is inserted as given, so a caller must pass a quote inside it already
    // escaped.
    return {"", "----123456789", "Content-Type: application/octet-stream; name=\"" + name + "\"",
            "Content-Transfer-Encoding: base64",
            "Content-Disposition: attachment; filename=\"" + name + "\"", ""};
}

// The left list is taken by value, so the shared constants stay unchanged in a chain of additions.
// A bare brace list can't be an operand, which is why the tests write Lines{...} around single
// lines.
Lines operator+(Lines a, const Lines& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class SendMailTest : public MailTest {
protected:
    // The base class goes first, so nothing it sets up can overwrite the two names. The domain
    // appears in HELO, and both together in MAIL FROM and in the From header.
    void SetUp() override {
        MailTest::SetUp();
        strcpy(Settings.smtpLocalPart, "robot");
        strcpy(Settings.smtpDomain, "example.org");
    }
    // One mail through a fresh relay with the given script.
    int16_t Send(FakeRelay& relay, const char* to, const char* subject, const char* body, const char* attachment) {
        // The relay has to be started before SendMail connects, and its greeting, replies and
        // closeAfter have to be set before this call. Stop comes before the return, so the tests
        // read commands and message from a relay that has finished.
        relay.Start(layer.own);
        UseRelay(relay);
        int16_t result = SendMail(to, subject, body, attachment);
        relay.Stop();
        return result;
    }
};

TEST_F(SendMailTest, AMailWithAnAttachmentGoesOutLineForLine) {
    WriteFile("ATT.BIN", Bytes0To(100));
    const std::string longLine(200, 'y');
    // The body mixes CR LF, LF and a lone CR as line ends. The line holding a single dot matters
    // most: sent undoubled, it would end the message there and the relay would take the following
    // text for commands.
    const std::string body = "first\r\n.x\n.\rsecond %d %s\n\ninner\n" + longLine + "\n";
    FakeRelay relay;
    ASSERT_EQ(Send(relay, "a@b.example", "Report", body.c_str(), "ATT.BIN"), MAIL_OK);
    // The "." in this list is the one that ends the message. Dotted lines of the body belong to
    // relay.message and must not appear here.
    EXPECT_EQ(relay.commands, (Lines{"HELO example.org", "MAIL FROM:<robot@example.org>", "RCPT TO:<a@b.example>",
                                     "DATA", ".", "QUIT"}));
    const Lines bodyLines = {
        "first",
        "..x",            // a line starting with "." gets one more
        "..",             // and so does a line of a single dot
        "second %d %s",   // never a format
        "",               // an empty line inside the body stays
        "inner",
        std::string(126, 'y'),   // a line is cut at 126 characters, its rest is the next line
        std::string(74, 'y'),
    };   // the last line break adds no empty line
    // The 100 bytes are sent 54 to a line: 54 bytes make 18 groups and 72 letters, the remaining
    // 46 make 15 groups and one single byte, so 64 letters ending in "==".
    const Lines attachment = {
        "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1",   // 54 bytes
        "Njc4OTo7PD0+P0BBQkNERUZHSElKS0xNTk9QUVJTVFVWV1hZWltcXV5fYGFiYw==",           // the last 46
        "----123456789--",
    };
    EXPECT_EQ(relay.message, Joined(HEADERS + Lines{"Subject: Report", X_MAILER} + MIME_HEAD + Lines{""} + bodyLines +
                                    PartHead("ATT.BIN") + attachment));
}

TEST_F(SendMailTest, HeadersFollowTheSubjectTheAttachmentAndTheTexts) {
    WriteFile("EMPTY.BIN", "");
    const std::string subject100(100, 's');
    // 120 letters and the 8 characters of "/ATT.BIN" make exactly 128. The mail still succeeds at
    // that length and keeps its MIME head, but it has neither part headers nor a closing boundary.
    const std::string path128 = std::string(120, 'p') + "/ATT.BIN";
    struct Row {
        const char* why;
        const char* to;
        const char* subject;
        const char* attachment;
        Lines message;
    };
    const Row rows[] = {
        {"no subject pointer, no attachment: a plain message", "a@b.example", nullptr, nullptr,
         HEADERS + Lines{X_MAILER, "", "hi"}},
        {"an empty subject sends no Subject line", "a@b.example", "", nullptr, HEADERS + Lines{X_MAILER, "", "hi"}},
        {"a subject of 100 characters is sent with its first 80", "a@b.example", subject100.c_str(), nullptr,
         HEADERS + Lines{"Subject: " + std::string(80, 's'), X_MAILER, "", "hi"}},
        {"an empty file: the part headers and the closing boundary", "a@b.example", nullptr, "EMPTY.BIN",
         HEADERS + Lines{X_MAILER} + MIME_HEAD + Lines{"", "hi"} + PartHead("EMPTY.BIN") + Lines{"----123456789--"}},
        {"a path of 128 characters leaves the attachment part out", "a@b.example", nullptr, path128.c_str(),
         HEADERS + Lines{X_MAILER} + MIME_HEAD + Lines{"", "hi"}},
        {"line ends in the recipient, subject and path cut them there", "a@b.example\r\nRCPT TO:<x@evil>",
         "Hi\nBcc: x@evil", "EMPTY.BIN\rX-Header: evil",
         HEADERS + Lines{"Subject: Hi", X_MAILER} + MIME_HEAD + Lines{"", "hi"} + PartHead("EMPTY.BIN") +
             Lines{"----123456789--"}},
        {"a subject that starts with a line end is empty", "a@b.example", "\r\nBcc: x@evil", nullptr,
         HEADERS + Lines{X_MAILER, "", "hi"}},
    };
    // Each row gets a new relay, so the recorded commands and message belong to that row alone.
    for (const Row& r : rows) {
        FakeRelay relay;
        EXPECT_EQ(Send(relay, r.to, r.subject, "hi\n", r.attachment), MAIL_OK) << r.why;
        EXPECT_EQ(relay.commands.at(2), "RCPT TO:<a@b.example>") << r.why;
        // Six are HELO, MAIL, RCPT, DATA, "." and QUIT. A seventh would mean that a line end
        // inside the recipient had started a command of its own.
        EXPECT_EQ(relay.commands.size(), 6u) << r.why;
        EXPECT_EQ(relay.message, Joined(r.message)) << r.why;
    }
}

TEST_F(SendMailTest, TheAttachmentIsNamedByItsBaseNameAndOpenedByItsPath) {
    // The file exists only below LOGS, so a row can succeed only if SendMail opens the full path
    // and uses the shortened name for the headers alone.
    WriteFile("LOGS/TODAY.TXT", "abc");
    WriteFile("Q\"T.TXT", "abc");
    struct Row {
        const char* path;
        const char* name;   // as the part headers give it
    } rows[] = {
        {"C:\\LOGS\\TODAY.TXT", "TODAY.TXT"},   // a backslash in the quotes would quote the "T"
        {"C:/LOGS/TODAY.TXT", "TODAY.TXT"},
        {"LOGS\\TODAY.TXT", "TODAY.TXT"},
        {"C:Q\"T.TXT", "Q\\\"T.TXT"},              // one quoted string still
    };
    for (const Row& r : rows) {
        FakeRelay relay;
        ASSERT_EQ(Send(relay, "a@b.example", nullptr, "hi", r.path), MAIL_OK) << r.path;
        // "YWJj" is the base64 form of the three bytes "abc", which shows that the file's content
        // was sent and not just its name.
        EXPECT_EQ(relay.message, Joined(HEADERS + Lines{X_MAILER} + MIME_HEAD + Lines{"", "hi"} + PartHead(r.name) +
                                        Lines{"YWJj", "----123456789--"}))
            << r.path;
    }
}

TEST_F(SendMailTest, TheFirstFailingStepDecidesTheResult) {
    // 117 letters and the 10 characters of "@b.example" make 127, the longest recipient that
    // passes; one more letter gives the first length that is refused. The assertion below guards
    // this sum against a changed address.
    const std::string to127 = std::string(117, 'r') + "@b.example";
    const std::string to128 = to127 + "x";
    ASSERT_EQ(to127.size(), 127u);
    struct Row {
        const char* why;
        std::string greeting;
        // The key is the command to answer, the value the relay's whole reply. An empty reply
        // makes the relay hang up, and commands without an entry are answered so that the exchange
        // goes on.
        std::map<std::string, std::string> replies;
        std::string to;
        const char* attachment;
        int16_t result;
        Lines commands;       // what the relay got, in order
        // True once the relay has seen the final ".", even if it then refuses the message. A
        // missing attachment must leave this false, so that the relay never holds a complete mail
        // without its file.
        bool messageEnded;
    };
    // The rows cut their expected commands from the front of this list. The refused command
    // counts, since the relay did receive it: a refused DATA gives the first four.
    const Lines all = {"HELO example.org", "MAIL FROM:<robot@example.org>", "RCPT TO:<a@b.example>", "DATA", ".", "QUIT"};
    const Lines upToRcpt(all.begin(), all.begin() + 3);
    const Row rows[] = {
        {"a refused recipient: no DATA", "220 hi\r\n", {{"RCPT", "550 no such user\r\n"}}, "a@b.example", nullptr,
         MAIL_BAD_REPLY, upToRcpt, false},
        {"a greeting of 554: not even HELO", "554 go away\r\n", {}, "a@b.example", nullptr, MAIL_BAD_REPLY, {}, false},
        {"HELO refused with 421", "220 hi\r\n", {{"HELO", "421 closing\r\n"}}, "a@b.example", nullptr, MAIL_BAD_REPLY,
         Lines(all.begin(), all.begin() + 1), false},
        {"the sender refused with 451", "220 hi\r\n", {{"MAIL", "451 later\r\n"}}, "a@b.example", nullptr,
         MAIL_BAD_REPLY, Lines(all.begin(), all.begin() + 2), false},
        {"DATA refused: no message", "220 hi\r\n", {{"DATA", "503 bad sequence\r\n"}}, "a@b.example", nullptr,
         MAIL_BAD_REPLY, Lines(all.begin(), all.begin() + 4), false},
        {"the message refused: no QUIT", "220 hi\r\n", {{".", "552 too big\r\n"}}, "a@b.example", nullptr,
         MAIL_BAD_REPLY, Lines(all.begin(), all.begin() + 5), true},
        {"the relay hangs up after HELO", "220 hi\r\n", {{"HELO", ""}}, "a@b.example", nullptr, MAIL_BAD_REPLY,
         Lines(all.begin(), all.begin() + 1), false},
        {"continuation lines are skipped, the first line's code counts",
         "220-first\r\n220-second\r\n220 ready\r\n", {{"HELO", "250-relay\r\n250-SIZE\r\n250 HELP\r\n"}},
         "a@b.example", nullptr, MAIL_OK, all, true},
        {"a 1xx line alone passes once nothing more comes (the relay hangs up)", "220 hi\r\n",
         {{"QUIT", "100 hm\r\n"}}, "a@b.example", nullptr, MAIL_OK, all, true},
        {"a recipient of 127 characters passes", "220 hi\r\n", {}, to127, nullptr, MAIL_OK,
         Lines{all[0], all[1], "RCPT TO:<" + to127 + ">", "DATA", ".", "QUIT"}, true},
        {"one of 128 is refused before RCPT", "220 hi\r\n", {}, to128, nullptr, MAIL_RCPT_TOO_LONG,
         Lines(all.begin(), all.begin() + 2), false},
        {"a missing attachment ends the message after the part headers", "220 hi\r\n", {}, "a@b.example", "NONE.BIN",
         MAIL_NO_ATTACHMENT, Lines(all.begin(), all.begin() + 4), false},
        {"an empty path is a missing attachment", "220 hi\r\n", {}, "a@b.example", "", MAIL_NO_ATTACHMENT,
         Lines(all.begin(), all.begin() + 4), false},
    };
    for (const Row& r : rows) {
        FakeRelay relay;
        relay.greeting = r.greeting;
        relay.replies = r.replies;
        EXPECT_EQ(Send(relay, r.to.c_str(), nullptr, "hi", r.attachment), r.result) << r.why;
        EXPECT_EQ(relay.commands, r.commands) << r.why;
        EXPECT_EQ(relay.messageEnded, r.messageEnded) << r.why;
        // Checking after every row ties a socket left open to the case that caused it.
        EXPECT_EQ(SockSlotsInUse(), 0) << "the socket is closed in every case: " << r.why;
    }
    // The missing attachment's message stops right after the empty line below the part headers.
    FakeRelay relay;
    ASSERT_EQ(Send(relay, "a@b.example", nullptr, "hi", "C:\\NONE.BIN"), MAIL_NO_ATTACHMENT);
    EXPECT_EQ(relay.message, Joined(HEADERS + Lines{X_MAILER} + MIME_HEAD + Lines{"", "hi"} + PartHead("NONE.BIN")));
}

TEST_F(SendMailTest, ARelayThatHangsUpInTheMessageFailsTheMail) {
    // The relay goes away right after its 354, and a large attachment's lines meet a connection
    // the host resets. Which step notices depends on when the host sees the reset: a line's send
    // (7) or, when the host took every byte, the missing answer to "." (6). Never a success.
    std::string bytes(64 * 1024, 'z');
    // 65536 bytes make 1214 base64 lines, close to 90000 bytes with their line ends, so SendMail
    // is still sending long after the relay has gone.
    WriteFile("BIG.BIN", bytes);
    FakeRelay relay;
    relay.closeAfter = "DATA";
    int16_t result = Send(relay, "a@b.example", nullptr, "hi", "BIG.BIN");
    EXPECT_TRUE(result == MAIL_SEND_FAILED || result == MAIL_BAD_REPLY) << result;
    EXPECT_FALSE(relay.messageEnded);
}

TEST_F(SendMailTest, ARelayThatNeverAnswersEndsWhenTheReceiveGivesUp) {
    ClockSetManual(&PLATFORM_FIXTURE_START, true);   // the 10 s pass at once
    FakeRelay relay;
    // With no greeting SendMail has nothing to answer, and since it waits for the greeting before
    // HELO, the command list must stay empty.
    relay.greeting = "";
    EXPECT_EQ(Send(relay, "a@b.example", nullptr, "hi", nullptr), MAIL_BAD_REPLY);
    EXPECT_TRUE(relay.commands.empty());
}

TEST_F(SendMailTest, AGreetingThatNeverEndsIsCutByTheDeadline) {
    // Without the task kernel every wait blocks; the deadline bounds them all the same. The host's
    // clock runs 40 times as fast: the deadline is 3 s of host time, the receive limit 250 ms,
    // and a continuation line comes every 20 ms, so the receive limit never ends the greeting.
    setenv("OZNI_CLOCK_RATE", "40", 1);
    ClockSetHost();
    unsetenv("OZNI_CLOCK_RATE");   // read by that call only
    uint16_t port = LoopbackFreePort(layer.own.c_str());
    // The listener is opened before the thread starts, so SendMail can connect even if the thread
    // has not yet reached its accept.
    int listener = LoopbackListen(port, layer.own.c_str());
    ASSERT_GE(listener, 0);
    std::string said;
    // The thread uses listener and said by reference. It has to be joined before said is read and
    // before the listener is closed.
    std::thread relay([&] {
        int fd = LoopbackAccept(listener);
        // The 20 s are far beyond the expected 3 s and only stop the sending if SendMail doesn't
        // give up, so that the test fails instead of running on.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        char buf[512];
        while (fd >= 0 && std::chrono::steady_clock::now() < end && LoopbackSend(fd, std::string("220-wait\r\n"))) {
            // The wait of 20 ms also sets the pace of the greeting lines. A negative result means
            // nothing was read, and the loop sends the next line.
            int n = LoopbackReceive(fd, buf, sizeof buf, 20);
            if (n == 0) break;   // the server gave up and closed
            if (n > 0) said.append(buf, static_cast<size_t>(n));
        }
        if (fd >= 0) LoopbackClose(fd);
    });
    snprintf(Settings.smtpHost, sizeof Settings.smtpHost, "%s", layer.own.c_str());
    // The setting is a signed 16-bit number, so a port above 32767 turns negative here but keeps
    // its bits: 40000 is stored as -25536.
    Settings.smtpPort = static_cast<int16_t>(port);
    uint32_t start = BiosTickCount();
    int16_t result = SendMail("a@b.example", nullptr, "hi", nullptr);
    // The BIOS tick count starts again at midnight. Adding a day before subtracting keeps the
    // unsigned difference right: from 100 ticks before midnight to 2100 after it gives 2200.
    uint32_t ticks = (BiosTickCount() + TICKS_PER_DAY - start) % TICKS_PER_DAY;
    relay.join();
    LoopbackClose(listener);
    EXPECT_EQ(result, MAIL_BAD_REPLY);
    EXPECT_EQ(said, "") << "no command after a greeting the deadline cut";
    // 182 / 10 stands for the 18.2 ticks of a second. At 120 s the lower bound is 2184 ticks; the
    // upper one allows one more receive limit, because a receive may begin just before the
    // deadline.
    EXPECT_GE(ticks, SMTP_DIALOGUE_SECONDS * 182u / 10);
    EXPECT_LE(ticks, (SMTP_DIALOGUE_SECONDS + SMTP_RECEIVE_SECONDS) * 182u / 10);
    EXPECT_EQ(SockSlotsInUse(), 0);
}

TEST_F(SendMailTest, WithoutARelayTheConnectionDecides) {
    // The port was free a moment ago and the test opens no listener on it, so a connection to it
    // is refused.
    uint16_t closed = LoopbackFreePort(layer.own.c_str());
    struct Row {
        const char* why;
        const char* host;   // null: the own address
        uint16_t port;
        int16_t result;
    } rows[] = {
        {"no smtp_host", "", 25, MAIL_NO_HOST},
        {"a name that does not resolve", "no-such-relay.invalid", 25, MAIL_NO_HOST},
        {"nothing listens on the port: refused", nullptr, closed, MAIL_BAD_REPLY},
    };
    for (const Row& r : rows) {
        snprintf(Settings.smtpHost, sizeof Settings.smtpHost, "%s", r.host != nullptr ? r.host : layer.own.c_str());
        Settings.smtpPort = static_cast<int16_t>(r.port);
        EXPECT_EQ(SendMail("a@b.example", nullptr, "hi", nullptr), r.result) << r.why;
        EXPECT_EQ(SockSlotsInUse(), 0) << r.why;
    }
    // Every descriptor taken: no socket.
    snprintf(Settings.smtpHost, sizeof Settings.smtpHost, "%s", layer.own.c_str());
    // Sockets are taken until the call returns a negative number. The host is valid again by then,
    // so the name lookup can't be what fails. They are closed afterwards so that later tests find
    // free descriptors.
    std::vector<int16_t> taken;
    for (int16_t s; (s = socket(AF_INET_FAMILY, SOCK_STREAM_TYPE, 0)) >= 0;) taken.push_back(s);
    EXPECT_EQ(SendMail("a@b.example", nullptr, "hi", nullptr), MAIL_NO_SOCKET);
    for (int16_t s : taken) closesocket(s);
}

}  // namespace
