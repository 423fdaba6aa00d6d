// The table of recently refused addresses and their pauses.
#include "server/http/login_pause.h"

#include <cstring>

namespace {

struct LoginEntry {
    uint32_t address;      // network order; 0 with inUse 0: free
    uint8_t inUse;
    uint8_t refusals;      // in the window that began at windowAt
    uint32_t windowAt;
    uint32_t lastAt;       // the last refusal: the oldest is forgotten first
    uint32_t pauseEndsAt;  // meaningful while pauseMs is not 0
    uint32_t pauseMs;      // the last pause's length; 0: none yet
};

LoginEntry LoginTable[LOGIN_ADDRESSES];

// Clock values are compared by their difference, so the 49-day wrap of 32 bits does no harm.
bool Before(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

LoginEntry* Find(uint32_t address) {
    for (LoginEntry& e : LoginTable)
        if (e.inUse && e.address == address) return &e;
    return nullptr;
}

// The address's entry, a free one, or the one heard from longest ago, made the address's.
LoginEntry* Take(uint32_t address, uint32_t nowMs) {
    if (LoginEntry* e = Find(address)) return e;
    LoginEntry* chosen = nullptr;
    for (LoginEntry& e : LoginTable) {
        if (!e.inUse) {
            chosen = &e;
            break;
        }
        if (chosen == nullptr || Before(e.lastAt, chosen->lastAt)) chosen = &e;
    }
    *chosen = LoginEntry{};
    chosen->address = address;
    chosen->inUse = 1;
    chosen->windowAt = nowMs;
    return chosen;
}

}  // namespace

bool LoginPaused(uint32_t address, uint32_t nowMs) {
    const LoginEntry* e = Find(address);
    return e != nullptr && e->pauseMs != 0 && Before(nowMs, e->pauseEndsAt);
}

void LoginRefused(uint32_t address, uint32_t nowMs) {
    LoginEntry* e = Take(address, nowMs);
    e->lastAt = nowMs;
    if (!Before(nowMs, e->windowAt + LOGIN_WINDOW_MS)) {
        e->windowAt = nowMs;
        e->refusals = 0;
    }
    if (e->refusals < 255) e->refusals++;
    // An hour without a pause, and the next one is a first one again.
    if (e->pauseMs != 0 && !Before(nowMs, e->pauseEndsAt + LOGIN_LONGEST_PAUSE_MS)) e->pauseMs = 0;
    if (e->refusals <= LOGIN_FREE_REFUSALS || LoginPaused(address, nowMs)) return;
    e->pauseMs = e->pauseMs == 0 ? LOGIN_FIRST_PAUSE_MS
                                 : (e->pauseMs >= LOGIN_LONGEST_PAUSE_MS / 2 ? LOGIN_LONGEST_PAUSE_MS : e->pauseMs * 2);
    e->pauseEndsAt = nowMs + e->pauseMs;
    e->windowAt = nowMs;
    e->refusals = 0;
}

void LoginPauseReset() { memset(LoginTable, 0, sizeof LoginTable); }
