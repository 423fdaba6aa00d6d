/* The floor of a datagram request and its reply: a single-threaded blocking UDP echo server.
 * Paired with cvp_client's udp mode, it gives the round trip that no datagram server on this
 * machine can beat.
 *
 *   udp_echo PORT
 *
 * Runs until killed. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: udp_echo PORT\n");
        return 2;
    }
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in addr = {0};
    addr.sin_family = AF_INET;
    addr.sin_port = htons((unsigned short)atoi(argv[1]));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, (struct sockaddr*)&addr, sizeof addr) < 0) {
        perror("udp_echo: bind");
        return 1;
    }
    static char buf[2048];
    for (;;) {
        struct sockaddr_in from;
        socklen_t fromLen = sizeof from;
        ssize_t n = recvfrom(fd, buf, sizeof buf, 0, (struct sockaddr*)&from, &fromLen);
        if (n < 0) continue;
        sendto(fd, buf, (size_t)n, 0, (struct sockaddr*)&from, fromLen);
    }
}
