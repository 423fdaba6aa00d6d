// The host file behind a DOS handle, for the platform's own transfers: the stack sends a span of
// an open file to a connection with the host's file-to-socket call. System code never sees a
// host descriptor; it passes DOS handles to the socket layer.
#pragma once
#include <cstdint>

// The host descriptor of an open binary handle and the handle's file position (the read-ahead
// is given up), so that a host call reading at that position reads what the next DosRead would;
// the descriptor's own position is left as it is. False for a handle that is not open, or a text
// handle (whose bytes are not the file's). The handle stays the caller's: it must stay open until
// the transfer ends.
bool DosHostFileOf(int handle, int* fd, int64_t* position);

// After DosHostFileOf: the host call took n bytes from the position given, without moving the
// descriptor, so the handle's position moves past them as a read would have moved it.
void DosHostFileAdvanced(int handle, uint32_t n);
