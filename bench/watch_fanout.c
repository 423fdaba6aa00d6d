/* A change that many subscribers are told of, one change in flight:
 *
 *   watch_fanout cvp   PORT SAMPLES   16 channels, every one the server has (3 stream, since a
 *                                     fourth leaves room for no other channel, and 13 datagram),
 *                                     holding 100 watches: FAN on every channel and 84 more on
 *                                     FAN01..FAN84; per sample a UDP CVPSET of FAN until its change
 *                                     has reached all 16 (then the datagram channels acknowledge)
 *   watch_fanout redis PORT SAMPLES   16 subscriber connections holding 100 subscriptions, "fan" on
 *                                     each; per sample a PUBLISH fan until all 16 have the message
 *   watch_fanout mqtt  PORT SAMPLES   the same on an MQTT broker: QoS 0 subscriptions and publishes
 *
 * Each sample is timed from just before the change is sent until the last of the 16 subscribers
 * has received all of its notification. Prints the summary line of bench_util.h (rate: changes
 * per second that reached every subscriber). The cvp mode creates the variables it lacks and ends
 * every watch before it exits, which frees the channels. */
#include "bench_util.h"

enum { CHANNELS = 16, STREAMS = 3, WATCHES = 100, WAIT_MS = 2000 };

/* When the timed loop began: the rate counts the changes over the loop, set-up left out. */
static uint64_t loopStart;

/* The extra names of channel i: 84 spread over 16 channels, the first four take six. */
static void ExtraRange(int i, int* first, int* count) {
    int extra = WATCHES - CHANNELS;                 /* 84 */
    int base = extra / CHANNELS, more = extra % CHANNELS;
    *count = base + (i < more ? 1 : 0);
    *first = 1 + i * base + (i < more ? i : more);
}

static void Timeouts(int fd) {
    struct timeval tv = {WAIT_MS / 1000, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

/* ---- CVP ---------------------------------------------------------------------------------- */

/* One request datagram and its reply's result code; -999 when no reply came. */
static int CvpUdp(int fd, const char* line) {
    char req[256], reply[2048];
    int n = snprintf(req, sizeof req, "%s\r\n", line);
    if (send(fd, req, (size_t)n, 0) != n) return -999;
    ssize_t got = recv(fd, reply, sizeof reply - 1, 0);
    if (got <= 0) return -999;
    reply[got] = 0;
    return atoi(reply + strspn(reply, "\r\n"));
}

static int LocalPort(int fd) {
    struct sockaddr_in local;
    socklen_t len = sizeof local;
    getsockname(fd, (struct sockaddr*)&local, &len);
    return ntohs(local.sin_port);
}

typedef struct {
    int fd, port, viaUdp;
} Channel;

static int OpenStreamOf(int port, Channel* c) {
    c->viaUdp = 0;
    c->fd = OpenStreamChannel(port, WAIT_MS, &c->port);
    return c->fd >= 0;
}

static int OpenDatagramChannel(int port, Channel* c) {
    c->fd = ConnectUdp(port, WAIT_MS);
    c->viaUdp = 1;
    char reply[512];
    if (c->fd < 0 || send(c->fd, "SUBCH ch=1 HTTP/1.0\r\n", 21, 0) != 21) return 0;
    ssize_t got = recv(c->fd, reply, sizeof reply - 1, 0);
    c->port = LocalPort(c->fd);
    return got > 12 && strncmp(reply, "HTTP/1.1 200", 12) == 0;
}

/* One change message of the channel into buf: a chunk of the stream, or one datagram. */
static int ReadChange(const Channel* c, char* buf, size_t cap) {
    if (c->viaUdp) {
        ssize_t got = recv(c->fd, buf, cap - 1, 0);
        if (got <= 0) return 0;
        buf[got] = 0;
        return 1;
    }
    if (!RecvExact(c->fd, buf, 6)) return 0;
    buf[4] = 0;
    size_t size = strtoul(buf, NULL, 16);
    if (size + 2 >= cap || !RecvExact(c->fd, buf, size + 2)) return 0;
    buf[size + 2] = 0;
    return 1;
}

static int RunCvp(int port, int samples, Samples* s) {
    int ctl = ConnectUdp(port, WAIT_MS);
    if (ctl < 0) return 0;
    char line[256], name[16];
    CvpUdp(ctl, "CVPCREATE var=FAN&val=00000000 HTTP/1.0");   /* 0, or -9: it exists */
    for (int v = 1; v <= WATCHES - CHANNELS; v++) {
        snprintf(line, sizeof line, "CVPCREATE var=FAN%02d&val=0 HTTP/1.0", v);
        CvpUdp(ctl, line);
    }
    Channel ch[CHANNELS];
    int opened = 0, ok = 1;
    for (; opened < CHANNELS && ok; opened++) {
        Channel* c = &ch[opened];
        ok = opened < STREAMS ? OpenStreamOf(port, c) : OpenDatagramChannel(port, c);
        if (!ok) {
            fprintf(stderr, "watch_fanout: channel %d not opened\n", opened + 1);
            if (c->fd >= 0) close(c->fd);
            break;
        }
        int first, count;
        ExtraRange(opened, &first, &count);
        for (int w = -1; w < count && ok; w++) {
            if (w < 0) snprintf(name, sizeof name, "FAN");
            else snprintf(name, sizeof name, "FAN%02d", first + w);
            snprintf(line, sizeof line, "CVPWATCH var=%s&prt=%d HTTP/1.0", name, c->port);
            if (CvpUdp(ctl, line) != 0) {
                fprintf(stderr, "watch_fanout: %s refused\n", line);
                ok = 0;
            }
        }
    }

    loopStart = NowNs();
    for (int i = 0; ok && i < samples; i++) {
        char value[16], req[128], buf[1024], reply[256];
        snprintf(value, sizeof value, "%08d", i);
        int n = snprintf(req, sizeof req, "CVPSET var=FAN&val=%s HTTP/1.0\r\n", value);
        uint64_t t0 = NowNs();
        send(ctl, req, (size_t)n, 0);
        int all = 1;
        for (int c = 0; c < CHANNELS && all; c++) all = ReadChange(&ch[c], buf, sizeof buf) && strstr(buf, value);
        uint64_t t1 = NowNs();
        for (int c = STREAMS; c < CHANNELS; c++)
            send(ch[c].fd, "CVPACK x=1 HTTP/1.0\r\nCVPWATCH FAN .\r\n\r\n", 39, 0);
        ssize_t got = recv(ctl, reply, sizeof reply - 1, 0);
        if (!all) {
            s->errors++;   /* a channel missed the change: the run stops rather than drift */
            break;
        }
        SamplesAdd(s, t1 - t0);
        if (got <= 0 || strncmp(reply, "\r\n0\r\n", 5) != 0) s->errors++;
    }

    /* Ending the last watch of a channel ends the channel. */
    for (int c = 0; c < opened && c < CHANNELS; c++) {
        int first, count;
        ExtraRange(c, &first, &count);
        for (int w = -1; w < count; w++) {
            if (w < 0) snprintf(name, sizeof name, "FAN");
            else snprintf(name, sizeof name, "FAN%02d", first + w);
            snprintf(line, sizeof line, "CVPEND var=%s&prt=%d HTTP/1.0", name, ch[c].port);
            CvpUdp(ctl, line);
        }
        close(ch[c].fd);
    }
    close(ctl);
    return ok;
}

/* ---- Redis -------------------------------------------------------------------------------- */

static int RunRedis(int port, int samples, Samples* s) {
    int sub[CHANNELS], pub = ConnectTcp(port);
    if (pub < 0) return 0;
    for (int i = 0; i < CHANNELS; i++) {
        int first, count;
        ExtraRange(i, &first, &count);
        char cmd[512];
        int n = snprintf(cmd, sizeof cmd, "*%d\r\n$9\r\nSUBSCRIBE\r\n$3\r\nfan\r\n", count + 2);
        for (int w = 0; w < count; w++) n += snprintf(cmd + n, sizeof cmd - (size_t)n, "$5\r\nfan%02d\r\n", first + w);
        sub[i] = ConnectTcp(port);
        if (sub[i] < 0 || !SendAll(sub[i], cmd, (size_t)n)) return 0;
        Timeouts(sub[i]);
        /* One confirmation per channel; the last one counts them all. */
        char want[16], buf[2048];
        snprintf(want, sizeof want, ":%d\r\n", count + 1);
        size_t len = 0;
        buf[0] = 0;
        while (!strstr(buf, want)) {
            ssize_t got = recv(sub[i], buf + len, sizeof buf - 1 - len, 0);
            if (got <= 0) return 0;
            len += (size_t)got;
            buf[len] = 0;
        }
    }
    loopStart = NowNs();
    for (int i = 0; i < samples; i++) {
        char msg[128], expected[128], buf[128], ack[8];
        int n = snprintf(msg, sizeof msg, "*3\r\n$7\r\nPUBLISH\r\n$3\r\nfan\r\n$8\r\n%08d\r\n", i);
        int m = snprintf(expected, sizeof expected, "*3\r\n$7\r\nmessage\r\n$3\r\nfan\r\n$8\r\n%08d\r\n", i);
        uint64_t t0 = NowNs();
        if (!SendAll(pub, msg, (size_t)n)) return 0;
        int all = 1;
        for (int c = 0; c < CHANNELS && all; c++)
            all = RecvExact(sub[c], buf, (size_t)m) && memcmp(buf, expected, (size_t)m) == 0;
        uint64_t t1 = NowNs();
        if (!all || !RecvExact(pub, ack, 5)) {   /* ":16" CR LF, the number of receivers */
            s->errors++;
            break;
        }
        SamplesAdd(s, t1 - t0);
    }
    for (int i = 0; i < CHANNELS; i++) close(sub[i]);
    close(pub);
    return 1;
}

/* ---- MQTT --------------------------------------------------------------------------------- */

static int MqttConnect(int port, const char* clientId) {
    int fd = ConnectTcp(port);
    if (fd < 0) return -1;
    Timeouts(fd);
    unsigned char pkt[80], ack[4];
    size_t idLen = strlen(clientId);
    /* protocol name, level 4, clean session, keep-alive 60 s, the client id */
    memcpy(pkt + 2, "\0\4MQTT\4\2\0\x3c", 10);
    pkt[12] = 0;
    pkt[13] = (unsigned char)idLen;
    memcpy(pkt + 14, clientId, idLen);
    pkt[0] = 0x10;
    pkt[1] = (unsigned char)(12 + idLen);
    if (!SendAll(fd, pkt, 14 + idLen) || !RecvExact(fd, ack, 4) || ack[0] != 0x20 || ack[3] != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

static size_t AddTopic(unsigned char* p, const char* topic, int withQos) {
    size_t len = strlen(topic);
    p[0] = 0;
    p[1] = (unsigned char)len;
    memcpy(p + 2, topic, len);
    if (withQos) p[2 + len] = 0;
    return 2 + len + (withQos ? 1 : 0);
}

static int RunMqtt(int port, int samples, Samples* s) {
    int sub[CHANNELS], pub = MqttConnect(port, "fanout-pub");
    if (pub < 0) return 0;
    for (int i = 0; i < CHANNELS; i++) {
        char id[32], topic[16];
        snprintf(id, sizeof id, "fanout-sub-%d", i);
        if ((sub[i] = MqttConnect(port, id)) < 0) return 0;
        int first, count;
        ExtraRange(i, &first, &count);
        unsigned char pkt[128], ack[16];
        size_t n = 2;
        pkt[n++] = 0;
        pkt[n++] = 1;   /* packet id 1 */
        n += AddTopic(pkt + n, "fan", 1);
        for (int w = 0; w < count; w++) {
            snprintf(topic, sizeof topic, "fan%02d", first + w);
            n += AddTopic(pkt + n, topic, 1);
        }
        pkt[0] = 0x82;
        pkt[1] = (unsigned char)(n - 2);
        /* SUBACK: type, length, packet id, one return code per topic */
        if (!SendAll(sub[i], pkt, n) || !RecvExact(sub[i], ack, 4 + (size_t)count + 1) || ack[0] != 0x90) return 0;
    }
    loopStart = NowNs();
    for (int i = 0; i < samples; i++) {
        unsigned char pkt[32], buf[32];
        size_t n = 2 + AddTopic(pkt + 2, "fan", 0);
        n += (size_t)snprintf((char*)pkt + n, sizeof pkt - n, "%08d", i);
        pkt[0] = 0x30;   /* QoS 0 PUBLISH: no packet id, no acknowledgement */
        pkt[1] = (unsigned char)(n - 2);
        uint64_t t0 = NowNs();
        if (!SendAll(pub, pkt, n)) return 0;
        int all = 1;
        for (int c = 0; c < CHANNELS && all; c++) all = RecvExact(sub[c], buf, n) && memcmp(buf, pkt, n) == 0;
        uint64_t t1 = NowNs();
        if (!all) {
            s->errors++;
            break;
        }
        SamplesAdd(s, t1 - t0);
    }
    for (int i = 0; i < CHANNELS; i++) close(sub[i]);
    close(pub);
    return 1;
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: watch_fanout cvp|redis|mqtt PORT SAMPLES\n");
        return 2;
    }
    Samples s;
    SamplesInit(&s);
    int port = atoi(argv[2]), samples = atoi(argv[3]), ok = 0;
    if (strcmp(argv[1], "cvp") == 0) ok = RunCvp(port, samples, &s);
    else if (strcmp(argv[1], "redis") == 0) ok = RunRedis(port, samples, &s);
    else if (strcmp(argv[1], "mqtt") == 0) ok = RunMqtt(port, samples, &s);
    if (!ok) s.errors++;
    uint64_t end = NowNs();
    SamplesReport(&s, loopStart ? (double)(end - loopStart) / 1e9 : 0.0);
    SamplesFree(&s);
    return ok ? 0 : 1;
}
