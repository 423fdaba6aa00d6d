// Name resolution: dotted text directly, otherwise the host's resolver.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/stack/stack_internal.h"

uint32_t StackResolve(const char* name) {
    if (uint32_t addr = StackDottedToAddress(name)) return addr;
    if (!name[0]) return 0;
    addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) != 0 || !found) return 0;
    uint32_t addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(found);
    return addr;
}
