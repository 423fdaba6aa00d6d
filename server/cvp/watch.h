// Watch channels and change notification.
#pragma once
#include <cstdint>
#include "server/http/request.h"

constexpr int MAX_WATCH_CONNS = 16;
constexpr int MAX_WATCH_ENTRIES = 128;

int HandleSubch(HttpRequest* req);
int HandleCvpWatch(HttpRequest* req);
int HandleCvpEnd(HttpRequest* req);
int HandleCvpAck(HttpRequest* req);
void WatchTimerPass();
void DropWatchesOfSocket(int16_t socket);
int WatchEntriesInUse();   // NUMWATCH
