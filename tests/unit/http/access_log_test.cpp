// The access log's line and its write on the manual clock: the fields of the Common Log Format,
// and a failed write counted, reported once, and the log going on.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/dos/dos_file.h"
#include "server/http/access_log.h"
#include "tests/support/platform_fixture.h"

namespace {

constexpr uint32_t LOOPBACK = 0x0100007F;   // 127.0.0.1 in network order

class AccessLog : public PlatformTest {
protected:
    void TearDown() override {
        AccessLogClose();
        PlatformTest::TearDown();
    }
    std::string Logged() {
        std::ifstream f(std::string(platform.DriveDir()) + "/ACCESS.LOG");
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    static void OneRequest(const char* line, int status, uint32_t bytes) {
        AccessLogBegin(LOOPBACK, false, line);
        AccessLogStatus(status);
        AccessLogEnd(bytes);
    }
};

TEST_F(AccessLog, AFailedWriteIsCountedAndReportedOnceAndTheLogGoesOn) {
    ASSERT_TRUE(AccessLogOpen("C:\\ACCESS.LOG"));
    uint32_t failures = AccessLogFailures;
    OneRequest("GET /a HTTP/1.0\r\n", 200, 10);
    testing::internal::CaptureStdout();
    for (int i = 0; i < 2; i++) {
        DosFailAfter(1);   // the log's write, as a full disk refuses it
        OneRequest("GET /lost HTTP/1.0\r\n", 404, 20);
    }
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_EQ(AccessLogFailures - failures, 2u);
    EXPECT_EQ(said, "Access log: a write failed (disk full?); further lines may be lost\n");
    OneRequest("GET /b HTTP/1.0\r\n", 200, 30);
    // The manual clock stands at 2026-03-14 10:00:00, in no zone.
    EXPECT_EQ(Logged(), "127.0.0.1 - - [14/Mar/2026:10:00:00 +0000] \"GET /a HTTP/1.0\" 200 10\n"
                        "127.0.0.1 - - [14/Mar/2026:10:00:00 +0000] \"GET /b HTTP/1.0\" 200 30\n");
}

TEST_F(AccessLog, NothingIsGatheredOrWrittenWithTheLogOff) {
    ASSERT_TRUE(AccessLogOpen(""));
    EXPECT_FALSE(AccessLogOn());
    OneRequest("GET /a HTTP/1.0\r\n", 200, 10);
    EXPECT_EQ(Logged(), "");
}

}  // namespace
