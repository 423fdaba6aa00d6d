// Kept variables: which names persist keeps, the file's escaping and check, a save that fails at
// any of its file calls, and the once-a-second writes.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/bios/bios_clock.h"
#include "platform/dos/dos_file.h"
#include "server/core/settings.h"
#include "server/vars/kept_variables.h"
#include "tests/support/platform_fixture.h"
#include "tests/support/store_fixture.h"

namespace {

constexpr uint32_t TICKS_A_SECOND = 19;   // 18.2 ticks make one; SecondsNow counts 18 ticks

class KeptVariables : public ::testing::Test {
protected:
    void SetUp() override {
        platform.SetUp();
        ResetSettings();
        strcpy(Settings.persist, "MODE,POS,CFG_*");
    }
    void TearDown() override {
        store.TearDown();
        KeptVariablesReset();
        ResetSettings();
        platform.TearDown();
    }

    // A program start: the store gets its buffer and the kept variables with it; what start-up
    // said on the console.
    std::string Start(uint16_t size = 4096) {
        testing::internal::CaptureStdout();
        store.SetUp(size);
        return testing::internal::GetCapturedStdout();
    }
    // A second later, the server pass; what it said.
    std::string Pass(bool now = false) {
        ClockAdvanceTicks(TICKS_A_SECOND);
        testing::internal::CaptureStdout();
        KeptVariablesPass(now);
        return testing::internal::GetCapturedStdout();
    }
    std::string HostPath(const std::string& name) { return std::string(platform.DriveDir()) + "/" + name; }
    bool Exists(const std::string& name) { return std::filesystem::exists(HostPath(name)); }
    std::string Read(const std::string& name) {
        std::ifstream f(HostPath(name), std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    void Write(const std::string& name, const std::string& bytes) {
        platform.WriteFile(name.c_str(), bytes.data(), bytes.size());
    }
    std::string Get(const char* name) {
        char value[VAR_BUFFER_MAX];
        return StoreGet(name, value, sizeof value) == CVP_OK ? std::string(value) : "(none)";
    }
    // A file as a person would write it: the lines, then the check line with their sum.
    static std::string Checked(const std::string& lines) {
        char check[24];
        snprintf(check, sizeof check, "#CHECK %08X\n", static_cast<unsigned>(KeptTextSum(lines.data(), lines.size())));
        return lines + check;
    }

    PlatformFixture platform;
    StoreBuffer store;
};

TEST(KeptNames, ExactNamesAndPrefixes) {
    ResetSettings();
    struct Row { const char* persist; const char* name; bool kept; };
    const Row rows[] = {
        {"POS,CALL*,MODE", "POS", true},
        {"POS,CALL*,MODE", "POSX", false},     // a name without "*" is exact
        {"POS,CALL*,MODE", "PO", false},
        {"POS,CALL*,MODE", "CALL", true},      // the prefix alone is a name it keeps
        {"POS,CALL*,MODE", "CALL3", true},
        {"POS,CALL*,MODE", "CAL", false},
        {"POS,CALL*,MODE", "call3", false},    // names are matched with their case
        {"POS,CALL*,MODE", "MODE", true},      // the last item, with no comma after it
        {"POS,CALL*,MODE", "", false},
        {"A,,B,", "", false},                  // empty items name nothing
        {"A,,B,", "B", true},
        {"*", "", true},                       // a lone "*" keeps everything
        {"*", "ANY_NAME", true},
        {"X*Y", "X*Y", true},                  // only a trailing "*" is a prefix
        {"X*Y", "XaY", false},
        {"K", "K=Y", true},                    // a name holding "=" counts by its part before it
        {"", "POS", false},                    // nothing is kept by default
    };
    for (const Row& r : rows) {
        strcpy(Settings.persist, r.persist);
        EXPECT_EQ(KeptName(r.name), r.kept) << r.persist << " / " << r.name;
    }
    ResetSettings();
}

TEST_F(KeptVariables, OnlyKeptVariablesSurviveARestartWithTheirValues) {
    Start();
    ASSERT_EQ(StoreCreate("POS", "10"), CVP_OK);
    ASSERT_EQ(StoreCreate("CFG_SPEED", "fast"), CVP_OK);
    ASSERT_EQ(StoreCreate("CALL1", "ON"), CVP_OK);   // not kept
    ASSERT_EQ(StoreSet("POS", "20"), CVP_OK);
    EXPECT_FALSE(Exists("VARS.DAT")) << "a change only marks a save due";
    Pass();
    // The file as a person reads it: a comment, a line a variable, the check (over LF line ends).
    const std::string lines = "# Kept variables: NAME=VALUE a line, %XX for a byte, %% for %; the last line "
                              "checks the rest\nCFG_SPEED=fast\nPOS=20\n";
    std::string crlf;
    for (char c : Checked(lines)) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(Read("VARS.DAT"), crlf);
    const std::string said = Start();
    EXPECT_EQ(said, "Kept variables: 2 of 2 read from C:\\VARS.DAT\n");
    EXPECT_EQ(Get("POS"), "20");
    EXPECT_EQ(Get("CFG_SPEED"), "fast");
    EXPECT_EQ(Get("CALL1"), "(none)");
    // Names no longer kept are left out of the next start, and out of the file at the next save.
    strcpy(Settings.persist, "POS");
    EXPECT_EQ(Start(), "Kept variables: 1 of 2 read from C:\\VARS.DAT\n");
    EXPECT_EQ(Get("CFG_SPEED"), "(none)");
}

TEST_F(KeptVariables, OddBytesAreEscapedReadablyAndComeBackExactly) {
    strcpy(Settings.persist, "*");
    Start();
    struct Row { const char* name; std::string value; const char* line; };
    const Row rows[] = {
        {"EQ", "a=b=c", "EQ=a=b=c"},                          // the line's first "=" ends the name
        {"CRLF", "one\r\ntwo\n", "CRLF=one%0D%0Atwo%0A"},     // line ends never split a line
        {"PCT", "100% %41", "PCT=100%% %%41"},                // "%" doubled, so "%41" stays text
        {"HIGH", "\x80\xE9\xFF", "HIGH=%80%E9%FF"},           // bytes from 80h
        {"CTRL", "\x01\t\x1F\x7F", "CTRL=%01%09%1F\x7F"},     // below 20h; 7Fh as the codecs leave it
        {"#HASH", "#not a comment", "%23HASH=#not a comment"}, // a leading "#" would be a comment
        {"EMPTY", "", "EMPTY="},
        {"SPACES", "  lead and trail  ", "SPACES=  lead and trail  "},
        {"", "nameless", "=nameless"},
    };
    for (const Row& r : rows) ASSERT_EQ(StoreCreate(r.name, r.value.c_str()), CVP_OK) << r.name;
    Pass();
    const std::string file = Read("VARS.DAT");
    for (const Row& r : rows)
        EXPECT_NE(file.find(std::string("\r\n") + r.line + "\r\n"), std::string::npos) << r.line << " in " << file;
    Start();
    for (const Row& r : rows) EXPECT_EQ(Get(r.name), r.value) << r.name;
}

TEST_F(KeptVariables, APersonsFileIsReadWithItsLooseEscapesAndEitherLineEnd) {
    strcpy(Settings.persist, "*");
    // A "%" that begins no escape stands for itself; lower-case hex is read too; LF line ends and
    // comment lines are a person's; a line without "=" or with a name too long is left out.
    Write("VARS.DAT", Checked("# set by hand\nA=50%\nB=%zz%4\nC=%e9\nno equals sign\n" + std::string(33, 'N') +
                              "=long\n\nD=%00\n"));
    EXPECT_EQ(Start(), "Kept variables: 3 of 6 read from C:\\VARS.DAT\n");
    EXPECT_EQ(Get("A"), "50%");
    EXPECT_EQ(Get("B"), "%zz%4");
    EXPECT_EQ(Get("C"), "\xE9");
    EXPECT_EQ(Get("D"), "(none)") << "a store's value cannot hold a NUL";
}

TEST_F(KeptVariables, AFileThatFailsItsCheckIsRefusedAndThePreviousGoodOneUsed) {
    Start();
    StoreCreate("MODE", "first");
    Pass();
    StoreSet("MODE", "second");
    Pass();
    ASSERT_TRUE(Exists("VARS.OLD"));
    const std::string good = Read("VARS.DAT");
    // The file cut anywhere, as a torn write leaves it, and changed in one byte.
    for (size_t cut = 0; cut < good.size(); cut++) {
        Write("VARS.DAT", good.substr(0, cut));
        const std::string said = Start();
        EXPECT_NE(said.find("Kept variables: C:\\VARS.DAT fails its check"), std::string::npos) << cut;
        EXPECT_NE(said.find("read from C:\\VARS.OLD\n"), std::string::npos) << cut;
        EXPECT_EQ(Get("MODE"), "first") << "cut at " << cut;
    }
    std::string edited = good;
    edited[edited.find("second")] = 'S';
    Write("VARS.DAT", edited);
    const std::string said = Start();
    EXPECT_EQ(Get("MODE"), "first");
    // The message gives the sum the edited lines have: written into the check line, a person's
    // change is taken.
    const size_t at = said.find("sum to ");
    ASSERT_NE(at, std::string::npos) << said;
    const std::string sum = said.substr(at + 7, 8);
    Write("VARS.DAT", edited.substr(0, edited.find("#CHECK ")) + "#CHECK " + sum + "\r\n");
    EXPECT_EQ(Start(), "Kept variables: 1 of 1 read from C:\\VARS.DAT\n");
    EXPECT_EQ(Get("MODE"), "Second");
    // Nothing good at all: no variables, and the next save writes a good file.
    Write("VARS.DAT", "MODE=x\n");
    Write("VARS.OLD", "MODE=y\n#CHECK 00000000\n");
    Start();
    EXPECT_EQ(Get("MODE"), "(none)");
    StoreCreate("MODE", "fresh");
    Pass();
    Start();
    EXPECT_EQ(Get("MODE"), "fresh");
}

// The snapshot in place holds OLD; a save of NEW is to be made, with a value long enough that the
// file takes several writes.
struct SaveCase {
    std::string old = "old" + std::string(1500, 'o');
    std::string fresh = "new" + std::string(1500, 'n');
};

TEST_F(KeptVariables, AFailureAtAnyFileCallOfASaveLeavesASnapshotThatLoads) {
    SaveCase c;
    bool saved = false;
    for (int call = 1; call < 100 && !saved; call++) {
        for (bool retried : {false, true}) {
            // The snapshot of OLD in place, its predecessor beside it, and NEW set.
            std::filesystem::remove(HostPath("VARS.DAT"));
            std::filesystem::remove(HostPath("VARS.OLD"));
            std::filesystem::remove(HostPath("VARS.NEW"));
            Start();
            StoreCreate("MODE", "older");
            Pass();
            StoreSet("MODE", c.old.c_str());
            Pass();
            ASSERT_FALSE(KeptSavePending());
            StoreSet("MODE", c.fresh.c_str());
            DosFailAfter(call);
            const std::string said = Pass();
            DosFailAfter(0);
            EXPECT_EQ(DosOpenHandles(), 0) << "call " << call;
            const bool failed = KeptSavePending();
            if (failed) {
                EXPECT_NE(said.find("cannot be saved"), std::string::npos) << said;
            }
            if (!failed) saved = true;   // the fault came after the save's last call
            std::string expected;
            if (retried) {
                // The server goes on: a second later the save is made.
                std::string again;
                for (int i = 0; i < 3 && KeptSavePending(); i++) again += Pass();
                EXPECT_FALSE(KeptSavePending()) << "call " << call;
                if (failed) {
                    EXPECT_EQ(again, "Kept variables: C:\\VARS.DAT saved again\n") << call;
                }
                expected = c.fresh;
            }
            // The program killed here: the next start finds the old snapshot or the new one.
            Start();
            const std::string loaded = Get("MODE");
            EXPECT_TRUE(loaded == c.old || loaded == c.fresh) << "fault at call " << call << ": " << loaded.substr(0, 8);
            if (!failed || retried) {
                EXPECT_EQ(loaded, c.fresh) << "call " << call;
            }
            // And what it found is in place for the next save.
            Pass();
            EXPECT_FALSE(KeptSavePending());
            EXPECT_FALSE(Exists("VARS.NEW")) << "call " << call;
        }
    }
    EXPECT_TRUE(saved) << "a save with no fault at its calls was never reached";
}

TEST_F(KeptVariables, AFullDiskIsReportedOnceAndTheSaveTriedEverySecond) {
    Start();
    StoreCreate("POS", "1");
    std::string said;
    for (int second = 0; second < 4; second++) {
        DosFailAfter(1);   // the create of VARS.NEW, as a full disk refuses it
        said += Pass();
        StoreSet("POS", std::to_string(second).c_str());   // the server goes on
    }
    DosFailAfter(0);
    EXPECT_EQ(said, "Kept variables: C:\\VARS.DAT cannot be saved (disk full or a write error); trying again "
                    "every second\n");
    EXPECT_EQ(Pass(), "Kept variables: C:\\VARS.DAT saved again\n");
    Start();
    EXPECT_EQ(Get("POS"), "3");
}

TEST_F(KeptVariables, AChangeReachesTheFileWithinASecondAndAtMostOneWriteASecond) {
    Start();
    StoreCreate("POS", "0");
    KeptVariablesPass(false);   // nothing written in this second yet: at once
    EXPECT_NE(Read("VARS.DAT").find("POS=0\r\n"), std::string::npos);
    for (int i = 1; i <= 5; i++) {
        StoreSet("POS", std::to_string(i).c_str());
        KeptVariablesPass(false);   // passes within the same second
    }
    EXPECT_NE(Read("VARS.DAT").find("POS=0\r\n"), std::string::npos) << "a second write in one second";
    ClockAdvanceTicks(TICKS_A_SECOND);
    KeptVariablesPass(false);
    EXPECT_NE(Read("VARS.DAT").find("POS=5\r\n"), std::string::npos);
    // A restart's pass writes at once; a set of the same value, or of a variable not kept, writes
    // nothing (the snapshot before the last one stays beside it).
    StoreSet("POS", "6");
    KeptVariablesPass(true);
    EXPECT_NE(Read("VARS.DAT").find("POS=6\r\n"), std::string::npos);
    const std::string before = Read("VARS.OLD");
    StoreSet("POS", "6");
    StoreCreate("OTHER", "x");
    Pass();
    EXPECT_EQ(Read("VARS.OLD"), before);
    // A delete is a change: the variable is not created at the next start.
    StoreDelete("POS");
    Pass();
    EXPECT_EQ(Start(), "Kept variables: 0 of 0 read from C:\\VARS.DAT\n");
}

TEST_F(KeptVariables, ASaveCutOffAfterItsWriteIsFoundAndPutInPlace) {
    Write("VARS.OLD", Checked("MODE=oldest\n"));
    Write("VARS.NEW", Checked("MODE=newest\n"));   // written whole; the renames never came
    EXPECT_EQ(Start(), "Kept variables: 1 of 1 read from C:\\VARS.NEW\n");
    EXPECT_EQ(Get("MODE"), "newest");
    Pass();
    EXPECT_FALSE(Exists("VARS.NEW"));
    EXPECT_EQ(Start(), "Kept variables: 1 of 1 read from C:\\VARS.DAT\n");
    // A NAME.NEW cut short is a save killed during its write: the file in place is read.
    Write("VARS.NEW", "MODE=tor");
    const std::string said = Start();
    EXPECT_NE(said.find("C:\\VARS.NEW fails its check"), std::string::npos) << said;
    EXPECT_EQ(Get("MODE"), "newest");
}

TEST_F(KeptVariables, APersistFileWithoutRoomForItsSideNamesKeepsNothing) {
    struct Row { const char* file; bool kept; };
    const Row rows[] = {
        {"C:\\STATE\\VARS.DAT", true},
        {"C:\\KEPT", true},              // no extension: KEPT.NEW and KEPT.OLD
        {"C:\\VARS.NEW", false},         // its own side name
        {"C:\\vars.old", false},
    };
    std::filesystem::create_directories(HostPath("STATE"));
    for (const Row& r : rows) {
        strcpy(Settings.persistFile, r.file);
        const std::string said = Start();
        StoreCreate("MODE", "m");
        Pass();
        EXPECT_EQ(said.find("nothing is kept") == std::string::npos, r.kept) << r.file << ": " << said;
        EXPECT_EQ(KeptSavePending(), false);
        store.TearDown();
    }
    EXPECT_TRUE(Exists("STATE/VARS.DAT"));
    EXPECT_TRUE(Exists("KEPT"));
    EXPECT_FALSE(Exists("VARS.NEW"));
}

}  // namespace
