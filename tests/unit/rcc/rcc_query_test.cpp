// The Remote Control Centre's query checks, the action table, download, boot and the settings.
#include <string>

#include "server/core/clocks.h"
#include "server/main/server_pass.h"
#include "tests/unit/rcc/rcc_fixture.h"

namespace {

TEST_F(RccTest, MalformedQueriesGetTheirTextPages) {
    const std::string path158 = "C:\\" + std::string(158 - 19, 'A');   // with "ACTION=dir PATH=": 158
    struct Row {
        std::string query;
        std::string page;
    };
    const Row rows[] = {
        // One character over the query buffer.
        {"ACTION=dir&PATH=" + path158 + "B", Text(16)},
        // The longest query is taken apart; its path is too long for DOS.
        {"ACTION=dir&PATH=" + path158, Message(Text(30, path158), "Path not found", "C:\\")},
        // No space between action and path; the whole query is shown.
        {"ACTION=dir", Text(17, "ACTION=dir")},
        // The first word must be the action, the second the path.
        {"ACT=dir&PATH=C:\\", Text(18, "ACT=dir")},
        {"ACTION=dir&PAT=C:\\&x", Text(18, "PAT=C:\\ x")},
        // Not in the table; shown lower-cased, as it was looked up.
        {"ACTION=List&PATH=C:\\", Text(19, "list")},
        // In the table without a handler: a button to the item's directory.
        {"ACTION=copy&PATH=C:\\WEB\\index.htm", Text(20, "copy") + Form("dir", "C:\\WEB", 7)},
    };
    for (const Row& r : rows) EXPECT_EQ(Page(r.query), r.page) << r.query;
}

TEST_F(RccTest, DownloadIsSelectedInAnyCaseAndSendsTheFile) {
    std::string bytes(3000, '\0');
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<char>(i * 7);
    File("DIR/DATA.BIN", bytes);
    const std::string head = "HTTP/1.0 200 OK\r\nServer: OzniWeb/2.1 (DOS)\r\nContent-Type: "
                             "application/octet-stream\r\nContent-Length: 3000\r\n\r\n";
    // The listing's links say "Download"; the lower-casing selects the table's "download".
    EXPECT_EQ(Get("ACTION=Download&PATH=C:\\DIR\\data.bin"), head + bytes);
    EXPECT_EQ(Get("action=download&path=\\DIR\\DATA.BIN"), head + bytes);
    EXPECT_EQ(Get("ACTION=download&PATH=C:\\DIR\\NONE.BIN"),
              "HTTP/1.0 404 not found\r\nServer: OzniWeb/2.1 (DOS)\r\n\r\n<HTML>\r\n<H3>Server error: 404 not "
              "found</H3></HTML>\r\n");
    // A path the registry cannot hold gets a page, and the slot is free for the next request.
    const std::string long64 = "C:\\DIR\\" + std::string(57, 'L');
    EXPECT_EQ(Page("ACTION=download&PATH=" + long64), Message(Text(30, long64), "Path not found", "C:\\DIR"));
    EXPECT_EQ(Get("ACTION=download&PATH=C:\\DIR\\DATA.BIN"), head + bytes);
}

TEST_F(RccTest, BootAnswersItsPageAndLeavesTheRestartToTheServerPass) {
    EXPECT_EQ(Page("ACTION=boot&PATH=x"), Text(21));
    EXPECT_EQ(RequestReboot, 1);
}

// The emulated date and time as the DATE and TIME server variables would show them.
std::string Now() {
    CalendarTime t;
    GetCalendarTime(&t);
    char text[40];
    snprintf(text, sizeof text, "%02d-%02d-%04d %02d:%02d", t.mday, t.mon + 1, t.year + 1900, t.hour, t.min);
    return text;
}

TEST_F(RccTest, SettingsSetTheDateAndTimeTogetherOrNotAtAll) {
    const std::string start = Now();   // 14-03-2026 10:00
    const std::string updated = "<h2>Date and time updated</h2>";
    const std::string refused = "<h2>Error updating Date and time</h2>";
    struct Row {
        std::string options;
        std::string page;
        std::string now;   // empty: unchanged
    };
    const Row rows[] = {
        // A date alone is only remembered for a time after it.
        {"&DATE=25-12-2001", "", ""},
        // A time without a date before it, or no options at all: nothing changes.
        {"&TIME=08:30:00", refused, ""},
        {"", refused, ""},
        // A date DOS refuses: the time it took first is put back.
        {"&DATE=32-13-2001&TIME=08:30:00", refused, ""},
        {"&date=31-12-99&time=23:59:00", updated, "31-12-1999 23:59"},   // a year below 100 counts from 1900
        {"&DATE=25-12-2001&TIME=08:30:00", updated, "25-12-2001 08:30"},
        // Anything else ends the options, with the rest shown.
        {"&COLOR=red&TIME=09:00:00", "Unknown setting option 'COLOR=red TIME=09:00:00'<br><br>\n", ""},
    };
    std::string expected = start;
    for (const Row& r : rows) {
        EXPECT_EQ(Page("ACTION=settings&PATH=x" + r.options), r.page) << r.options;
        if (!r.now.empty()) expected = r.now;
        EXPECT_EQ(Now(), expected) << r.options;
    }
}

}  // namespace
