// The bridge's reader of change chunks and CVP replies. A stored value may hold any bytes, CR LF
// and "CVPCHANGE" among them, so the reader's promise is about names: a chunk it can read for sure
// gives the one change as it stands, and any other gives every name a real block could have, each
// to be read again from the server.
#include <gtest/gtest.h>

#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "bridge/cvp_link.h"

namespace {

// The chunk the server sends for these blocks.
std::string Chunk(const std::vector<std::pair<std::string, std::string>>& blocks) {
    std::string text;
    for (const auto& [name, value] : blocks) text += "CVPCHANGE\r\n" + name + "\r\n" + value + "\r\n";
    char size[8];
    snprintf(size, sizeof size, "%04X", static_cast<unsigned>(text.size()));
    return size + std::string("\r\n") + text + "\r\n";
}

std::string Names(const std::vector<CvpChange>& changes) {
    std::string out;
    for (const CvpChange& c : changes) out += (out.empty() ? "" : " ") + c.name + (c.confirm ? "?" : "");
    return out;
}

TEST(ChangeReader, ReadsOneBlockForSureAndAnyOtherChunkAsNamesToReadAgain) {
    const std::string L126(126, 'L');
    struct Row {
        std::vector<std::pair<std::string, std::string>> blocks;   // as the server stored them
        const char* names;          // what the reader gives: "?" marks a name to read again
        const char* value;          // the first change's value, where it reads for sure
    } rows[] = {
        {{{"LAMP", "on"}}, "LAMP", "on"},
        {{{"LAMP", ""}}, "LAMP", ""},
        {{{"LAMP", "a\r\nb\r\n\r\nCVPCHANGE"}}, "LAMP", "a\r\nb\r\n\r\nCVPCHANGE"},   // no tag after a line end
        {{{"LAMP", "50% off"}}, "LAMP?", nullptr},          // may have been written escaped
        {{{"LAMP", L126}}, "LAMP?", nullptr},               // may have been cut
        {{{"LAMP", std::string(125, 'L')}}, "LAMP", nullptr},
        {{{"POS", "1"}, {"FLOOR1", "ON"}}, "POS? FLOOR1?", nullptr},
        // One value that poses as a second block: the forged name is among the names, to be read again.
        {{{"CALL2", "x\r\nCVPCHANGE\r\nPOS\r\n99"}}, "CALL2? POS?", nullptr},
        // A forged name line right before a real block: the real one is still there.
        {{{"CALL2", "x\r\nCVPCHANGE\r\nFAKE"}, {"LAMP", "on"}}, "CALL2? FAKE? LAMP?", nullptr},
        // A value that starts with the tag is the first value, not a block.
        {{{"LAMP", "CVPCHANGE\r\nPOS\r\n99"}}, "LAMP", "CVPCHANGE\r\nPOS\r\n99"},
        {{{"LAMP", "1"}, {"LAMP", "2"}}, "LAMP?", nullptr},   // each name once
        {{}, "", nullptr},                                  // every change deleted meanwhile
    };
    for (const Row& r : rows) {
        std::string input = Chunk(r.blocks);
        std::vector<CvpChange> changes;
        EXPECT_TRUE(TakeChunks(&input, &changes)) << Names(changes);
        EXPECT_EQ(input, "");
        EXPECT_EQ(Names(changes), r.names);
        if (r.value != nullptr && !changes.empty()) {
            EXPECT_EQ(changes[0].value, r.value) << r.names;
        }
    }
}

TEST(ChangeReader, TakesWholeChunksAsTheyArriveAndRefusesWhatIsNoChunk) {
    std::string stream = Chunk({{"LAMP", "on"}}) + Chunk({{"LAMP", "a\r\nb"}}) + Chunk({{"POS", "3"}});
    // Byte by byte, the same changes as all at once; the rest waits for its chunk's end.
    std::string input;
    std::vector<CvpChange> changes;
    for (char c : stream) {
        input.push_back(c);
        ASSERT_TRUE(TakeChunks(&input, &changes));
    }
    EXPECT_EQ(input, "");
    ASSERT_EQ(Names(changes), "LAMP LAMP POS");
    EXPECT_EQ(changes[1].value, "a\r\nb");

    const char* bad[] = {
        "000X\r\n",                                    // no size
        "0004\r\nabcd\r\n",                            // no tag
        "0010\r\nCVPCHANGE\r\nLAMP\r\n\r\n",           // a name without a value line
        "0012\r\nCVPCHANGE\r\nLAMP\r\non\r\nXX",       // no line end after the blocks
    };
    for (const char* text : bad) {
        std::string in = text;
        std::vector<CvpChange> none;
        EXPECT_FALSE(TakeChunks(&in, &none)) << text;
    }
}

// The channel as the bridge reads it: a socket that does not block, the server at the other end.
TEST(ChannelReader, TakesEveryChangeThatArrivedAndSeesTheCloseAfterThem) {
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, ends), 0);
    CvpChannel ch;
    ch.fd = ends[0];
    int server = ends[1];
    std::vector<CvpChange> changes;
    EXPECT_TRUE(ReadChannel(&ch, &changes));   // nothing yet: open, no change
    EXPECT_EQ(changes.size(), 0u);

    // More than one read's worth arrives whole, in order, however the reads cut it.
    std::string burst;
    for (int i = 0; i < 1000; i++) burst += Chunk({{"POS", std::to_string(i)}});
    ASSERT_GT(burst.size(), 8192u * 2);
    ASSERT_EQ(write(server, burst.data(), burst.size()), static_cast<ssize_t>(burst.size()));
    EXPECT_TRUE(ReadChannel(&ch, &changes));
    ASSERT_EQ(changes.size(), 1000u);
    EXPECT_EQ(changes.back().value, "999");

    // A last change and then the close: the change is taken, and the channel is ended at that
    // read or the next one.
    changes.clear();
    std::string last = Chunk({{"LAMP", "off"}});
    ASSERT_EQ(write(server, last.data(), last.size()), static_cast<ssize_t>(last.size()));
    close(server);
    bool open = ReadChannel(&ch, &changes);
    ASSERT_EQ(Names(changes), "LAMP");
    EXPECT_EQ(changes[0].value, "off");
    if (open) {
        EXPECT_FALSE(ReadChannel(&ch, &changes));
    }
    CloseChannel(&ch);
}

TEST(ReplyReader, ReadsTheCodeAndTheWholeValueOfEitherTransport) {
    const std::string HEAD = "HTTP/1.0 200 OK\r\nServer: x\r\nContent-Type: text/html\r\n\r\n";
    struct Row {
        std::string reply;
        bool datagram;
        int code;
        const char* value;   // nullptr: none
    } rows[] = {
        {HEAD + "0\r\nval=on\r\n\r\n", false, 0, "on"},
        {HEAD + "-5\r\n\r\n", false, -5, nullptr},
        {"\r\n0\r\nval=a\r\nb\r\n\r\n\r\n", true, 0, "a\r\nb\r\n"},   // a value holding line ends
        {"\r\n0\r\nval=\r\n\r\n", true, 0, ""},
        {"\r\n-22\r\n\r\n", true, -22, nullptr},
        {"0\r\nval=on\r\n\r\n", true, CVP_NO_REPLY, nullptr},        // no leading line end
        {HEAD + "zero\r\n\r\n", false, CVP_NO_REPLY, nullptr},
        {"\r\n99999\r\n\r\n", true, CVP_NO_REPLY, nullptr},          // no result code
        {"", true, CVP_NO_REPLY, nullptr},
    };
    for (const Row& r : rows) {
        CvpResult got = ParseCvpReply(r.reply, r.datagram);
        EXPECT_EQ(got.code, r.code) << r.reply;
        EXPECT_EQ(got.hasValue, r.value != nullptr) << r.reply;
        if (r.value != nullptr) {
            EXPECT_EQ(got.value, r.value) << r.reply;
        }
    }
}

}  // namespace
