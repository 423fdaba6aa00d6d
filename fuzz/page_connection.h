// The connection a fuzzed page is sent on: the socket layer started on an own loopback address,
// a listening socket, the page reader connected to it, and the accepted connection, blocking.
#pragma once
#include <cstdint>

// The layer's descriptor of the accepted connection; the run stops when none came.
int16_t PageConnectionOpen();
