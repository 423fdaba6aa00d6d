// The in-server variable calls: the same store operations that local programs reach through the
// local program interface, for the server's own users (the lift model).
#pragma once
#include <cstdint>

constexpr int READ_VARIABLE_SIZE = 128;

int16_t CreateVariable(const char* name, const char* value);   // StoreCreate
int16_t DeleteVariable(const char* name);                      // StoreDelete
int16_t SetVariable(const char* name, const char* value);      // StoreSet
int16_t GetVariable(const char* name, char* buffer, uint16_t size);   // StoreGet
// The value in one shared 128-byte buffer, valid until the next call; empty when the read failed.
const char* ReadVariable(const char* name);
// True when the value is exactly "ON" (case-sensitive); false for a missing variable.
bool VariableIsOn(const char* name);
// n written with "%ld", then SetVariable.
int16_t SetVariableNumber(const char* name, int32_t n);
