// The vending machine's data file: which section is read, how its lines set the state, and what
// the 80-byte line buffer and the 12-byte status field do to long lines.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "demos/kiosk/vending.h"
#include "tests/support/platform_fixture.h"

namespace {

struct DataCase {
    const char* why;
    std::string file;
    const char* status;
    int coke, orange, sevenUp, dollars;
};

// 79 characters of a line the buffer takes whole; what follows on that line is read as a line.
const std::string PAD(79 - strlen("orange=1"), ' ');

const DataCase DATA_CASES[] = {
    {"no section: nothing is read", "status=Jammed\ncoke=1\n", "OK", 3, 12, 6, 37},
    {"the section sets every key",
     "[Main Lobby]\nstatus=Jammed\ncoke=1\norange=2\n7up=-3\ntakings=99\n", "Jammed", 1, 2, -3, 99},
    {"a longer name that starts with the machine's is selected", "[Main Lobby East]\ncoke=7\n", "OK", 7, 12, 6, 37},
    {"names compare case-sensitively", "[main lobby]\ncoke=7\n", "OK", 3, 12, 6, 37},
    {"another section deselects", "[Main Lobby]\ncoke=1\n[Basement]\ncoke=9\n", "OK", 1, 12, 6, 37},
    {"keys are matched by their start and case", "[Main Lobby]\nCoke=5\n coke=5\ncokes=5\n", "OK", 3, 12, 6, 37},
    {"the leading number; none gives 0",
     "[Main Lobby]\ncoke=12 cans\norange=cans\n7up=+4x\n", "OK", 12, 0, 4, 37},
    {"numbers keep their low 16 bits", "[Main Lobby]\ncoke=65537\ntakings=-65536\n", "OK", 1, 12, 6, 0},
    {"a status is cut to 11 characters", "[Main Lobby]\nstatus=Out of order today\n", "Out of orde", 3, 12, 6, 37},
    {"CR LF reads as LF", "[Main Lobby]\r\nstatus=Jammed\r\n", "Jammed", 3, 12, 6, 37},
    {"a 79-character line is read whole, its continuation as a line of its own",
     "[Main Lobby]\norange=1" + PAD + "coke=4\n", "OK", 4, 1, 6, 37},
    {"a status running past the buffer: the status keeps its start, the rest is a line",
     "[Main Lobby]\nstatus=" + std::string(72, 'x') + "7up=2\n", "xxxxxxxxxxx", 3, 12, 2, 37},
};

class VendingDataTest : public PlatformTest {};

TEST_F(VendingDataTest, TheSectionOfTheMachineSetsTheState) {
    for (const DataCase& c : DATA_CASES) {
        SCOPED_TRACE(c.why);
        platform.WriteFile(VENDING_DATA_FILE, c.file.data(), c.file.size());
        ResetKiosk();
        LoadVendingData(VENDING_MACHINE);
        const VendingState& v = Kiosk.vending;
        EXPECT_STREQ(v.status, c.status);
        EXPECT_EQ(v.coke, c.coke);
        EXPECT_EQ(v.orange, c.orange);
        EXPECT_EQ(v.sevenUp, c.sevenUp);
        EXPECT_EQ(v.takingsDollars, c.dollars);
        EXPECT_EQ(v.takingsCents, 50);   // the file cannot set the cents
    }
}

TEST_F(VendingDataTest, WithoutTheFileTheDefaultsStay) {
    ResetKiosk();
    LoadVendingData(VENDING_MACHINE);
    EXPECT_STREQ(Kiosk.vending.status, "OK");
    EXPECT_EQ(Kiosk.vending.coke, 3);
    EXPECT_EQ(Kiosk.vending.takingsDollars, 37);
}

}  // namespace
