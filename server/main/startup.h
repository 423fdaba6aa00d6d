// Start-up: options, the start-up files, the sockets, and the shutdown.
#pragma once
#include <cstdint>

constexpr int CONFIG_KEY_SIZE = 20;     // keys up to 19 characters
constexpr int CONFIG_VALUE_SIZE = 60;   // values up to 59 characters
constexpr int PWD_LINE_SIZE = 256;      // "pwd" lines up to 255 characters
constexpr int PWD_VALUE_SIZE = 224;     // an access line's value: a 62-character prefix, a name, a hash

// The program entry of both builds; returns the exit status.
int ServerMain(int argc, char** argv);

// Options: 0 = go on, otherwise the exit status (usage printed, or an unknown option).
int ParseOptions(int argc, char** argv);
void SetProgramDir(const char* argument0);

bool ServerInit();
void ReadConfig();
bool ReadPasswordFile();
int ReadLocalStrings();
bool ParseKeyValue(const char* line, char* key, char* value);
// The same with a value buffer of valueSize bytes (the access lines of "pwd").
bool ParseKeyValueSized(const char* line, char* key, char* value, int valueSize);
void StopServer();
