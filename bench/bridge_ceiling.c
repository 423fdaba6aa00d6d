/* The practical ceiling of a bridge: the least a program can do to carry one variable's changes
 * from the server to an MQTT broker with the guarantees cvpbridge gives them.
 *
 *   bridge_ceiling HTTPPORT MQTTPORT VAR TOPIC
 *
 * Opens a stream channel on the server (SUBCH), watches VAR on it (CVPWATCH, on a connection of
 * its own), connects to the broker (MQTT 3.1.1, clean session) and publishes the watched value on
 * TOPIC, then the value of every CVPCHANGE block of VAR: QoS 1 and retained, as cvpbridge
 * publishes. One poll loop over the channel and the broker; a change costs one read and one
 * write, and the broker's acknowledgements are read when they come and dropped. It asks nothing
 * about a value the server may have cut, keeps no state across a reconnect and stops when either
 * side closes: what it measures is the two hand-offs of a change, with nothing else of a bridge. */
#include "bench_util.h"

enum { BUF_MAX = 16384, PACKET_MAX = 512, WAIT_MS = 2000 };

static char channelBuf[BUF_MAX];
static size_t channelHeld;

/* A QoS 1 retained PUBLISH of value on topic; 0 when it does not fit or the broker is gone. */
static int Publish(int broker, const char* topic, const char* value, size_t valueLen) {
    static unsigned short packetId;
    size_t topicLen = strlen(topic), remaining = 2 + topicLen + 2 + valueLen;
    unsigned char pkt[PACKET_MAX];
    if (remaining > 16383 || remaining + 3 > sizeof pkt) return 0;
    size_t n = 0;
    pkt[n++] = 0x33;   /* PUBLISH, QoS 1, retain */
    if (remaining >= 128) {
        pkt[n++] = (unsigned char)(remaining % 128 | 128);
        pkt[n++] = (unsigned char)(remaining / 128);
    } else {
        pkt[n++] = (unsigned char)remaining;
    }
    pkt[n++] = (unsigned char)(topicLen >> 8);
    pkt[n++] = (unsigned char)topicLen;
    memcpy(pkt + n, topic, topicLen);
    n += topicLen;
    if (++packetId == 0) packetId = 1;
    pkt[n++] = (unsigned char)(packetId >> 8);
    pkt[n++] = (unsigned char)packetId;
    memcpy(pkt + n, value, valueLen);
    n += valueLen;
    return SendAll(broker, pkt, n);
}

/* Publishes the value of every whole change block of var in the channel's bytes and drops the
 * chunks taken: "XXXX" CR LF, blocks of "CVPCHANGE" CR LF name CR LF value CR LF, CR LF. 0 on a
 * malformed chunk or a failed publish. */
static int TakeChanges(int broker, const char* var, const char* topic) {
    size_t nameLen = strlen(var);
    while (channelHeld >= 6) {
        char size[5];
        memcpy(size, channelBuf, 4);
        size[4] = 0;
        char* end;
        size_t blocks = strtoul(size, &end, 16), whole = 6 + blocks + 2;
        if (end != size + 4 || whole > sizeof channelBuf) return 0;
        if (channelHeld < whole) return 1;
        char* p = channelBuf + 6;
        char* stop = channelBuf + 6 + blocks;
        while (p < stop && strncmp(p, "CVPCHANGE\r\n", 11) == 0) {
            char* name = p + 11;
            char* nameEnd = memmem(name, (size_t)(stop - name), "\r\n", 2);
            if (!nameEnd) return 0;
            char* value = nameEnd + 2;
            char* valueEnd = memmem(value, (size_t)(stop - value), "\r\n", 2);
            if (!valueEnd) return 0;
            if ((size_t)(nameEnd - name) == nameLen && memcmp(name, var, nameLen) == 0 &&
                !Publish(broker, topic, value, (size_t)(valueEnd - value)))
                return 0;
            p = valueEnd + 2;
        }
        memmove(channelBuf, channelBuf + whole, channelHeld - whole);
        channelHeld -= whole;
    }
    return 1;
}

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: bridge_ceiling HTTPPORT MQTTPORT VAR TOPIC\n");
        return 2;
    }
    int httpPort = atoi(argv[1]), mqttPort = atoi(argv[2]);
    const char *var = argv[3], *topic = argv[4];

    int channelPort = 0;
    int channel = OpenStreamChannel(httpPort, WAIT_MS, &channelPort);
    char line[256], reply[2048], value[256] = "";
    snprintf(line, sizeof line, "CVPWATCH var=%s&prt=%d HTTP/1.0", var, channelPort);
    if (channel < 0 || !CvpTcpRequest(httpPort, line, reply, sizeof reply)) {
        fprintf(stderr, "bridge_ceiling: no channel, or the watch of %s refused\n", var);
        return 1;
    }
    /* The reply carries the value as stored ("val=" line), published first, retained. */
    char* val = strstr(reply, "\r\nval=");
    if (val) snprintf(value, sizeof value, "%.*s", (int)strcspn(val + 6, "\r\n"), val + 6);
    /* Receives wait as long as they need from here on. */
    struct timeval forever = {0, 0};
    setsockopt(channel, SOL_SOCKET, SO_RCVTIMEO, &forever, sizeof forever);

    /* CONNECT: protocol name, level 4, clean session, keep-alive 60 s, client id. */
    int broker = ConnectTcp(mqttPort);
    static const char CONNECT[] = "\x10\x17\0\4MQTT\4\2\0\x3c\0\x0b" "bench-ceil0";
    unsigned char ack[4];
    if (broker < 0 || !SendAll(broker, CONNECT, sizeof CONNECT - 1) || !RecvExact(broker, ack, 4) ||
        ack[0] != 0x20 || ack[3] != 0) {
        fprintf(stderr, "bridge_ceiling: the broker refused the connection\n");
        return 1;
    }
    if (!Publish(broker, topic, value, strlen(value))) return 1;

    struct pollfd fds[2] = {{channel, POLLIN, 0}, {broker, POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        if (fds[0].revents) {
            ssize_t n = recv(channel, channelBuf + channelHeld, sizeof channelBuf - channelHeld, 0);
            if (n <= 0) return 0;
            channelHeld += (size_t)n;
            if (!TakeChanges(broker, var, topic)) return 1;
        }
        if (fds[1].revents) {
            char acks[4096];
            if (recv(broker, acks, sizeof acks, 0) <= 0) return 0;
        }
    }
}
