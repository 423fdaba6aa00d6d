// The keyboard: injected keys, standard input from a pipe up to its end, SIGINT and SIGTERM as
// Esc, and a finished pipe that no longer ends every idle wait.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/bios/bios_clock.h"
#include "platform/bios/keyboard.h"
#include "platform/irq/halt.h"
#include "tests/support/platform_fixture.h"

namespace {

// Standard input replaced by a pipe the test writes, restored afterwards.
class KeyboardTest : public ::testing::Test {
protected:
    // Descriptor 0 becomes the read end of the pipe, so the keyboard reads what the test writes.
    // The real standard input is kept in savedStdin. Once fds[0] is closed, descriptor 0 is the
    // only read end and fds[0] must not be used again.
    void SetUp() override {
        platform.SetUp(true);
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        savedStdin = dup(STDIN_FILENO);
        ASSERT_GE(savedStdin, 0);
        ASSERT_EQ(dup2(fds[0], STDIN_FILENO), STDIN_FILENO);
        close(fds[0]);
    }
    void TearDown() override {
        // Closing comes before the count check, since it is the close that has to drop the watch.
        KeyboardClose();
        EXPECT_EQ(HaltWatchCount(), 0) << "the keyboard left its descriptor watched";
        // Takes out keys a test left unread, so the next one starts with none. The bound ends the
        // loop even if keys keep coming.
        for (int i = 0; i < 1000 && BiosReadKey() >= 0; ++i) {
        }
        if (fds[1] >= 0) close(fds[1]);
        dup2(savedStdin, STDIN_FILENO);
        close(savedStdin);
        platform.TearDown();
    }
    void Type(const char* bytes) { ASSERT_EQ(write(fds[1], bytes, strlen(bytes)), static_cast<ssize_t>(strlen(bytes))); }
    // Closes the only write end, so the reader meets the end of input after the bytes still in the
    // pipe. The -1 keeps TearDown from closing the number twice.
    void EndInput() {
        close(fds[1]);
        fds[1] = -1;
    }
    PlatformFixture platform;
    int fds[2];
    int savedStdin;
};

TEST_F(KeyboardTest, InjectedKeysComeInOrderAndNothingBlocks) {
    EXPECT_FALSE(BiosKeyAvailable());
    EXPECT_EQ(BiosReadKey(), -1);
    KeyboardInject("ab\x1b\xff");
    EXPECT_TRUE(BiosKeyAvailable());
    EXPECT_TRUE(BiosKeyAvailable()) << "looking does not take the key";
    EXPECT_EQ(BiosReadKey(), 'a');
    EXPECT_EQ(BiosReadKey(), 'b');
    EXPECT_EQ(BiosReadKey(), KEY_ESC);
    // As a signed char this byte would be -1, the same as the answer for no key.
    EXPECT_EQ(BiosReadKey(), 0xFF) << "keys are 0..255";
    EXPECT_EQ(BiosReadKey(), -1);
}

TEST_F(KeyboardTest, EveryByteOfAPipeIsAKeyUntilItsEnd) {
    Type("x\ny");
    KeyboardOpen();
    EXPECT_EQ(KeyboardHostFd(), STDIN_FILENO);
    EXPECT_EQ(BiosReadKey(), 'x');
    EXPECT_EQ(BiosReadKey(), '\n');
    EXPECT_EQ(BiosReadKey(), 'y');
    EXPECT_EQ(BiosReadKey(), -1) << "nothing typed yet, the input goes on";
    EXPECT_EQ(KeyboardHostFd(), STDIN_FILENO);
    EndInput();
    // The same -1 as for a pipe that is merely empty; the two cases differ only in what
    // KeyboardHostFd says afterwards.
    EXPECT_EQ(BiosReadKey(), -1);
    EXPECT_EQ(KeyboardHostFd(), -1) << "end of input";
    // The finished pipe stays readable for ever; the halt must not see it any more.
    uint32_t before = BiosTickCount();
    CpuHalt();
    EXPECT_EQ(BiosTickCount(), before + 1);
}

TEST_F(KeyboardTest, AKeyPressEndsTheIdleWait) {
    KeyboardOpen();
    uint32_t before = BiosTickCount();
    CpuHalt();
    EXPECT_EQ(BiosTickCount(), before + 1) << "no key: the wait lasts a tick";
    // The byte is in the pipe before the wait begins, so one thread is enough for the test.
    Type("k");
    before = BiosTickCount();
    CpuHalt();
    EXPECT_EQ(BiosTickCount(), before) << "the key ended the wait";
    EXPECT_EQ(BiosReadKey(), 'k');
}

TEST_F(KeyboardTest, InterruptAndTerminateAreEsc) {
    KeyboardOpen();
    // KeyboardOpen must come first, as the default action of both signals ends the process. raise
    // returns after the handler has run, so both signals have arrived before the first read.
    raise(SIGINT);
    raise(SIGTERM);
    EXPECT_EQ(BiosReadKey(), KEY_ESC);
    EXPECT_EQ(BiosReadKey(), KEY_ESC);
    EXPECT_EQ(BiosReadKey(), -1);
    KeyboardClose();
    struct sigaction now;
    // With no new action given, this only reads the current one.
    sigaction(SIGINT, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL) << "closing gives the signal back";
}

TEST_F(KeyboardTest, ASignalEndsAnInputThatNeverRunsDry) {
    KeyboardOpen();
    std::string more(4096, 'a');   // more than the queue holds: the rest is dropped
    KeyboardInject(more.c_str());
    raise(SIGTERM);
    int last = -1, keys = 0;
    // The bound lies above the 4096 injected keys, so a queue that dropped nothing would fail the
    // check below, and input without end could not hang the test.
    for (int key; (key = BiosReadKey()) >= 0 && keys < 10000; ++keys) last = key;
    EXPECT_LT(keys, 4096);
    EXPECT_EQ(last, KEY_ESC) << "the newest typed key gave way to the signal's Esc";
}

}  // namespace
