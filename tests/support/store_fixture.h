// A variable store on a buffer of the test's own with guard bytes behind it, and empty watch tables;
// at the end the watch tables must be free, the guard intact and interrupts enabled.
#pragma once
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include "platform/irq/interrupts.h"
#include "server/vars/var_store.h"
#include "server/cvp/watch.h"

constexpr size_t STORE_GUARD = 16;
constexpr char GUARD_BYTE = 0x5A;

struct StoreBuffer {
    void SetUp(uint16_t size) {
        this->size = size;
        memset(bytes, GUARD_BYTE, sizeof bytes);
        StoreSetBuffer(bytes, size);
        WatchReset();
    }
    void TearDown() {
        EXPECT_EQ(WatchConnsInUse(), 0) << "a watch channel was left open";
        EXPECT_EQ(WatchEntriesInUse(), 0) << "a watch entry was left in use";
        EXPECT_TRUE(GuardIntact()) << "the store wrote past its buffer";
        EXPECT_TRUE(InterruptsEnabled()) << "a store operation left interrupts masked";
        StoreSetBuffer(nullptr, 0);
        WatchReset();
    }
    bool GuardIntact() const {
        for (size_t i = size; i < size + STORE_GUARD; i++)
            if (bytes[i] != GUARD_BYTE) return false;
        return true;
    }
    // The entries as the buffer holds them, each followed by "|".
    std::string Layout() const {
        std::string out;
        for (const char* p = bytes; *p != '\0'; p += strlen(p) + 1) out += std::string(p) + "|";
        return out;
    }
    // Bytes in use before the end-of-list NUL.
    size_t Used() const {
        const char* p = bytes;
        while (*p != '\0') p += strlen(p) + 1;
        return static_cast<size_t>(p - bytes);
    }

    uint16_t size = 0;
    char bytes[16 * 1024 + STORE_GUARD];
};

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override { store.SetUp(1024); }
    void TearDown() override { store.TearDown(); }
    StoreBuffer store;
};
