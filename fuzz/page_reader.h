// The browser's end of the connection that fuzzed pages are sent on: a host thread reads
// everything that arrives, so the server's blocking sends never wait for the fuzzer.
// This header stays free of net/socket.h so that the host's and the layer's names do not meet.
#pragma once
#include <cstdint>
#include <string>

// Connects to port on host, where the socket layer listens; false when no connection came.
bool PageReaderConnect(const char* host, uint16_t port);
// Waits (at most a few seconds) until `total` bytes have arrived since the connection opened and
// hands over the bytes that arrived since the last call; false when they did not come in time.
bool PageReaderTake(uint64_t total, std::string* bytes);
