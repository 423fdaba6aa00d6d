// The variable store: named control variables as packed name=value entries in VarBuffer.
#pragma once
#include <cstdint>

constexpr int VAR_NAME_MAX = 32;

// Result codes of the store, the CVP methods and the local program interface.
constexpr int16_t CVP_OK = 0;
constexpr int16_t CVP_REMOTE_HOST = -1;
constexpr int16_t CVP_NOT_FOUND = -5;
constexpr int16_t CVP_NO_ROOM = -6;
constexpr int16_t CVP_TOO_LONG = -7;
constexpr int16_t CVP_EXISTS = -9;
constexpr int16_t CVP_BAD_NAME = -13;
constexpr int16_t CVP_NAME_TOO_LONG = -14;
constexpr int16_t CVP_BUSY = -16;
constexpr int16_t CVP_BAD_REQUEST = -19;
constexpr int16_t CVP_BAD_VERSION = -20;
constexpr int16_t CVP_NO_CHANNEL_ROOM = -21;
constexpr int16_t CVP_NO_WATCH = -22;

// Gives the store its buffer (size bytes, 1..16 KiB), starting empty. The foreground run passes
// the configured size; nullptr releases it.
void StoreSetBuffer(char* buffer, uint16_t size);

int16_t StoreCreate(const char* name, const char* value);
int16_t StoreDelete(const char* name);
int16_t StoreGet(const char* name, char* dest, uint16_t capacity);
int16_t StoreSet(const char* name, const char* value);
const char* StoreEntryAt(int16_t index);
bool StoreIsBusy(const char* name);
