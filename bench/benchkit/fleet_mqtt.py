"""The fleet's MQTT clients: a small MQTT 3.1.1 client on a plain socket (connect, subscribe,
publish at QoS 0 or 1, keep-alive), and the dashboard, which follows every box's status and values
through one subscription to <prefix>/+/var/# and <prefix>/+/status and stamps each message as it
is read, so that a set published on <prefix>/BOX/set/NAME can be timed to its var/NAME.

The client is written here rather than taken from a library so that the run needs nothing beyond
Python and the broker, and so that the time a message is stamped is the time its bytes were read."""
import select
import socket
import struct
import time

CONNECT, CONNACK, PUBLISH, PUBACK, SUBSCRIBE, SUBACK, PINGREQ, PINGRESP = 1, 2, 3, 4, 8, 9, 12, 13
KEEPALIVE_S = 60
PING_EVERY_S = 20


def now():
    return time.perf_counter()


def encode_length(n):
    out = bytearray()
    while True:
        byte, n = n & 0x7F, n >> 7
        out.append(byte | (0x80 if n else 0))
        if not n:
            return bytes(out)


def mqtt_string(text):
    data = text.encode() if isinstance(text, str) else text
    return struct.pack("!H", len(data)) + data


def packet(kind, flags, body):
    return bytes([kind << 4 | flags]) + encode_length(len(body)) + body


class MqttClient:
    """One connection to a broker. Messages are read by pump(), which returns the PUBLISH packets
    that arrived as (topic, payload, retained) with the time their bytes were read; PUBACKs and
    the other answers are taken and dropped."""

    def __init__(self, port, client_id, host="127.0.0.1", timeout=10.0):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        body = mqtt_string("MQTT") + bytes([4, 0x02]) + struct.pack("!H", KEEPALIVE_S) + mqtt_string(client_id)
        self.sock.sendall(packet(CONNECT, 0, body))
        self.buf = bytearray()
        self.next_id = 0
        self.last_send = now()
        deadline = now() + timeout
        while True:
            for kind, _, body in self._packets():
                if kind == CONNACK:
                    if body[1] != 0:
                        raise ConnectionError("the broker refused the connection (code %d)" % body[1])
                    self.sock.settimeout(None)
                    return
            if now() > deadline:
                raise ConnectionError("no CONNACK from the broker on port %d" % port)
            self._read()

    def fileno(self):
        return self.sock.fileno()

    def _packet_id(self):
        self.next_id = self.next_id % 65535 + 1
        return self.next_id

    def _send(self, data):
        self.sock.sendall(data)
        self.last_send = now()

    def subscribe(self, topics, qos=0):
        body = struct.pack("!H", self._packet_id()) + b"".join(mqtt_string(t) + bytes([qos]) for t in topics)
        self._send(packet(SUBSCRIBE, 2, body))

    def publish(self, topic, payload, qos=0, retain=False):
        head = mqtt_string(topic) + (struct.pack("!H", self._packet_id()) if qos else b"")
        data = payload.encode() if isinstance(payload, str) else payload
        self._send(packet(PUBLISH, qos << 1 | int(retain), head + data))

    def ping_if_due(self):
        if now() - self.last_send > PING_EVERY_S:
            self._send(packet(PINGREQ, 0, b""))

    def _read(self):
        data = self.sock.recv(1 << 18)
        if not data:
            raise ConnectionError("the broker closed the connection")
        self.buf += data

    def _packets(self):
        """The whole packets in the buffer as (kind, flags, body), taken out of it."""
        out = []
        buf = self.buf
        pos = 0
        while len(buf) - pos >= 2:
            length, mult, i = 0, 1, pos + 1
            while i < len(buf) and buf[i] & 0x80:
                length += (buf[i] & 0x7F) * mult
                mult <<= 7
                i += 1
            if i >= len(buf):
                break
            length += buf[i] * mult
            start = i + 1
            if len(buf) - start < length:
                break
            out.append((buf[pos] >> 4, buf[pos] & 0x0F, bytes(buf[start:start + length])))
            pos = start + length
        del buf[:pos]
        return out

    def take(self):
        """Reads what the socket holds (it must be readable) and returns the messages in it."""
        self._read()
        stamp = now()
        messages = []
        for kind, flags, body in self._packets():
            if kind != PUBLISH:
                continue
            tlen = struct.unpack_from("!H", body)[0]
            topic = body[2:2 + tlen].decode(errors="replace")
            pos = 2 + tlen
            qos = flags >> 1 & 3
            if qos:
                pid = body[pos:pos + 2]
                pos += 2
                self._send(packet(PUBACK, 0, pid))
            messages.append((topic, body[pos:].decode(errors="replace"), bool(flags & 1), stamp))
        return messages

    def close(self):
        try:
            self.sock.sendall(packet(14, 0, b""))   # DISCONNECT: no will
        except OSError:
            pass
        self.sock.close()


class Dashboard:
    """What a control room sees of the fleet: every box's status and last values, from one
    subscription on the central broker, and a second connection of its own that publishes the
    sets. Each message is stamped as it is read; a hook (on_message) may act on it, as the lift
    caller does. $SYS topics of the broker can be followed beside them (sys_topics)."""

    def __init__(self, port, prefix="ozni", name="fleet-dashboard", sys_topics=()):
        self.prefix = prefix
        self.sub = MqttClient(port, name)
        self.pub = MqttClient(port, name + "-sets")
        self.status = {}         # box: (payload, time)
        self.values = {}         # (box, name): (payload, time)
        self.sys = {}            # $SYS topic: (payload, time)
        self.received = 0        # the boxes' messages read
        self.sets = 0            # the sets published
        self.hooks = []
        self.extra = []          # (client, handler(topic, payload, time)): other brokers' connections
        self.sub.subscribe(["%s/+/var/#" % prefix, "%s/+/status" % prefix] + list(sys_topics))

    def publish_set(self, box, name, value):
        self.pub.publish("%s/%s/set/%s" % (self.prefix, box, name), value, qos=1)
        self.sets += 1

    def pump(self, timeout=0.05):
        """Waits at most timeout for messages and takes every one that has come."""
        clients = [(self.sub, self._take), (self.pub, self._take)] + self.extra
        poller = select.poll()   # not select(): the run holds more descriptors than select takes
        for client, _ in clients:
            poller.register(client.fileno(), select.POLLIN)
        ready = {fd for fd, _ in poller.poll(timeout * 1000)}
        for client, handler in clients:
            if client.fileno() in ready:
                for topic, payload, retained, stamp in client.take():
                    handler(topic, payload, stamp)
            client.ping_if_due()
        return bool(ready)

    def _take(self, topic, payload, stamp):
        if topic.startswith("$SYS/"):
            self.sys[topic] = (payload, stamp)
            return
        parts = topic.split("/")
        if len(parts) < 3 or parts[0] != self.prefix:
            return
        self.received += 1
        box = parts[1]
        if parts[2] == "status" and len(parts) == 3:
            self.status[box] = (payload, stamp)
        elif parts[2] == "var" and len(parts) == 4:
            self.values[(box, parts[3])] = (payload, stamp)
        else:
            return
        for hook in self.hooks:
            hook(box, parts[2], parts[3] if len(parts) == 4 else None, payload, stamp)

    def wait(self, predicate, timeout):
        """Pumps until predicate() holds (True) or timeout seconds have passed (False)."""
        deadline = now() + timeout
        while not predicate():
            if now() > deadline:
                return False
            self.pump(0.02)
        return True

    def value(self, box, name):
        v = self.values.get((box, name))
        return v[0] if v else None

    def online(self, boxes):
        return [b for b in boxes if self.status.get(b, ("",))[0] == "online"]

    def close(self):
        self.sub.close()
        self.pub.close()
