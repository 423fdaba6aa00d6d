// Start-up: options, the start-up files, the sockets, and the shutdown.
#pragma once
#include <cstdint>

constexpr int CONFIG_KEY_SIZE = 20;     // keys up to 19 characters
constexpr int CONFIG_VALUE_SIZE = 60;   // values up to 59 characters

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
void StopServer();
