// The socket layer's tables, shared by its files.
#pragma once
#include <cstdint>

#include "net/socket.h"
#include "platform/stack/stack.h"

constexpr int16_t SOCK_FREE = 0;
constexpr int16_t SOCK_RESERVED = 1;
constexpr int16_t SOCK_CREATED = 2;
constexpr int16_t SOCK_BOUND = 3;
constexpr int16_t SOCK_LISTENING = 4;
constexpr int16_t SOCK_OPEN = 5;

constexpr uint16_t RECEIVE_LIMIT_SECONDS = 10;   // blocking recv and recvfrom give up after this

struct SocketSlot {
    int16_t state;          // SOCK_*
    StackSocket* block;     // held only while SOCK_OPEN
    int16_t type;           // SOCK_STREAM_TYPE or SOCK_DGRAM_TYPE
    uint16_t localPort;     // host order; 0 until bound
    int16_t blocking;       // 1 blocking, 0 non-blocking
    int16_t parent;         // a pre-listening child's listening descriptor, else -1
    int16_t hasDeadline;    // 1: receiveDeadline bounds every blocking recv (FIORCVDEADLINE)
    StackTimer receiveDeadline;
};

struct SocketLayer {
    // slots: SocketTable, one slot per descriptor (0 reserved); owned by the caller that got the
    // descriptor; socket() fails with 4 when 1..11 are all in use.
    SocketSlot slots[SOCKET_SLOTS];
    // pool: StackSocketPool, the stack's control blocks lent to SOCK_OPEN slots and to sendto for
    // one call; taking one when all are in use fails with 55.
    StackSocket pool[STACK_SOCKETS];
    bool poolInUse[STACK_SOCKETS];
    int16_t blocksTaken;       // of the pool, so that a call can tell at once that none is free
    bool started;
    int16_t highWater;         // one more than the highest descriptor handed out
    uint16_t nextEphemeral;    // 1024..4999
};

// A listen backlog of two pre-opened children and its listening slot fit the table with room for
// the connections they hand out.
static_assert(SOCKET_SLOTS - 1 >= 3, "a listening socket with two children fits the table");
static_assert(STACK_SOCKETS <= SOCKET_SLOTS - 1, "every block can belong to a descriptor");

extern SocketLayer g_sock;

// A failing call's end: the reason into SockErrno, -1 as the result.
inline int16_t SockFail(int16_t code) {
    SockErrno = code;
    return -1;
}

inline bool ValidDescriptor(int16_t s) { return s >= 1 && s < SOCKET_SLOTS; }
StackSocket* TakeBlock();
void ReturnBlock(StackSocket* block);
void AssignEphemeralPort(int16_t s);
