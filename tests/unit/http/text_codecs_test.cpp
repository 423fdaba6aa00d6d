// The query decoder, the value encoder and the hexadecimal digits.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "server/http/request.h"

namespace {

TEST(DecodeArgs, Rows) {
    const struct {
        const char* why;
        std::string in;
        std::string out;
    } rows[] = {
        {"an escaped '=' and an '&'", "a%3D1&b", "a=1 b"},
        {"a lower-case hex digit counts 0", "%2f", std::string(1, 0x20)},
        {"upper-case digits", "%41%42", "AB"},
        {"two percent signs are one", "100%%", "100%"},
        {"... and are not the start of an escape", "%%41", "%41"},
        {"a trailing '%' stays as it is", "x%", "x%"},
        {"a '%' with one character left stays as it is", "x%4", "x%4"},
        {"any two characters are taken as digits", "%g1", std::string(1, 0x01)},
        {"quotes are dropped, with a ';' right after one", "\"a\";b\"c", "abc"},
        {"a ';' not after a quote stays", "a;b", "a;b"},
        {"'+' is not a space", "a+b", "a+b"},
        {"empty", "", ""},
    };
    for (const auto& r : rows) {
        char out[64];
        DecodeArgs(r.in.c_str(), out);
        EXPECT_EQ(std::string(out), r.out) << r.why;
        // In place, as the CGI hand-off decodes its query.
        char same[64];
        strcpy(same, r.in.c_str());
        DecodeArgs(same, same);
        EXPECT_EQ(std::string(same), r.out) << r.why << " (in place)";
    }
}

TEST(DecodeArgs, TrailingPercentReadsNothingPastTheText) {
    // The text ends exactly at the end of its array, so a read past it is an error under ASan.
    static const char text[] = {'a', '%', '\0'};
    char out[4];
    DecodeArgs(text, out);
    EXPECT_STREQ(out, "a%");
}

TEST(EncodeValue, Rows) {
    const struct {
        const char* why;
        std::string in;
        std::string out;
    } rows[] = {
        {"printable text is copied", "ON off 1", "ON off 1"},
        {"a percent sign is doubled", "50%", "50%%"},
        {"line ends and control bytes", "a\r\n\x01", "a%0D%0A%01"},
        {"bytes at and above 0x80, upper-case digits", "\x80\xff\x7f", "%80%FF\x7f"},
        {"empty", "", ""},
    };
    for (const auto& r : rows) {
        char out[64];
        EncodeValue(r.in.c_str(), out);
        EXPECT_EQ(std::string(out), r.out) << r.why;
    }
}

TEST(EncodeValue, WorstCaseFillsThreeTimesTheSourceAndOne) {
    const std::string in(10, '\x1f');
    char out[31 + 4];
    memset(out, 0x5A, sizeof out);
    EncodeValue(in.c_str(), out);
    EXPECT_EQ(strlen(out), 30u);
    EXPECT_EQ(out[31], 0x5A);   // guard bytes behind the promised room survive
    // What the encoder writes, the decoder reads back.
    char back[16];
    DecodeArgs(out, back);
    EXPECT_EQ(std::string(back), in);
}

TEST(HexDigits, ValuesAndCharacters) {
    EXPECT_EQ(HexDigitValue('0'), 0);
    EXPECT_EQ(HexDigitValue('9'), 9);
    EXPECT_EQ(HexDigitValue('A'), 10);
    EXPECT_EQ(HexDigitValue('F'), 15);
    EXPECT_EQ(HexDigitValue('a'), 0);   // lower case is not a digit here
    EXPECT_EQ(HexDigitValue('G'), 0);
    for (int v = 0; v < 16; v++) EXPECT_EQ(HexDigitValue(HexDigitChar(v)), v);
    EXPECT_EQ(HexDigitChar(10), 'A');
}

}  // namespace
