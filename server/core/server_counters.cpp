// The server's counters and requests to the pass.
#include "server/core/server_counters.h"

uint32_t HitCount;
uint16_t RequestReboot;
