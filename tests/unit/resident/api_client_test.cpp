// The client library's own parts: the handle table, the error texts, the event poll, the screen.
#include <gtest/gtest.h>

#include <string>

#include "client/client.h"
#include "platform/bios/bios_clock.h"
#include "platform/bios/keyboard.h"
#include "tests/support/platform_fixture.h"

namespace {

TEST(ClientLibrary, HandlesAreHandedOutLowestFirstAndCheckedOnClose) {
    const std::string address62(62, 'a');
    EXPECT_EQ(ClientOpen((address62 + "a").c_str(), 0), CVP_BAD_ADDRESS);   // 63 characters
    EXPECT_EQ(ClientOpen("10.0.0.1", 1), CVP_NOT_AUTHORISED);
    EXPECT_EQ(ClientOpen(address62.c_str(), 0), 1);
    for (int16_t h = 2; h <= 30; h++) EXPECT_EQ(ClientOpen("10.0.0.1", 0), h);
    EXPECT_EQ(ClientOpen("10.0.0.1", 0), CVP_TOO_MANY);   // the 31st
    EXPECT_EQ(ClientClose(7), CVP_OK);
    EXPECT_EQ(ClientOpen("10.0.0.2", 0), 7);              // the lowest free again
    for (int16_t bad : {31, -1, -32768}) EXPECT_EQ(ClientClose(bad), CVP_BAD_HANDLE) << bad;
    for (int16_t h = 1; h <= 30; h++) EXPECT_EQ(ClientClose(h), CVP_OK);
    EXPECT_EQ(ClientClose(3), CVP_BAD_HANDLE);            // a free handle
    EXPECT_EQ(ClientClose(0), CVP_OK);
    EXPECT_TRUE(ClientHandleValid(0));                    // handle 0 stays
    EXPECT_FALSE(ClientHandleValid(1));
}

TEST(ClientLibrary, ErrorTextsGoByMagnitude) {
    EXPECT_STREQ(ClientErrorText(0), "Ok");
    EXPECT_STREQ(ClientErrorText(5), "No such variable");
    EXPECT_STREQ(ClientErrorText(-5), "No such variable");
    EXPECT_STREQ(ClientErrorText(-12), "ozniweb not installed");
    EXPECT_STREQ(ClientErrorText(-16), "CVP busy");
    EXPECT_STREQ(ClientErrorText(-15), "Invalid error number -15\n");   // a gap in the table
    EXPECT_STREQ(ClientErrorText(-18), "Invalid error number -18\n");
    EXPECT_STREQ(ClientErrorText(-32768), "Invalid error number -32768\n");
}

class ClientEvents : public PlatformTest {};

TEST_F(ClientEvents, AKeyIsSeenOncePerTickAndWinsOverAQuery) {
    ClientPollEvent();   // the tick the poll saw last is now
    KeyboardInject("k");
    EXPECT_EQ(ClientPollEvent(), 0);   // the same tick: the keyboard is not looked at
    ClockAdvanceTicks(1);
    EXPECT_EQ(ClientPollEvent(), 1);
    EXPECT_EQ(ClientPollEvent(), 0);   // the key is not read, but the tick is used up
    ClientCgiHandler("first");
    ClientCgiHandler(std::string(200, 'q').c_str());   // replaces the first, cut to 127
    ClockAdvanceTicks(1);
    EXPECT_EQ(ClientPollEvent(), 1);
    EXPECT_EQ(ClientPollEvent(), 2);
    EXPECT_EQ(ClientWaitEvent(), 2);
    EXPECT_EQ(ClientCgiPoll(), std::string(127, 'q'));
    EXPECT_EQ(ClientPollEvent(), 0);
    EXPECT_EQ(ClientCgiPoll(), nullptr);
    while (BiosReadKey() >= 0) {
    }
}

TEST(ClientScreen, RoutinesWriteAnsiAndBoxCharactersAsUtf8) {
    testing::internal::CaptureStdout();
    ScreenText(2, 1, "A\xC9", 15);
    ScreenPutChar('-', 7, 3);
    ScreenClear();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "\x1b[2;3H\x1b[97;40mA\x1b[0m\x1b[2;3H"             // A at column 2, row 1
              "\x1b[2;4H\x1b[97;40m\xE2\x95\x94\x1b[0m\x1b[2;4H"   // 0xC9 is the double corner
              "\x1b[37;40m---\x1b[0m\x1b[2;4H"                     // three times, cursor kept
              "\x1b[25;1H" + std::string(25, '\n'));
}

}  // namespace
