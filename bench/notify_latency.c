/* Latency from a change to its arrival at a subscriber, one change in flight:
 *
 *   notify_latency cvp   TCPPORT UDPPORT VAR SAMPLES  SUBCH on a kept-open connection, CVPWATCH VAR,
 *                                                     then per sample a UDP CVPSET until its
 *                                                     CVPCHANGE chunk has arrived on the channel
 *   notify_latency redis PORT SAMPLES                 SUBSCRIBE on one connection, PUBLISH on another
 *   notify_latency mqtt  PORT SAMPLES                 MQTT 3.1.1: subscriber and publisher
 *                                                     connections, QoS 0 PUBLISH
 *   notify_latency sse   TCPPORT UDPPORT VAR SAMPLES  GET /__CVPEVENTS?var=VAR on a kept-open
 *                                                     connection, as a browser's EventSource, then
 *                                                     per sample a UDP CVPSET until its change
 *                                                     event has arrived on the stream
 *   notify_latency bridge UDPPORT MQTTPORT TOPIC SAMPLES
 *                                                     a UDP CVPSET per sample on a server that
 *                                                     cvpbridge mirrors to the broker, until the
 *                                                     PUBLISH of TOPIC (the variable's var topic,
 *                                                     subscribed at QoS 0) carries its value
 *
 * Each sample is timed from just before the change is sent to the moment the whole notification
 * carrying that sample's value has been received; every client takes what its connection holds
 * in one receive where the message has arrived whole. Prints the summary line of bench_util.h,
 * p50_us and p99_us beside each other (rate there is notifications per second). The variable VAR
 * must exist. */
#include "bench_util.h"

enum { WAIT_MS = 2000 };

static int WaitReadable(int fd, int ms) {
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
}

/* Reads one change chunk ("XXXX" CR LF blocks CR LF) from the channel into buf, NUL-terminated,
 * taking whatever the channel holds in one receive as a subscriber of any broker would; bytes
 * after the chunk stay in buf (held counts them) for the next call. Returns the chunk's length,
 * 0 on a time-out, a close or a malformed size. */
static size_t ReadChunk(int fd, char* buf, size_t cap, size_t* held) {
    for (;;) {
        if (*held >= 6) {
            char size[5];
            memcpy(size, buf, 4);
            size[4] = 0;
            char* end;
            size_t blocks = strtoul(size, &end, 16);
            size_t whole = 6 + blocks + 2;
            if (end != size + 4 || whole >= cap) return 0;
            if (*held >= whole) {
                buf[*held] = 0;
                return whole;
            }
        }
        if (*held + 1 >= cap) return 0;
        ssize_t n = recv(fd, buf + *held, cap - 1 - *held, 0);
        if (n <= 0) return 0;
        *held += (size_t)n;
    }
}

/* Drops the first len bytes of buf, keeping the held rest. */
static void DropHeld(char* buf, size_t* held, size_t len) {
    memmove(buf, buf + len, *held - len);
    *held -= len;
}

static int RunCvp(int tcpPort, int udpPort, const char* var, int samples, Samples* s) {
    /* 1. Open the stream channel. */
    int channelPort = 0;
    int sub = OpenStreamChannel(tcpPort, WAIT_MS, &channelPort);
    if (sub < 0) return 0;
    char buf[1024];

    /* 2. Watch the variable on that channel. The server skips four characters after the "&",
     *    so the port's key is three letters and "=". A refused watch still ends the channel,
     *    since a CVPEND on a channel without watches ends it whatever name it gives. */
    char line[256], reply[2048];
    snprintf(line, sizeof line, "CVPWATCH var=%s&prt=%d HTTP/1.0", var, channelPort);
    if (!CvpTcpRequest(tcpPort, line, reply, sizeof reply)) {
        fprintf(stderr, "notify_latency: CVPWATCH refused: %s\n", reply);
        snprintf(line, sizeof line, "CVPEND var=%s&prt=%d HTTP/1.0", var, channelPort);
        CvpTcpRequest(tcpPort, line, reply, sizeof reply);
        close(sub);
        return 0;
    }

    /* 3. Timed sets: each waits for its datagram reply and, when the set was done, its chunk. */
    int udp = ConnectUdp(udpPort, WAIT_MS);
    size_t held = 0;
    for (int i = 0; i < samples; i++) {
        char value[16], req[256];
        snprintf(value, sizeof value, "%08d", i);
        int n = snprintf(req, sizeof req, "CVPSET var=%s&val=%s HTTP/1.0\r\n", var, value);
        uint64_t t0 = NowNs();
        send(udp, req, (size_t)n, 0);
        size_t len = ReadChunk(sub, buf, sizeof buf, &held);
        uint64_t t1 = NowNs();
        if (len == 0) {
            s->errors++;  /* no chunk in time: the run stops rather than drift */
            break;
        }
        char saved = buf[len];
        buf[len] = 0;
        int fresh = strstr(buf, value) != NULL;
        buf[len] = saved;
        DropHeld(buf, &held, len);
        if (!fresh) {
            s->errors++;  /* a stale chunk: the run stops rather than drift */
            break;
        }
        SamplesAdd(s, t1 - t0);
        ssize_t got = recv(udp, reply, sizeof reply - 1, 0);
        if (got <= 0 || strncmp(reply, "\r\n0\r\n", 5) != 0) s->errors++;
    }

    /* 4. End the watch, which ends the channel. */
    snprintf(line, sizeof line, "CVPEND var=%s&prt=%d HTTP/1.0", var, channelPort);
    CvpTcpRequest(tcpPort, line, reply, sizeof reply);
    close(udp);
    close(sub);
    return 1;
}

/* Reads from the event stream until one whole event (up to its blank line) is in buf; what
 * follows it stays in buf for the next call. Returns the event's length, 0 on a time-out or close. */
static size_t ReadEvent(int fd, char* buf, size_t cap, size_t* held) {
    for (;;) {
        buf[*held] = 0;
        char* end = strstr(buf, "\n\n");
        if (end) return (size_t)(end + 2 - buf);
        if (*held + 1 >= cap || !WaitReadable(fd, WAIT_MS)) return 0;
        ssize_t n = recv(fd, buf + *held, cap - 1 - *held, 0);
        if (n <= 0) return 0;
        *held += (size_t)n;
    }
}

static void DropEvent(char* buf, size_t* held, size_t len) {
    memmove(buf, buf + len, *held - len);
    *held -= len;
}

static int RunSse(int tcpPort, int udpPort, const char* var, int samples, Samples* s) {
    /* 1. Open the stream; its header and the event of the current value come first. */
    int sub = ConnectTcp(tcpPort);
    char req[256], buf[4096];
    int n = snprintf(req, sizeof req, "GET /__CVPEVENTS?var=%s HTTP/1.0\r\nAccept: text/event-stream\r\n\r\n", var);
    if (sub < 0 || !SendAll(sub, req, (size_t)n)) return 0;
    size_t held = 0, len;
    buf[0] = 0;
    while (!strstr(buf, "\r\n\r\n")) {
        if (held + 1 >= sizeof buf || !WaitReadable(sub, WAIT_MS)) return 0;
        ssize_t got = recv(sub, buf + held, sizeof buf - 1 - held, 0);
        if (got <= 0) return 0;
        held += (size_t)got;
        buf[held] = 0;
    }
    DropEvent(buf, &held, (size_t)(strstr(buf, "\r\n\r\n") + 4 - buf));
    if ((len = ReadEvent(sub, buf, sizeof buf, &held)) == 0 || strncmp(buf, "event: change\n", 14) != 0) {
        fprintf(stderr, "notify_latency: no stream: %s\n", buf);
        close(sub);
        return 0;
    }
    DropEvent(buf, &held, len);

    /* 2. Timed sets: each waits for its datagram reply and its change event. */
    int udp = ConnectUdp(udpPort, WAIT_MS);
    for (int i = 0; i < samples; i++) {
        char value[16], reply[256], data[64];
        snprintf(value, sizeof value, "%08d", i);
        snprintf(data, sizeof data, "data: %s=%s\n", var, value);
        n = snprintf(req, sizeof req, "CVPSET var=%s&val=%s HTTP/1.0\r\n", var, value);
        uint64_t t0 = NowNs();
        send(udp, req, (size_t)n, 0);
        len = ReadEvent(sub, buf, sizeof buf, &held);
        uint64_t t1 = NowNs();
        if (len == 0) {
            s->errors++;  /* no event in time: the run stops rather than drift */
            break;
        }
        buf[len - 1] = 0;
        if (strstr(buf, data)) SamplesAdd(s, t1 - t0);
        else s->errors++;
        buf[len - 1] = '\n';
        DropEvent(buf, &held, len);
        ssize_t got = recv(udp, reply, sizeof reply - 1, 0);
        if (got <= 0 || strncmp(reply, "\r\n0\r\n", 5) != 0) s->errors++;
    }

    /* 3. The browser goes: closing the stream ends the channel. */
    close(udp);
    close(sub);
    return 1;
}

static int RunRedis(int port, int samples, Samples* s) {
    int sub = ConnectTcp(port), pub = ConnectTcp(port);
    if (sub < 0 || pub < 0) return 0;
    static const char SUBSCRIBE[] = "*2\r\n$9\r\nSUBSCRIBE\r\n$5\r\nbench\r\n";
    static const char SUBSCRIBED[] = "*3\r\n$9\r\nsubscribe\r\n$5\r\nbench\r\n:1\r\n";
    char buf[256];
    if (!SendAll(sub, SUBSCRIBE, sizeof SUBSCRIBE - 1) || !RecvExact(sub, buf, sizeof SUBSCRIBED - 1)) return 0;
    for (int i = 0; i < samples; i++) {
        char msg[128], expected[128], ack[8];
        int n = snprintf(msg, sizeof msg, "*3\r\n$7\r\nPUBLISH\r\n$5\r\nbench\r\n$8\r\n%08d\r\n", i);
        int m = snprintf(expected, sizeof expected, "*3\r\n$7\r\nmessage\r\n$5\r\nbench\r\n$8\r\n%08d\r\n", i);
        uint64_t t0 = NowNs();
        if (!SendAll(pub, msg, (size_t)n) || !RecvExact(sub, buf, (size_t)m)) return 0;
        uint64_t t1 = NowNs();
        if (memcmp(buf, expected, (size_t)m) == 0) SamplesAdd(s, t1 - t0);
        else s->errors++;
        if (!RecvExact(pub, ack, 4)) return 0;  /* ":1" CR LF, the number of receivers */
    }
    close(sub);
    close(pub);
    return 1;
}

/* An MQTT packet: type byte, remaining length (< 128 here), body. */
static size_t MqttPacket(char* out, unsigned char type, const char* body, size_t bodyLen) {
    out[0] = (char)type;
    out[1] = (char)bodyLen;
    memcpy(out + 2, body, bodyLen);
    return bodyLen + 2;
}

static int MqttConnect(int port, const char* clientId) {
    int fd = ConnectTcp(port);
    if (fd < 0) return -1;
    char body[64], pkt[80], ack[4];
    size_t idLen = strlen(clientId);
    memcpy(body, "\0\4MQTT\4\2\0\x3c", 10);  /* protocol name, level 4, clean session, keep-alive 60 s */
    body[10] = 0;
    body[11] = (char)idLen;
    memcpy(body + 12, clientId, idLen);
    size_t n = MqttPacket(pkt, 0x10, body, 12 + idLen);
    if (!SendAll(fd, pkt, n) || !RecvExact(fd, ack, 4) || ack[0] != 0x20 || ack[3] != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

static int RunMqtt(int port, int samples, Samples* s) {
    int sub = MqttConnect(port, "bench-sub"), pub = MqttConnect(port, "bench-pub");
    if (sub < 0 || pub < 0) return 0;
    char pkt[128], buf[128];
    /* SUBSCRIBE packet id 1, topic "bench", QoS 0; SUBACK is 5 bytes. */
    size_t n = MqttPacket(pkt, 0x82, "\0\1\0\5bench\0", 10);
    if (!SendAll(sub, pkt, n) || !RecvExact(sub, buf, 5) || (unsigned char)buf[0] != 0x90) return 0;
    for (int i = 0; i < samples; i++) {
        char body[32];
        memcpy(body, "\0\5bench", 7);
        snprintf(body + 7, sizeof body - 7, "%08d", i);
        n = MqttPacket(pkt, 0x30, body, 15);  /* QoS 0 PUBLISH: no packet id, no acknowledgement */
        uint64_t t0 = NowNs();
        if (!SendAll(pub, pkt, n) || !RecvExact(sub, buf, n)) return 0;
        uint64_t t1 = NowNs();
        if (memcmp(buf, pkt, n) == 0) SamplesAdd(s, t1 - t0);
        else s->errors++;
    }
    close(sub);
    close(pub);
    return 1;
}

/* A subscriber's connection and the bytes it has received past the last whole packet. */
typedef struct {
    int fd;
    unsigned char buf[1024];
    size_t held;
} MqttReader;

/* The next MQTT packet: its type byte (or -1 on a failure, a time-out or a packet too large) and
 * its body in body. The connection is read only when what it holds is not yet a whole packet, and
 * then for all it has, as a subscriber of any broker would. */
static int MqttReadPacket(MqttReader* r, unsigned char* body, size_t cap, size_t* len) {
    for (;;) {
        size_t remaining = 0, header = 1;
        int complete = 0;
        for (int shift = 0; shift < 28 && header < r->held; shift += 7) {
            unsigned char byte = r->buf[header++];
            remaining |= (size_t)(byte & 127) << shift;
            if (!(byte & 128)) {
                complete = 1;
                break;
            }
        }
        if (complete && remaining > cap) return -1;
        if (complete && r->held >= header + remaining) {
            int type = r->buf[0];
            memcpy(body, r->buf + header, remaining);
            *len = remaining;
            r->held -= header + remaining;
            memmove(r->buf, r->buf + header + remaining, r->held);
            return type;
        }
        if (r->held == sizeof r->buf) return -1;
        ssize_t n = recv(r->fd, r->buf + r->held, sizeof r->buf - r->held, 0);
        if (n <= 0) return -1;
        r->held += (size_t)n;
    }
}

/* Reads packets until a PUBLISH arrives whose payload is `value` (NULL: any PUBLISH); 1 then. */
static int AwaitPublish(MqttReader* r, const char* value) {
    unsigned char body[512];
    size_t len;
    for (;;) {
        int type = MqttReadPacket(r, body, sizeof body, &len);
        if (type < 0) return 0;
        if ((type & 0xF0) != 0x30 || len < 2) continue;
        size_t topicLen = ((size_t)body[0] << 8 | body[1]) + 2;
        size_t idLen = (type & 0x06) ? 2 : 0;   /* QoS 1 or 2 carry a packet id */
        if (topicLen + idLen > len) continue;
        if (value == NULL) return 1;
        size_t payloadLen = len - topicLen - idLen;
        if (payloadLen == strlen(value) && memcmp(body + topicLen + idLen, value, payloadLen) == 0) return 1;
    }
}

static int RunBridge(int udpPort, int mqttPort, const char* topic, int samples, Samples* s) {
    int sub = MqttConnect(mqttPort, "bench-bridge-sub");
    if (sub < 0) return 0;
    /* SUBSCRIBE packet id 1, the var topic, QoS 0; the first PUBLISH is the retained value, which
     * also shows that the bridge is watching the variable. */
    char body[128], pkt[160];
    size_t topicLen = strlen(topic);
    if (topicLen > 100) return 0;
    body[0] = 0;
    body[1] = 1;
    body[2] = 0;
    body[3] = (char)topicLen;
    memcpy(body + 4, topic, topicLen);
    body[4 + topicLen] = 0;
    size_t n = MqttPacket(pkt, 0x82, body, 5 + topicLen);
    struct timeval tv = {WAIT_MS / 1000, 0};
    setsockopt(sub, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    unsigned char ack[16];
    size_t ackLen;
    static MqttReader reader;
    reader.fd = sub;
    reader.held = 0;
    if (!SendAll(sub, pkt, n) || MqttReadPacket(&reader, ack, sizeof ack, &ackLen) != 0x90) return 0;
    int ready = 0;
    for (int tries = 0; tries < 5 && !ready; tries++) ready = AwaitPublish(&reader, NULL);
    if (!ready) {
        fprintf(stderr, "notify_latency: no retained value on %s\n", topic);
        return 0;
    }
    const char* slash = strrchr(topic, '/');
    const char* var = slash ? slash + 1 : topic;   /* the var topic ends in the name */
    int udp = ConnectUdp(udpPort, WAIT_MS);
    char reply[256];
    for (int i = 0; i < samples; i++) {
        char value[16], req[256];
        snprintf(value, sizeof value, "%08d", i);
        int len = snprintf(req, sizeof req, "CVPSET var=%s&val=%s HTTP/1.0\r\n", var, value);
        uint64_t t0 = NowNs();
        send(udp, req, (size_t)len, 0);
        if (!AwaitPublish(&reader, value)) {
            s->errors++;   /* no message in time: the run stops rather than drift */
            break;
        }
        SamplesAdd(s, NowNs() - t0);
        ssize_t got = recv(udp, reply, sizeof reply - 1, 0);
        if (got <= 0 || strncmp(reply, "\r\n0\r\n", 5) != 0) s->errors++;
    }
    close(udp);
    close(sub);
    return 1;
}

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: notify_latency cvp|sse TCPPORT UDPPORT VAR SAMPLES\n"
                        "       notify_latency redis|mqtt PORT SAMPLES\n"
                        "       notify_latency bridge UDPPORT MQTTPORT TOPIC SAMPLES\n");
        return 2;
    }
    Samples s;
    SamplesInit(&s);
    uint64_t start = NowNs();
    int ok;
    if (strcmp(argv[1], "cvp") == 0 && argc == 6) ok = RunCvp(atoi(argv[2]), atoi(argv[3]), argv[4], atoi(argv[5]), &s);
    else if (strcmp(argv[1], "sse") == 0 && argc == 6) ok = RunSse(atoi(argv[2]), atoi(argv[3]), argv[4], atoi(argv[5]), &s);
    else if (strcmp(argv[1], "redis") == 0) ok = RunRedis(atoi(argv[2]), atoi(argv[3]), &s);
    else if (strcmp(argv[1], "mqtt") == 0) ok = RunMqtt(atoi(argv[2]), atoi(argv[3]), &s);
    else if (strcmp(argv[1], "bridge") == 0 && argc == 6) ok = RunBridge(atoi(argv[2]), atoi(argv[3]), argv[4], atoi(argv[5]), &s);
    else ok = 0;
    if (!ok) s.errors++;
    SamplesReport(&s, (double)(NowNs() - start) / 1e9);
    SamplesFree(&s);
    return ok ? 0 : 1;
}
