// The text pieces of a mail: base64, the line splitter, the attachment's name, the date text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/bios/bios_clock.h"
#include "server/mail/mail.h"
#include "tests/support/platform_fixture.h"

namespace {

TEST(Base64, EncodesGroupsAndPadsTheLast) {
    struct Row {
        const char* input;
        int length;
        const char* output;
    } rows[] = {
        {"", 0, ""},                   // nothing in, an empty text out
        {"f", 1, "Zg=="},              // one byte of a last group
        {"fo", 2, "Zm8="},             // two
        {"foo", 3, "Zm9v"},            // a whole group
        {"foobar", 6, "Zm9vYmFy"},
        {"\xff\xfe\xfd", 3, "//79"},   // the last two letters of the alphabet, high bytes unsigned
        {"\x00\x10\x83", 3, "ABCD"},   // zero bytes count
    };
    for (const Row& r : rows) {
        char out[16];
        EXPECT_EQ(Base64Encode(reinterpret_cast<const uint8_t*>(r.input), r.length, out, sizeof out),
                  static_cast<int>(strlen(r.output)));
        EXPECT_STREQ(out, r.output) << r.output;
    }
}

TEST(Base64, StaysWithinItsOutput) {
    const uint8_t input[6] = {'f', 'o', 'o', 'b', 'a', 'r'};
    struct Row {
        int size;
        const char* output;
    } rows[] = {
        {9, "Zm9vYmFy"},   // exact fit with the NUL
        {8, "Zm9v"},       // one short: only whole groups that fit
        {5, "Zm9v"},
        {4, ""},
        {1, ""},
    };
    for (const Row& r : rows) {
        char out[12];
        memset(out, '#', sizeof out);
        Base64Encode(input, 6, out, r.size);
        EXPECT_STREQ(out, r.output) << r.size;
        for (int i = r.size; i < static_cast<int>(sizeof out); i++) EXPECT_EQ(out[i], '#') << r.size << " at " << i;
    }
}

TEST(NextTextLine, SplitsAtEachLineEndAndCutsLongLines) {
    struct Row {
        const char* text;
        int maximum;
        const char* line;
        const char* rest;
    } rows[] = {
        {"ab\r\ncd", 16, "ab", "cd"},      // CR LF is one line end
        {"ab\ncd", 16, "ab", "cd"},
        {"ab\rcd", 16, "ab", "cd"},
        {"ab\n\rcd", 16, "ab", "\rcd"},    // LF CR: the CR starts the next (empty) line
        {"\r\n\r\n", 16, "", "\r\n"},      // an empty line
        {"abc", 16, "abc", ""},            // the end of the text ends the line
        {"abcdef\n", 4, "abc", "def\n"},   // maximum - 1 characters; the rest is the next line
        {"abc\r\nx", 4, "abc", "x"},       // an exact fit takes its line end along
    };
    for (const Row& r : rows) {
        char line[20];   // room behind every maximum for the guard
        memset(line, '#', sizeof line);
        const char* rest = NextTextLine(r.text, line, r.maximum);
        EXPECT_STREQ(line, r.line) << r.text;
        EXPECT_STREQ(rest, r.rest) << r.text;
        EXPECT_EQ(line[r.maximum], '#') << "wrote past the maximum: " << r.text;
    }
}

TEST(QuotedBaseName, NamesTheFileWithoutItsDirectoryAsOneQuotedString) {
    struct Row {
        const char* path;
        int size;
        const char* name;
    } rows[] = {
        {"C:\\attach.bin", 64, "attach.bin"},            // a backslash would quote the "a" after it
        {"C:\\LOGS\\DAY\\TODAY.TXT", 64, "TODAY.TXT"},   // the last separator counts
        {"C:/logs/today.txt", 64, "today.txt"},           // "/" separates as "\" does
        {"C:TODAY.TXT", 64, "TODAY.TXT"},                 // a drive's own directory
        {"TODAY.TXT", 64, "TODAY.TXT"},                   // no directory: the path as it is
        {"C:\\LOGS\\", 64, ""},                          // no name after the last separator
        {"", 64, ""},
        {"A\"B.TXT", 64, "A\\\"B.TXT"},                  // a quote inside stays inside the quotes
        {"ABCDEF", 4, "ABC"},                              // size - 1 characters, then the NUL
        {"AB\"C", 4, "AB"},                                // a quote and its backslash go together
        {"AB\"C", 5, "AB\\\""},
    };
    for (const Row& r : rows) {
        char name[70];
        memset(name, '#', sizeof name);
        QuotedBaseName(r.path, name, r.size);
        EXPECT_STREQ(name, r.name) << r.path;
        EXPECT_EQ(name[r.size], '#') << "wrote past the size: " << r.path;
    }
}

TEST(MailDate, IsTheDosClockInTheMailForm) {
    PlatformFixture platform;
    platform.SetUp();
    struct Row {
        EmulatedTime now;
        const char* text;
    } rows[] = {
        {{2026, 3, 14, 6, 10, 0, 0, 0}, "Sat, 14 Mar 2026 10:00:00 GMT"},
        {{2001, 3, 3, 6, 14, 5, 9, 0}, "Sat, 03 Mar 2001 14:05:09 GMT"},    // two-digit day and fields
        {{2027, 1, 31, 0, 23, 59, 59, 0}, "Sun, 31 Jan 2027 23:59:59 GMT"},  // first day and month names
        {{2026, 12, 4, 5, 0, 0, 0, 0}, "Fri, 04 Dec 2026 00:00:00 GMT"},     // last month name
    };
    for (const Row& r : rows) {
        ASSERT_TRUE(ClockSetNow(&r.now));
        char text[MAIL_DATE_SIZE];
        MailDate(text, sizeof text);
        EXPECT_STREQ(text, r.text);
    }
    platform.TearDown();
}

}  // namespace
