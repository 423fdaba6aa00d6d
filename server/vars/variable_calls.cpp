// The in-server variable calls over the store.
#include "server/vars/variable_calls.h"
#include <cstdio>
#include <cstring>
#include "server/vars/var_store.h"

// Hands each call to the store and its result code back; ReadVariable and VariableIsOn share this
// one buffer.
static char ReadBuffer[READ_VARIABLE_SIZE];

int16_t CreateVariable(const char* name, const char* value) { return StoreCreate(name, value); }

int16_t DeleteVariable(const char* name) { return StoreDelete(name); }

int16_t SetVariable(const char* name, const char* value) { return StoreSet(name, value); }

int16_t GetVariable(const char* name, char* buffer, uint16_t size) { return StoreGet(name, buffer, size); }

const char* ReadVariable(const char* name) {
    // A failed read leaves the previous value in the buffer, hence the clearing; 126 characters
    // still fit, 127 fail.
    if (GetVariable(name, ReadBuffer, sizeof ReadBuffer) != 0) ReadBuffer[0] = '\0';
    return ReadBuffer;
}

// Overwrites the text an earlier ReadVariable returned.
bool VariableIsOn(const char* name) { return strcmp(ReadVariable(name), "ON") == 0; }

int16_t SetVariableNumber(const char* name, int32_t n) {
    // Fits the longest text, "-2147483648": 11 characters and the NUL.
    char text[12];
    snprintf(text, sizeof text, "%ld", static_cast<long>(n));
    return SetVariable(name, text);
}
