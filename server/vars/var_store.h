// The variable store: named control variables as packed name=value entries in VarBuffer.
//
// Entries lie back to back from the buffer's first byte: name, "=", value, NUL. An empty string
// (a NUL where the next entry would begin) ends the list. Entries stay in the order they were
// last written: create appends, set removes the old entry and appends the new one. Every
// operation runs with interrupts masked while it works on the buffer, because local programs'
// calls and the server task may interrupt each other; the watch entries of a variable are
// updated afterwards with interrupts enabled.
#pragma once
#include <cstdint>

#include "protocol/protocol.h"   // the result codes (CVP_OK ..)

constexpr int VAR_NAME_MAX = 32;

// Gives the store its buffer (size bytes, 1..16 KiB), starting empty but for the kept variables
// (kept_variables.h). The foreground run passes the configured size; nullptr releases it. Without
// a buffer nothing can be created and nothing is found.
void StoreSetBuffer(char* buffer, uint16_t size);

// 0, -14 (name over 32 characters), -13 (name holds a space), -9 (exists), -6 (no room).
int16_t StoreCreate(const char* name, const char* value);
// 0, -5. Frees the variable's watch entries of stream and datagram channels, whose watchers are
// not told; an event stream keeps its watch and tells its page (watch_hooks.h).
int16_t StoreDelete(const char* name);
// 0 (value and its NUL copied), -5, -7 (the value has capacity - 1 characters or more).
int16_t StoreGet(const char* name, char* dest, uint16_t capacity);
// 0, -5, -16 (a change is not yet delivered to a watcher), -6 (the old value stays).
// Marks every watch of the variable changed, also when the value is unchanged.
int16_t StoreSet(const char* name, const char* value);
// The index-th entry ("name=value"), 0 = first; nullptr past the end or for a negative index.
const char* StoreEntryAt(int16_t index);
// True while a watch of this name holds an undelivered change.
bool StoreIsBusy(const char* name);
// As StoreGet, but a value too long for the buffer is cut to capacity - 1 characters instead of
// refused: 0 (whole value), 1 (cut), -5. For readers that must deliver something.
int16_t StoreGetCut(const char* name, char* dest, uint16_t capacity);
