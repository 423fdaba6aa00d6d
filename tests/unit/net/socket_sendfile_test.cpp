// sendfile: a span of an open DOS file sent to a connection. Every case runs twice, through the
// host's file-to-socket transfer and through the layer's own 1024-byte loop (as on a stack without
// the transfer): the peer must get the same bytes, behind what earlier sends left buffered, and
// the file's position must move as reads would move it.
#include <string>

#include "platform/dos/dos_file.h"
#include "platform/stack/stack.h"
#include "tests/unit/net/socket_fixture.h"

namespace {

constexpr int32_t SPAN = 16384;   // the resident web server's span

// Bytes whose value depends on their offset, with a period (251) that divides no piece or span
// size: a piece sent twice, lost or out of place changes the text.
std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
    return s;
}

const char* Mode(bool transfer) { return transfer ? "host transfer" : "1024-byte loop"; }

}  // namespace

// Connections served by the layer, each with its host client, and files on drive C:.
class SendfileTest : public ServedConnectionsTest {
protected:
    // A file of these bytes on drive C:, open for reading.
    int OpenFile(const std::string& bytes, int mode = DOS_READ) {
        platform.WriteFile("SPAN.BIN", bytes.data(), bytes.size());
        int file = DosOpen("C:\\SPAN.BIN", mode);
        EXPECT_GE(file, 0);
        return file;
    }
    // Spans until one comes back short, as the web server sends a file; the bytes sent in all.
    int32_t SendSpans(int16_t s, int file, int32_t span = SPAN) {
        int32_t total = 0;
        for (int i = 0; i < 10000; ++i) {
            int32_t n = sendfile(s, file, span, 0);
            EXPECT_GE(n, 0) << SockErrno;
            if (n <= 0) break;
            total += n;
            if (n < span) break;
        }
        return total;
    }
};

TEST_F(SendfileTest, AFileArrivesWholeBetweenTheBytesSentBeforeAndAfterIt) {
    const size_t sizes[] = {
        0,                  // an empty file: the header alone
        1,                  // the smallest
        1023, 1024, 1025,   // around one piece of the loop
        16384,              // exactly one span: the next span finds the end
        16385,              // one byte into a second span
        50 * 1024 + 7,      // several spans and a tail
    };
    struct Way {
        int32_t span;
        bool transfer;
    } ways[] = {
        {SPAN, true},        // spans of a resident server through the host transfer
        {SPAN, false},       // the same through the 1024-byte loop
        {INT32_MAX, true},   // one span for the whole file, as the foreground sends it
        {INT32_MAX, false},
    };
    for (const Way& w : ways) {
        for (size_t size : sizes) {
            StackSetFileTransferForTest(w.transfer);
            Connect(0);
            std::string file = Pattern(size);
            int handle = OpenFile(file);
            // The header waits in the transmit buffer: it must leave first.
            ASSERT_EQ(send(served[0], "HEADER\r\n", 8, 0), 8);
            EXPECT_EQ(SendSpans(served[0], handle, w.span), static_cast<int32_t>(size))
                << Mode(w.transfer) << " " << size;
            EXPECT_EQ(sendfile(served[0], handle, SPAN, 0), 0) << "at the end: " << Mode(w.transfer) << " " << size;
            char after;
            EXPECT_EQ(DosRead(handle, &after, 1), 0) << "the position is the file's end";
            DosClose(handle);
            ASSERT_EQ(send(served[0], "TAIL", 4, 0), 4);
            EXPECT_EQ(CloseAndReceive(0), "HEADER\r\n" + file + "TAIL") << Mode(w.transfer) << " " << size;
            LoopbackClose(clients[0]);
            clients[0] = -1;
        }
    }
}

TEST_F(SendfileTest, SpansAndReadsTakeTheFileInTurn) {
    // A reader that reads some bytes itself (through the read-ahead), sends a span, reads again:
    // each goes on where the other stopped.
    std::string file = Pattern(40000);
    for (bool transfer : {true, false}) {
        StackSetFileTransferForTest(transfer);
        Connect(0);
        int handle = OpenFile(file);
        char piece[700];
        std::string expected;
        size_t at = 0;
        for (int32_t span : {int32_t{1000}, int32_t{3}, SPAN}) {
            ASSERT_EQ(DosRead(handle, piece, sizeof piece), static_cast<int32_t>(sizeof piece));
            ASSERT_EQ(send(served[0], piece, sizeof piece, 0), static_cast<int16_t>(sizeof piece));
            expected += file.substr(at, sizeof piece);
            at += sizeof piece;
            ASSERT_EQ(sendfile(served[0], handle, span, 0), span) << Mode(transfer);
            expected += file.substr(at, static_cast<size_t>(span));
            at += static_cast<size_t>(span);
        }
        EXPECT_EQ(DosSeek(handle, 0, DOS_SEEK_CUR), static_cast<int32_t>(at)) << Mode(transfer);
        DosClose(handle);
        EXPECT_EQ(CloseAndReceive(0), expected) << Mode(transfer);
        LoopbackClose(clients[0]);
        clients[0] = -1;
    }
}

TEST_F(SendfileTest, ATextHandleSendsWhatItsReadsGive) {
    // CR LF reads as LF through a text handle, so the host cannot send the file's own bytes.
    Connect(0);
    int handle = OpenFile("one\r\ntwo\r\n", DOS_READ | DOS_TEXT);
    EXPECT_EQ(sendfile(served[0], handle, SPAN, 0), 8);
    DosClose(handle);
    EXPECT_EQ(CloseAndReceive(0), "one\ntwo\n");
}

TEST_F(SendfileTest, AnotherConnectionsHeldBytesLeaveBeforeTheFile) {
    Connect(0);
    Connect(1);
    ASSERT_EQ(send(served[0], "first reply", 11, 0), 11);   // held for connection 0
    std::string file = Pattern(20000);
    int handle = OpenFile(file);
    ASSERT_EQ(send(served[1], "H", 1, 0), 1);
    EXPECT_EQ(SendSpans(served[1], handle), 20000);
    DosClose(handle);
    char got[16] = {};
    EXPECT_EQ(LoopbackReceive(clients[0], got, 11), 11) << "sent while connection 0 stays open";
    EXPECT_EQ(std::string(got, 11), "first reply");
    EXPECT_EQ(CloseAndReceive(1), "H" + file);
    EXPECT_EQ(CloseAndReceive(0), "");
}

TEST_F(SendfileTest, RefusedCallsSendNothing) {
    uint16_t dgramPort;
    int16_t dgram = DatagramSocket(&dgramPort);
    int16_t created = socket(AF_INET_FAMILY, SOCK_STREAM_TYPE, 0);
    Connect(0);
    int handle = OpenFile("bytes");
    struct Row {
        const char* why;
        int16_t s;
        int file;
        int32_t len;
        int16_t flags;
        int32_t result;
        int16_t error;
    } rows[] = {
        {"flags other than 0", served[0], handle, 5, 1, -1, SOCK_EINVAL},
        {"a datagram socket", dgram, handle, 5, 0, -1, SOCK_EBADF},
        {"a stream socket not open", created, handle, 5, 0, -1, SOCK_EPIPE},
        {"a descriptor out of range", 12, handle, 5, 0, -1, SOCK_EBADF},
        {"a length of 0", served[0], handle, 0, 0, 0, 0},
        {"a handle that is not open", served[0], DOS_MAX_FILES - 1, 5, 0, 0, 0},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(sendfile(r.s, r.file, r.len, r.flags), r.result) << r.why;
        EXPECT_EQ(SockErrno, r.error) << r.why;
    }
    EXPECT_EQ(DosSeek(handle, 0, DOS_SEEK_CUR), 0) << "nothing was taken from the file";
    DosClose(handle);
    EXPECT_EQ(CloseAndReceive(0), "");
    closesocket(created);
    closesocket(dgram);
}

TEST_F(SendfileTest, AConnectionThatDiesFailsTheSpanAndStaysDead) {
    // The peer resets while the file goes out; with SIGPIPE at its default, a transfer that
    // wrote to it would end the program.
    std::string file = Pattern(3 * SPAN);
    struct Row {
        const char* why;
        bool headerHeld;   // the reply's header waits in the buffer when the reset comes
        bool spanBefore;   // a span went out before the reset
    } rows[] = {
        {"reset before anything left", false, false},
        {"reset while the header is held", true, false},
        {"reset between two spans", true, true},
    };
    for (bool transfer : {true, false}) {
        for (const Row& r : rows) {
            StackSetFileTransferForTest(transfer);
            Connect(0);
            int handle = OpenFile(file);
            if (r.headerHeld) {
                ASSERT_EQ(send(served[0], "HEADER", 6, 0), 6);
            }
            if (r.spanBefore) {
                ASSERT_EQ(sendfile(served[0], handle, SPAN, 0), SPAN);
            }
            LoopbackAbort(clients[0]);
            clients[0] = -1;
            int32_t n = 0;
            for (int i = 0; i < 3 && n >= 0; ++i) n = sendfile(served[0], handle, SPAN, 0);
            EXPECT_EQ(n, -1) << r.why << ", " << Mode(transfer);
            EXPECT_EQ(SockErrno, SOCK_EPIPE) << r.why << ", " << Mode(transfer);
            EXPECT_TRUE(StackTransmitFree()) << "a dead connection's bytes are dropped: " << r.why;
            EXPECT_EQ(send(served[0], "x", 1, 0), -1) << "and it stays dead: " << r.why;
            DosClose(handle);
            EXPECT_EQ(closesocket(served[0]), 0);
            served[0] = -1;
        }
    }
}

TEST_F(SendfileTest, TheFileLeavesAtAFlushPointBeforeTheClose) {
    // A watch channel or a CGI hand-off may keep a connection open after a file: what was sent
    // reaches the peer when the machine halts, not only at the close.
    Connect(0);
    std::string file = Pattern(5000);
    int handle = OpenFile(file);
    ASSERT_EQ(send(served[0], "HEADER", 6, 0), 6);
    EXPECT_EQ(sendfile(served[0], handle, SPAN, 0), 5000);
    DosClose(handle);
    ASSERT_EQ(send(served[0], "TAIL", 4, 0), 4);
    StackFlushAll();
    std::string got;
    char buf[8192];
    for (int i = 0; i < 100 && got.size() < 5010; ++i) {
        int n = LoopbackReceive(clients[0], buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, "HEADER" + file + "TAIL");
    EXPECT_EQ(CloseAndReceive(0), "");
}
