// Refused logins by address: guessing a password costs the guesser time, not only a request.
// From the sixth refused token from one address within a minute on, that address's requests for
// protected paths are refused at once, token unread, for a pause: a minute at first, doubled for
// each pause that follows while the guessing goes on, up to an hour; an hour without a pause
// forgets the doubling. Other addresses are served all the while.
#pragma once
#include <cstdint>

// LoginTable: the addresses that had a token refused lately, searched in index order. When all
// are taken the one heard from longest ago is forgotten first, so the table's memory is fixed and
// a guesser cannot push others out faster than it guesses.
constexpr int LOGIN_ADDRESSES = 16;
constexpr uint8_t LOGIN_FREE_REFUSALS = 5;            // within one window, without a pause
constexpr uint32_t LOGIN_WINDOW_MS = 60u * 1000;
constexpr uint32_t LOGIN_FIRST_PAUSE_MS = 60u * 1000;
constexpr uint32_t LOGIN_LONGEST_PAUSE_MS = 60u * 60 * 1000;

// The address is in a pause now.
bool LoginPaused(uint32_t address, uint32_t nowMs);
// A token from the address was refused (in a pause too: the guessing goes on).
void LoginRefused(uint32_t address, uint32_t nowMs);
void LoginPauseReset();   // every address forgotten (tests)
