// The readers of "ozni.cfg", "pwd" and "local.str", and the options.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "server/core/settings.h"
#include "server/main/startup.h"
#include "platform/dos/dos_file.h"
#include "server/http/access_control.h"
#include "tests/support/platform_fixture.h"

// ParseKeyValue gets no buffer sizes, so its callers must provide CONFIG_KEY_SIZE and
// CONFIG_VALUE_SIZE bytes. A text that is too long is cut and the line still accepted, as the last
// row shows: 19 letters and the NUL.
TEST(ParseKeyValue, SplitsKeyAndFirstWordOfValue) {
    struct Row { const char* line; bool ok; const char* key; const char* value; };
    const Row rows[] = {
        {"webroot = C:\\WEB\n", true, "webroot", "C:\\WEB"},       // spaces around '='
        {"http_port=81", true, "http_port", "81"},                  // no spaces, no line end
        {"rcc = off this is a comment\n", true, "rcc", "off"},     // words after the value
        {" webroot = x\n", true, "", "x"},                          // leading space: empty key
        {"no setting here\n", false, "", ""},                       // no '='
        {"key = a=b\n", true, "key", "a=b"},                        // the first '=' splits
        {"key =\n", true, "key", ""},                               // empty value
        {"abcdefghijklmnopqrstuvwxyz = 1\n", true, "abcdefghijklmnopqrs", "1"},  // key cut at 19
    };
    for (const Row& r : rows) {
        // Four spare bytes filled with 0x55 lie behind each buffer, so a write past the stated
        // size shows up in the guard checks below.
        char key[CONFIG_KEY_SIZE + 4];
        char value[CONFIG_VALUE_SIZE + 4];
        memset(key, 0x55, sizeof key);
        memset(value, 0x55, sizeof value);
        key[0] = value[0] = '\0';
        EXPECT_EQ(ParseKeyValue(r.line, key, value), r.ok) << r.line;
        // Without an "=" only the return value counts; what the buffers hold then is not tested,
        // and callers shouldn't use it.
        if (!r.ok) continue;
        EXPECT_STREQ(key, r.key) << r.line;
        EXPECT_STREQ(value, r.value) << r.line;
        EXPECT_EQ(key[CONFIG_KEY_SIZE], 0x55);   // guard bytes behind the buffers survive
        EXPECT_EQ(value[CONFIG_VALUE_SIZE], 0x55);
    }
}

// 59 characters and the NUL fill the value buffer. ReadConfig's pieces of 79 characters can still
// carry a longer value than that: behind "webroot = " there is room for 69.
TEST(ParseKeyValue, OverLongValueIsCutToFiftyNineCharacters) {
    std::string line = "webroot = " + std::string(100, 'v') + "\n";
    char key[CONFIG_KEY_SIZE];
    char value[CONFIG_VALUE_SIZE + 1];
    value[CONFIG_VALUE_SIZE] = 0x55;
    ASSERT_TRUE(ParseKeyValue(line.c_str(), key, value));
    EXPECT_EQ(strlen(value), 59u);
    EXPECT_EQ(value[CONFIG_VALUE_SIZE], 0x55);
}

// The last backslash is kept, so a file name can be appended directly. Only a backslash counts:
// "./ozniwebe" has none and gives an empty directory.
TEST(ProgramDir, IsArgumentZeroUpToItsLastBackslash) {
    SetProgramDir("C:\\OZNI\\OZNIWEBE.EXE");
    EXPECT_STREQ(ProgramDir, "C:\\OZNI\\");
    SetProgramDir("./ozniwebe");
    EXPECT_STREQ(ProgramDir, "");
    // The only backslash comes after 200 characters, far outside the buffer. The test fixes just
    // the length limit, not which text remains.
    std::string longPath = std::string(200, 'd') + "\\x";
    SetProgramDir(longPath.c_str());   // too long for the buffer: cut, never overrun
    EXPECT_LT(strlen(ProgramDir), 64u);
}

class StartupFiles : public ::testing::Test {
protected:
    // Settings and access entries are global and would carry over from one test to the next. They
    // are reset after the platform is up and before a test writes its files.
    void SetUp() override {
        fixture.SetUp();
        ResetSettings();
        AccessReset();
    }
    void TearDown() override { fixture.TearDown(); }
    // The size is passed along, so an empty text still creates a file, which the password test
    // needs. Writing a name again replaces the earlier content; the loops below rely on that.
    void Write(const char* name, const std::string& text) { fixture.WriteFile(name, text.data(), text.size()); }
    PlatformFixture fixture;
};

TEST_F(StartupFiles, ConfigKeysTakeEffectAndUnknownKeysPassThrough) {
    Write("ozni.cfg",
          "WEBROOT = D:\\PAGES\r\n"        // any case, CR LF line ends
          "http_port = 8080 the web port\n"
          "tmpdir = C:\\TMP\n"
          "netmask = 255.255.0.0\n"
          "cvp_udp_port = 0\n"
          "cvp_buf_len = 16\n"
          "rcc = OFF\n"
          "ssi_vars = no\n"                   // only "off" switches includes off
          "MY_IP = 10.1.2.3\n"                // a network key: ignored here
          "maxTickSlice = 3\n"
          "http_port = 8081\n"                // given twice: the later value
          "smtp_local_id = robot@example.org\n");
    ReadConfig();
    EXPECT_STREQ(WebRoot, "D:\\PAGES");
    EXPECT_EQ(Settings.httpPort, 8081);
    // The directory is given without a closing backslash and gets one.
    EXPECT_STREQ(TmpDir, "C:\\TMP\\");
    EXPECT_EQ(Settings.netmask, 0x0000FFFFu);
    EXPECT_EQ(Settings.cvpUdpPort, 0);
    // cvp_buf_len counts units of 1024 bytes: 16 * 1024 is 16384.
    EXPECT_EQ(Settings.varStoreSize, 16384);
    EXPECT_FALSE(Settings.rccOn);
    EXPECT_TRUE(Settings.ssiOn);
    EXPECT_EQ(Settings.maxTickSlice, 3);
    EXPECT_STREQ(Settings.smtpLocalPart, "robot");
    EXPECT_STREQ(Settings.smtpDomain, "example.org");
}

TEST_F(StartupFiles, MailKeysSetTheRelayAndTheSenderIdentity) {
    EXPECT_STREQ(Settings.smtpHost, "");
    EXPECT_EQ(Settings.smtpPort, 25);
    EXPECT_STREQ(Settings.smtpLocalPart, "oznimail");
    EXPECT_STREQ(Settings.smtpDomain, "localhost");
    struct Row {
        const char* line;
        const char* host;
        int port;
        const char* local;
        const char* domain;
    } rows[] = {
        {"SMTP_HOST = mail.example.org\n", "mail.example.org", 25, "oznimail", "localhost"},   // any case
        {"smtp_port = 2525\n", "", 2525, "oznimail", "localhost"},
        {"smtp_local_id = plant7@site.example.org\n", "", 25, "plant7", "site.example.org"},
        {"smtp_local_id = a@b@c\n", "", 25, "a", "b@c"},                // split at the first "@"
        {"smtp_local_id = nobody\n", "", 25, "oznimail", "localhost"},   // without "@": ignored
        {"smtp_local_id = @example.org\n", "", 25, "", "example.org"},   // an empty local part
    };
    for (const Row& r : rows) {
        // ReadConfig changes only the keys it finds, so without this reset a value from an earlier
        // row would pass for a default in the next.
        ResetSettings();
        Write("ozni.cfg", r.line);
        ReadConfig();
        EXPECT_STREQ(Settings.smtpHost, r.host) << r.line;
        EXPECT_EQ(Settings.smtpPort, r.port) << r.line;
        EXPECT_STREQ(Settings.smtpLocalPart, r.local) << r.line;
        EXPECT_STREQ(Settings.smtpDomain, r.domain) << r.line;
    }
}

TEST_F(StartupFiles, StoreSizeOutsideOneToSixteenIsIgnored) {
    for (const char* v : {"0", "17", "x"}) {
        ResetSettings();
        Write("ozni.cfg", std::string("cvp_buf_len = ") + v + "\n");
        ReadConfig();
        // A value outside the range is dropped, not moved to the nearest limit: 17 leaves the
        // default of 1024 and doesn't become 16384.
        EXPECT_EQ(Settings.varStoreSize, 1024) << v;
    }
}

TEST_F(StartupFiles, PersistLinesAddUpToOneListAndTheFileHasADefault) {
    ReadConfig();
    EXPECT_STREQ(Settings.persist, "");   // nothing is kept unless named
    EXPECT_STREQ(Settings.persistFile, "C:\\VARS.DAT");
    // 50 letters keep each line below the 79 characters read at once and the value below its own
    // limit of 59. That way the only cut comes from the full list, whose uncut text would have 167
    // characters.
    const std::string item(50, 'P');
    Write("ozni.cfg", "persist = POS,CFG_*\nPERSIST = MODE\npersist_file = D:\\KEEP\\STATE.TXT\n"
                      "persist = " + item + "\npersist = " + item + "\npersist = " + item + "\n");
    ReadConfig();
    // The last item is cut where the list is full.
    const std::string list = "POS,CFG_*,MODE," + item + "," + item + "," + item;
    EXPECT_EQ(std::string(Settings.persist), list.substr(0, PERSIST_LIST_SIZE - 1));
    EXPECT_STREQ(Settings.persistFile, "D:\\KEEP\\STATE.TXT");
}

TEST_F(StartupFiles, MissingConfigLeavesDefaultsAndLongLinesAreSplit) {
    ReadConfig();
    EXPECT_STREQ(WebRoot, "C:\\WEBFILES");
    EXPECT_EQ(Settings.httpPort, 80);
    // A line longer than 79 characters: its rest is read as a further line.
    Write("ozni.cfg", "comment " + std::string(71, '-') + "http_port=9\n");
    // "comment " and 71 dashes make exactly 79 characters, so the second piece begins with
    // "http_port=9" and is read as a setting. The first piece has no "=" and changes nothing.
    ReadConfig();
    EXPECT_EQ(Settings.httpPort, 9);
}

TEST_F(StartupFiles, PasswordFileAddsAccessEntries) {
    EXPECT_FALSE(ReadPasswordFile());   // no file
    Write("pwd", "");
    EXPECT_TRUE(ReadPasswordFile());    // an empty file is accepted
    char realm[32];
    // The same path is open here and closed after the next read, so the refusal below comes from
    // the new entry alone.
    EXPECT_TRUE(CheckAccess("/priv/x", "", realm));
    Write("pwd", "AccessControl = /priv;u;dTpw\nother = 1\naccesscontrol = /bad\n");
    EXPECT_TRUE(ReadPasswordFile());
    EXPECT_FALSE(CheckAccess("/priv/x", "", realm));
    EXPECT_TRUE(CheckAccess("/priv/x", "dTpw", realm));
}

TEST_F(StartupFiles, LocalStringsNeedThirtyOneLines) {
    // The result is 0 for success, -1 for too few lines and 1 when the file can't be opened.
    struct Row { int lines; bool lastWithoutEnd; int result; };
    const Row rows[] = {
        {31, false, 0},     // exact
        {40, false, 0},     // the first 31 are used
        {30, false, -1},    // one short
        {31, true, -1},     // a last line without a line end does not count
    };
    for (const Row& r : rows) {
        std::string text;
        // Leaving the line end off the 31st line leaves 30 complete ones, which is why that row
        // expects the same message as the file with 30 lines.
        for (int i = 0; i < r.lines; i++) text += "text " + std::to_string(i) + (i + 1 == r.lines && r.lastWithoutEnd ? "" : "\r\n");
        Write("local.str", text);
        testing::internal::CaptureStdout();
        int result = ReadLocalStrings();
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, r.result) << r.lines;
        if (result == 0) {
            // The exact match also shows that the CR LF is removed from the stored strings.
            EXPECT_STREQ(LocalStrings[0], "text 0");
            EXPECT_STREQ(LocalStrings[30], "text 30");
        } else {
            EXPECT_EQ(out, "Error: only 30 of 31 strings read from local.str\n");
        }
    }
    ASSERT_TRUE(DosDelete("local.str"));
    testing::internal::CaptureStdout();
    EXPECT_EQ(ReadLocalStrings(), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Unable to open local.str\n");
}
