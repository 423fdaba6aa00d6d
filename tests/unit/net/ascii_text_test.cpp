// The number readers every text reader shares: a bounded one that holds at its limit, and a signed
// one that wraps as a 32-bit accumulator does (the CVP parameters keep its low 16 bits); and the
// writer of signed numbers that the CVP replies use.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>

#include "net/ascii_text.h"
#include "server/cvp/cvp_methods.h"

namespace {

TEST(AsciiNumbers, BoundedNumbersHoldAtTheirLimit) {
    struct Row {
        const char* text;
        uint32_t limit;
        uint32_t value;
    } rows[] = {
        {"", 99999, 0},
        {"x12", 99999, 0},
        {"250 ok", 10000, 250},
        {"99999", 99999, 99999},
        {"100000", 99999, 99999},
        {"4294967546", 10000, 10000},   // would wrap to 250
        {"2147483648", INT32_MAX, INT32_MAX},
    };
    for (const Row& r : rows) EXPECT_EQ(AsciiLeadingNumber(r.text, r.limit), r.value) << r.text;
}

TEST(AsciiNumbers, SignedNumbersWrapAndTheCvpReaderKeepsSixteenBits) {
    struct Row {
        const char* text;
        int32_t value;
        int16_t cvp;
    } rows[] = {
        {"", 0, 0},
        {"+7", 7, 7},
        {"-40 C", -40, -40},
        {"-", 0, 0},
        {"65537", 65537, 1},
        {"4294967297", 1, 1},
        {"-4294967295", 1, 1},
        {"32768", 32768, -32768},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(AsciiSignedNumber(r.text), r.value) << r.text;
        EXPECT_EQ(CvpDecimal(r.text), r.cvp) << r.text;
    }
}

TEST(AsciiNumbers, SignedNumbersAreWrittenAsPercentDWritesThem) {
    const int32_t values[] = {0, 7, -1, 10, -10, 32767, -32768, 1000000, INT32_MAX, INT32_MIN};
    for (int32_t v : values) {
        char expected[16];
        int expectedLength = snprintf(expected, sizeof expected, "%d", static_cast<int>(v));
        char out[12];
        EXPECT_EQ(AsciiFormatSigned(v, out), expectedLength) << v;
        EXPECT_STREQ(out, expected) << v;
    }
}

}  // namespace
