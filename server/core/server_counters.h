// What the server counts and what it has been asked to do at the end of a pass: the request
// handlers and pages write and read these; the pass and start-up read them too, so they live
// here, beneath both, and no module needs the pass to reach them.
#pragma once
#include <cstdint>

extern uint32_t HitCount;        // GET, HEAD and POST requests handled
extern uint16_t RequestReboot;   // set to 1 to have the next pass restart the machine
