// The variable store: names, room, order, the busy rule, and random sequences against a model.
#include <cstdio>
#include <random>
#include <vector>
#include "tests/support/store_fixture.h"

static std::string Get(const char* name, uint16_t capacity = 200) {
    char value[256] = "unset";
    int16_t code = StoreGet(name, value, capacity);
    return code == CVP_OK ? std::string(value) : "(" + std::to_string(code) + ")";
}

TEST_F(StoreTest, CreateChecksTheNameLengthBeforeSpacesAndExistence) {
    const std::string name32(32, 'N');
    const std::string name33(33, 'M');
    const std::string spaced33 = std::string(16, 'S') + " " + std::string(16, 'S');
    struct Row { std::string name; int16_t code; };
    const Row rows[] = {
        {name32, CVP_OK},                  // exactly 32 characters fit
        {name33, CVP_NAME_TOO_LONG},       // one over
        {spaced33, CVP_NAME_TOO_LONG},     // the length is tested before the space
        {"A B", CVP_BAD_NAME},             // a space anywhere
        {" ", CVP_BAD_NAME},               // a space alone
        {"", CVP_OK},                      // an empty name is accepted
        {"A=B", CVP_OK},                   // so is one holding "="
        {name32, CVP_EXISTS},              // a second create of the same name
        {"AB", CVP_OK},                    // "AB", "ABC" and "ab" are three variables
        {"ABC", CVP_OK},
        {"ab", CVP_OK},
    };
    for (const Row& r : rows) EXPECT_EQ(StoreCreate(r.name.c_str(), "v"), r.code) << "'" << r.name << "'";
    EXPECT_EQ(store.Layout(), name32 + "=v|=v|A=B=v|AB=v|ABC=v|ab=v|");
}

TEST_F(StoreTest, ExistingNameKeepsItsValue) {
    ASSERT_EQ(StoreCreate("X", "old"), CVP_OK);
    EXPECT_EQ(StoreCreate("X", "new"), CVP_EXISTS);
    EXPECT_EQ(Get("X"), "old");
}

TEST_F(StoreTest, NamesMatchWholeAndByCase) {
    StoreCreate("ABC", "long");
    EXPECT_EQ(Get("AB"), "(-5)");          // "AB" is not a prefix match of "ABC"
    StoreCreate("AB", "short");
    StoreCreate("ab", "lower");
    EXPECT_EQ(Get("AB"), "short");
    EXPECT_EQ(Get("ABC"), "long");
    EXPECT_EQ(Get("ab"), "lower");
    EXPECT_EQ(Get("Ab"), "(-5)");
}

TEST_F(StoreTest, EmptyNameAndNameWithEqualsSign) {
    ASSERT_EQ(StoreCreate("", "e"), CVP_OK);
    ASSERT_EQ(StoreCreate("K=Y", "z"), CVP_OK);
    EXPECT_STREQ(StoreEntryAt(0), "=e");      // the entry begins with "="
    EXPECT_STREQ(StoreEntryAt(1), "K=Y=z");   // stored unchanged
    EXPECT_EQ(Get(""), "e");
    EXPECT_EQ(Get("K=Y"), "Y=z");             // the value is the text after the first "="
    EXPECT_EQ(Get("K"), "Y=z");               // and "K" finds that entry too
}

TEST_F(StoreTest, RoomIsExactFitAndOneOver) {
    struct Row { size_t n, v; int16_t code; };
    const Row rows[] = {
        {1, 1020, CVP_OK},         // n + v = 1021: entry, its NUL and the end NUL fill 1024
        {1, 1021, CVP_NO_ROOM},    // n + v = 1022: one byte over
        {32, 989, CVP_OK},         // the longest name, exact fit
        {0, 1021, CVP_OK},         // the empty name, exact fit
        {0, 1022, CVP_NO_ROOM},
    };
    for (const Row& r : rows) {
        store.SetUp(1024);
        std::string name(r.n, 'n');
        std::string value(r.v, 'v');
        EXPECT_EQ(StoreCreate(name.c_str(), value.c_str()), r.code) << r.n << "+" << r.v;
        EXPECT_EQ(store.Used(), r.code == CVP_OK ? r.n + r.v + 2 : 0u);   // failed: unchanged
        EXPECT_TRUE(store.GuardIntact());
    }
}

TEST_F(StoreTest, RoomCountsTheEntriesAlreadyThere) {
    ASSERT_EQ(StoreCreate("A", std::string(500, 'a').c_str()), CVP_OK);    // 503 bytes used
    EXPECT_EQ(StoreCreate("B", std::string(519, 'b').c_str()), CVP_NO_ROOM);   // 503 + 1 + 519 + 3 = 1026
    EXPECT_EQ(StoreCreate("B", std::string(517, 'b').c_str()), CVP_OK);    // 503 + 1 + 517 + 3 = 1024
    EXPECT_EQ(StoreCreate("C", ""), CVP_NO_ROOM);                          // full to the last byte
}

TEST_F(StoreTest, GetRefusesValuesThatDoNotFitTheBuffer) {
    struct Row { size_t length; uint16_t capacity; int16_t code; };
    const Row rows[] = {
        {8, 10, CVP_OK},          // value + NUL and one spare byte
        {9, 10, CVP_TOO_LONG},    // capacity - 1 characters are refused
        {127, 129, CVP_OK},       // the CVP buffer's largest value
        {128, 129, CVP_TOO_LONG},
        {0, 2, CVP_OK},           // an empty value needs two bytes
        {0, 1, CVP_TOO_LONG},
        {0, 0, CVP_TOO_LONG},     // no buffer at all: nothing written
    };
    for (const Row& r : rows) {
        store.SetUp(1024);
        StoreCreate("V", std::string(r.length, 'x').c_str());
        char dest[200 + STORE_GUARD];
        memset(dest, GUARD_BYTE, sizeof dest);
        EXPECT_EQ(StoreGet("V", dest, r.capacity), r.code) << r.length << " in " << r.capacity;
        if (r.code == CVP_OK) {
            EXPECT_EQ(strlen(dest), r.length);
        }
        for (size_t i = r.code == CVP_OK ? r.length + 1 : 0; i < sizeof dest; i++)
            ASSERT_EQ(dest[i], GUARD_BYTE) << "byte " << i << " written";   // refused: untouched
    }
    EXPECT_EQ(Get("missing"), "(-5)");
}

TEST_F(StoreTest, GetCutDeliversThePrefixThatFits) {
    StoreCreate("V", "abcdefghij");
    char dest[8];
    EXPECT_EQ(StoreGetCut("V", dest, 5), 1);
    EXPECT_STREQ(dest, "abcd");
    EXPECT_EQ(StoreGetCut("V", dest, 8), 1);   // exactly capacity - 1 characters would be refused whole
    EXPECT_STREQ(dest, "abcdefg");
    EXPECT_EQ(StoreGetCut("V", dest, 0), CVP_TOO_LONG);
    EXPECT_EQ(StoreGetCut("none", dest, 8), CVP_NOT_FOUND);
    StoreSet("V", "ab");
    EXPECT_EQ(StoreGetCut("V", dest, 8), CVP_OK);
    EXPECT_STREQ(dest, "ab");
}

TEST_F(StoreTest, SetMovesTheVariableToTheEnd) {
    StoreCreate("A", "1");
    StoreCreate("B", "2");
    StoreCreate("C", "3");
    EXPECT_EQ(StoreSet("A", "4"), CVP_OK);
    EXPECT_EQ(store.Layout(), "B=2|C=3|A=4|");
    EXPECT_STREQ(StoreEntryAt(2), "A=4");
    EXPECT_EQ(StoreEntryAt(3), nullptr);
    EXPECT_EQ(StoreSet("D", "x"), CVP_NOT_FOUND);
    EXPECT_EQ(store.Layout(), "B=2|C=3|A=4|");
}

TEST_F(StoreTest, SetThatDoesNotFitKeepsTheOldValue) {
    StoreCreate("A", std::string(500, 'a').c_str());   // 503 bytes
    StoreCreate("B", "short");                          // 8 bytes: 511 used
    const std::string before = store.Layout();
    // The old entry's bytes count as free: 511 - 8 + 1 + v + 3 <= 1024.
    EXPECT_EQ(StoreSet("B", std::string(518, 'b').c_str()), CVP_NO_ROOM);   // one over
    EXPECT_EQ(store.Layout(), before);
    EXPECT_EQ(Get("B"), "short");
    EXPECT_EQ(StoreSet("B", std::string(517, 'b').c_str()), CVP_OK);        // exact fit
    EXPECT_EQ(store.Used(), 1023u);
    EXPECT_EQ(StoreSet("B", "x"), CVP_OK);                                  // shrinks again
    EXPECT_EQ(store.Layout(), "A=" + std::string(500, 'a') + "|B=x|");
}

TEST_F(StoreTest, DeleteClosesTheGap) {
    StoreCreate("A", "1");
    StoreCreate("B", "2");
    StoreCreate("C", "3");
    EXPECT_EQ(StoreDelete("B"), CVP_OK);
    EXPECT_EQ(store.Layout(), "A=1|C=3|");
    EXPECT_EQ(StoreDelete("B"), CVP_NOT_FOUND);
    EXPECT_EQ(StoreDelete("C"), CVP_OK);   // the last entry
    EXPECT_EQ(StoreDelete("A"), CVP_OK);   // the first entry
    EXPECT_EQ(store.Layout(), "");
    EXPECT_EQ(StoreEntryAt(0), nullptr);
}

TEST_F(StoreTest, EntryAtStepsOverEntries) {
    EXPECT_EQ(StoreEntryAt(0), nullptr);   // empty store
    StoreCreate("A", "");
    StoreCreate("B", "2");
    EXPECT_STREQ(StoreEntryAt(0), "A=");
    EXPECT_STREQ(StoreEntryAt(1), "B=2");
    EXPECT_EQ(StoreEntryAt(2), nullptr);
    EXPECT_EQ(StoreEntryAt(-1), nullptr);
    EXPECT_EQ(StoreEntryAt(32767), nullptr);
}

TEST(StoreWithoutBuffer, FindsNothingAndCreatesNothing) {
    StoreSetBuffer(nullptr, 0);
    char dest[8];
    EXPECT_EQ(StoreCreate("A", "1"), CVP_NO_ROOM);
    EXPECT_EQ(StoreGet("A", dest, sizeof dest), CVP_NOT_FOUND);
    EXPECT_EQ(StoreSet("A", "1"), CVP_NOT_FOUND);
    EXPECT_EQ(StoreDelete("A"), CVP_NOT_FOUND);
    EXPECT_EQ(StoreEntryAt(0), nullptr);
    EXPECT_TRUE(InterruptsEnabled());
}

// A watch of the name on channel 0, made directly in the tables (a watch is always of an open
// channel).
static WatchEntry* Watch(const char* name) {
    WatchConnTable[0].inUse = 1;
    for (WatchEntry& e : WatchEntryTable) {
        if (e.inUse) continue;
        e = WatchEntry{};
        e.inUse = 1;
        snprintf(e.name, sizeof e.name, "%s", name);
        return &e;
    }
    return nullptr;
}

TEST_F(StoreTest, SetsAreRefusedWhileAChangeIsUndelivered) {
    StoreCreate("W", "1");
    StoreCreate("WX", "1");
    WatchEntry* a = Watch("W");
    WatchEntry* b = Watch("W");   // a second channel's watch of the same name
    WatchEntry* other = Watch("WX");
    EXPECT_FALSE(StoreIsBusy("W"));
    EXPECT_EQ(StoreSet("W", "1"), CVP_OK);   // the unchanged value still marks every watcher
    EXPECT_TRUE(a->changed && b->changed);
    EXPECT_FALSE(other->changed);            // "WX" is another variable
    EXPECT_TRUE(StoreIsBusy("W"));
    EXPECT_EQ(StoreSet("W", "2"), CVP_BUSY);
    EXPECT_EQ(Get("W"), "1");
    a->changed = 0;                          // delivered to one watcher only
    EXPECT_EQ(StoreSet("W", "2"), CVP_BUSY);
    b->changed = 0;
    EXPECT_EQ(StoreSet("W", "2"), CVP_OK);
    EXPECT_EQ(StoreSet("WX", "3"), CVP_OK);
    // Deleting frees the watches silently; a new variable of the name starts unwatched.
    EXPECT_EQ(StoreDelete("W"), CVP_OK);
    EXPECT_EQ(WatchEntriesInUse(), 1);
    StoreCreate("W", "new");
    EXPECT_EQ(StoreSet("W", "x"), CVP_OK);
    EXPECT_EQ(StoreSet("W", "y"), CVP_OK);
    EXPECT_EQ(StoreDelete("WX"), CVP_OK);
    EXPECT_EQ(WatchEntriesInUse(), 0);
    WatchConnTable[0].inUse = 0;
}

// Random sequences of creates, sets, deletes and gets against a list of entry texts; the packed
// layout must equal the model's after every step.
namespace {

struct Model {
    std::vector<std::string> entries;   // "name=value" in buffer order
    size_t size;

    int Find(const std::string& name) const {
        for (size_t i = 0; i < entries.size(); i++)
            if (entries[i].compare(0, name.size() + 1, name + "=") == 0) return static_cast<int>(i);
        return -1;
    }
    size_t Used() const {
        size_t u = 0;
        for (const std::string& e : entries) u += e.size() + 1;
        return u;
    }
    int16_t Create(const std::string& name, const std::string& value) {
        if (name.size() > 32) return CVP_NAME_TOO_LONG;
        if (name.find(' ') != std::string::npos) return CVP_BAD_NAME;
        if (Find(name) >= 0) return CVP_EXISTS;
        if (Used() + name.size() + value.size() + 3 > size) return CVP_NO_ROOM;
        entries.push_back(name + "=" + value);
        return CVP_OK;
    }
    int16_t Set(const std::string& name, const std::string& value) {
        int i = Find(name);
        if (i < 0) return CVP_NOT_FOUND;
        if (Used() - entries[i].size() - 1 + name.size() + value.size() + 3 > size) return CVP_NO_ROOM;
        entries.erase(entries.begin() + i);
        entries.push_back(name + "=" + value);
        return CVP_OK;
    }
    int16_t Delete(const std::string& name) {
        int i = Find(name);
        if (i < 0) return CVP_NOT_FOUND;
        entries.erase(entries.begin() + i);
        return CVP_OK;
    }
    std::string Layout() const {
        std::string out;
        for (const std::string& e : entries) out += e + "|";
        return out;
    }
};

}  // namespace

TEST_F(StoreTest, RandomSequencesMatchAModel) {
    // Names that meet at their edges: prefixes, case, "=", empty, a space, the length limit. The
    // second run creates no name holding "=", so that a name never matches two entries, over as
    // many names as the store remembers; its values may begin with "=" or "a=", and it also looks
    // up and sets names holding "=" that match an entry by the start of its value.
    struct Run {
        std::vector<std::string> names;
        std::vector<std::string> lookedUp;
    };
    const Run runs[] = {
        {{"A", "AB", "ABC", "ab", "", "A=B", "X Y", std::string(32, 'L'), std::string(33, 'L'), "LIFT", "POS"}, {}},
        {{"A", "AB", "ABC", "ab", "", "LIFT", "POS", "P"}, {"A=", "A=a", "AB=a", "POS=", "POS=a"}},
    };
    const char* const valueStarts[] = {"", "", "=", "a="};
    for (const Run& run : runs) {
        const std::vector<std::string>& names = run.names;
        for (uint32_t seed : {1u, 2u, 3u, 42u, 1234u}) {
            std::mt19937 rng(seed);
            uint16_t size = seed % 2 ? 1024 : 300;   // a small buffer runs out of room often
            store.SetUp(size);
            Model model{{}, size};
            auto expected = [&model](const std::string& name) {
                int i = model.Find(name);
                std::string value = i < 0 ? "(-5)" : model.entries[i].substr(model.entries[i].find('=') + 1);
                return value.size() + 1 >= 200 ? std::string("(-7)") : value;
            };
            for (int step = 0; step < 2000; step++) {
                const std::string* pick = &names[rng() % names.size()];
                std::string value(rng() % (size / 3), static_cast<char>('a' + rng() % 26));
                if (!run.lookedUp.empty()) value = valueStarts[rng() % 4] + value;
                int op = static_cast<int>(rng() % 4);
                // A set may name its entry by a name that holds "=".
                if (op == 1 && !run.lookedUp.empty() && rng() % 4 == 0)
                    pick = &run.lookedUp[rng() % run.lookedUp.size()];
                const std::string& name = *pick;
                std::string what = std::to_string(seed) + "/" + std::to_string(step) + " op " +
                                   std::to_string(op) + " '" + name + "'";
                if (op == 0) {
                    ASSERT_EQ(StoreCreate(name.c_str(), value.c_str()), model.Create(name, value)) << what;
                } else if (op == 1) {
                    ASSERT_EQ(StoreSet(name.c_str(), value.c_str()), model.Set(name, value)) << what;
                } else if (op == 2) {
                    ASSERT_EQ(StoreDelete(name.c_str()), model.Delete(name)) << what;
                } else {
                    ASSERT_EQ(Get(name.c_str()), expected(name)) << what;
                }
                ASSERT_EQ(store.Layout(), model.Layout()) << what;
                ASSERT_EQ(store.bytes[store.Used()], '\0') << what;
                ASSERT_TRUE(store.GuardIntact()) << what;
                for (size_t i = 0; i <= model.entries.size(); i++) {
                    const char* e = StoreEntryAt(static_cast<int16_t>(i));
                    if (i == model.entries.size()) ASSERT_EQ(e, nullptr) << what;
                    else ASSERT_STREQ(e, model.entries[i].c_str()) << what;
                }
                // After every step each name of the run is looked up (the two lists in turns first
                // and last, so that either is what the store remembers when the next change comes)
                // and reads as the model says: what a lookup remembers follows a change or is
                // forgotten.
                for (int turn = 0; turn < 2; turn++) {
                    bool plain = (turn == 0) == (step % 2 == 0);
                    for (const std::string& n : plain ? names : run.lookedUp)
                        ASSERT_EQ(Get(n.c_str()), expected(n)) << what << " then '" << n << "'";
                }
            }
        }
    }
}
