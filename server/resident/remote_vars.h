// Variable calls that name another system (functions 12 and 13 with a host text): carried out
// there as one CVPSET or CVPGET datagram to that system's CVP port, the caller waiting for its
// reply while the server pass sends, repeats and receives, so that the pass never waits.
#pragma once
#include <cstdint>

constexpr uint16_t REMOTE_DEFAULT_PORT = 80;     // the CVP datagram port a host text without one means
constexpr uint32_t REMOTE_REPLY_WAIT_MS = 1000;  // per datagram: the call gives up after two
constexpr int REMOTE_SENDS = 2;
constexpr int REMOTE_HOST_MAX = 64;              // "ADDRESS" or "ADDRESS:PORT"; longer is no host

// Sets `name` to `value` (value != nullptr) or reads it into buffer[size] on the system `host`
// names; the other system's result code, or -1 (CVP_REMOTE_HOST) when the host text names no
// address that resolves or the system does not answer. -7 when the value does not fit the
// request or the buffer, as a local call gives it.
int16_t RemoteVariableCall(const char* host, const char* name, const char* value, char* buffer, uint16_t size);

// While held, a call on another system answers -1 at once and sends nothing: for a harness that
// raises calls without running server passes, which the call's wait would need.
void RemoteCallsHold(bool held);

// The server pass's step: sends the waiting call's datagram, repeats it, takes its reply, and
// releases the caller once the call has its result.
void RemoteCallPass();
