// The libmosquitto client, driven by the bridge's loop: its callbacks run inside MqttService.
#include "bridge/mqtt_link.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mosquitto.h>
#include <poll.h>

namespace {

using Clock = std::chrono::steady_clock;

// Seconds between the broker's and our checks that the other side is still there.
constexpr int KEEPALIVE_S = 30;
// Reconnect delays grow from the first to the last, in seconds.
constexpr unsigned RECONNECT_FIRST_S = 1, RECONNECT_LAST_S = 10;
constexpr int STOP_WAIT_MS = 1000;
// Of a flood of set messages, at most this many are read before the loop turns to the server
// again; what is read meanwhile is folded to the latest value per name.
constexpr int READS_PER_SERVICE = 256;

// The next connection is tried after a pause that grows with each one lost or failed in a row.
void TryLater(MqttLink* link) {
    link->connectDelayS = link->connectDelayS == 0 ? RECONNECT_FIRST_S
                                                   : std::min(link->connectDelayS * 2, RECONNECT_LAST_S);
    link->nextConnectTry = Clock::now() + std::chrono::seconds(link->connectDelayS);
}

void OnConnect(mosquitto* client, void* data, int rc) {
    auto* link = static_cast<MqttLink*>(data);
    if (rc != 0) {
        // Refused (a wrong user or password, a client id not allowed): said once, then retried.
        if (link->lastRefusal != rc)
            fprintf(stderr, "cvpbridge: the broker refused the connection: %s\n",
                    mosquitto_connack_string(rc));
        link->lastRefusal = rc;
        return;
    }
    link->lastRefusal = 0;
    link->connectDelayS = 0;
    link->unreachableSaid = false;
    mosquitto_subscribe(client, nullptr, (link->setPrefix + "#").c_str(), link->qos);
    link->connected = true;
    link->connectedAgain = true;
}

void OnDisconnect(mosquitto*, void* data, int) {
    auto* link = static_cast<MqttLink*>(data);
    if (!link->connected) return;
    link->connected = false;
    link->connectionLost = true;
}

// A set message: the latest value per name is kept, so of a flood only the last is sent on.
// A retained set is one the broker replays at each subscription, not a new one: it is left alone.
void OnMessage(mosquitto*, void* data, const mosquitto_message* msg) {
    auto* link = static_cast<MqttLink*>(data);
    std::string topic = msg->topic;
    if (msg->retain || topic.compare(0, link->setPrefix.size(), link->setPrefix) != 0) return;
    std::string name = topic.substr(link->setPrefix.size());
    link->sets[name] = std::string(static_cast<const char*>(msg->payload), static_cast<size_t>(msg->payloadlen));
}

void OnPublish(mosquitto*, void* data, int mid) {
    static_cast<MqttLink*>(data)->lastPublishAcked = mid;
}

bool Readable(int fd) {
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

}  // namespace

bool MqttStart(const BridgeConfig& cfg, MqttLink* link, std::string* error) {
    std::string base = cfg.prefix + "/" + cfg.box + "/";
    link->statusTopic = base + "status";
    link->setPrefix = base + "set/";
    link->qos = cfg.qos;

    mosquitto_lib_init();
    link->client = mosquitto_new(cfg.clientId.c_str(), false, link);
    if (link->client == nullptr) {
        *error = "cannot create the MQTT client (client_id '" + cfg.clientId + "')";
        return false;
    }
    mosquitto* c = link->client;
    mosquitto_int_option(c, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    // A change is one small message: it leaves at once rather than wait for more to gather.
    mosquitto_int_option(c, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_will_set(c, link->statusTopic.c_str(), 7, "offline", cfg.qos, true);
    const char* password = cfg.password.empty() ? nullptr : cfg.password.c_str();
    if (!cfg.user.empty() && mosquitto_username_pw_set(c, cfg.user.c_str(), password) != MOSQ_ERR_SUCCESS) {
        *error = "key 'user': not accepted by the MQTT client";
        return false;
    }
    if (!cfg.tlsCa.empty()) {
        int rc = mosquitto_tls_set(c, cfg.tlsCa.c_str(), nullptr,
                                   cfg.tlsCert.empty() ? nullptr : cfg.tlsCert.c_str(),
                                   cfg.tlsKey.empty() ? nullptr : cfg.tlsKey.c_str(), nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            *error = std::string("keys 'tls_ca', 'tls_cert', 'tls_key': ") + mosquitto_strerror(rc);
            return false;
        }
    }
    mosquitto_connect_callback_set(c, OnConnect);
    mosquitto_disconnect_callback_set(c, OnDisconnect);
    mosquitto_message_callback_set(c, OnMessage);
    mosquitto_publish_callback_set(c, OnPublish);
    link->host = cfg.brokerHost;
    link->port = cfg.brokerPort;
    MqttTryConnect(link);
    return true;
}

void MqttTryConnect(MqttLink* link) {
    if (mosquitto_socket(link->client) >= 0 || Clock::now() < link->nextConnectTry) return;
    // The socket does not block: the connection completes (or fails) in MqttService. A broker
    // that refuses at once, or a host that cannot be resolved, fails here.
    int rc = mosquitto_connect_async(link->client, link->host.c_str(), link->port, KEEPALIVE_S);
    if (rc == MOSQ_ERR_SUCCESS) return;
    if (!link->unreachableSaid) {
        const char* why = rc == MOSQ_ERR_ERRNO ? strerror(errno) : mosquitto_strerror(rc);
        fprintf(stderr, "cvpbridge: cannot reach the broker %s:%d (%s); retrying\n", link->host.c_str(),
                link->port, why);
        link->unreachableSaid = true;
    }
    TryLater(link);
}

int MqttSocket(MqttLink* link) { return mosquitto_socket(link->client); }

short MqttPollEvents(MqttLink* link) {
    return static_cast<short>(POLLIN | (mosquitto_want_write(link->client) ? POLLOUT : 0));
}

void MqttService(MqttLink* link, short revents) {
    mosquitto* c = link->client;
    if (mosquitto_socket(c) < 0) return;
    if (revents & (POLLIN | POLLHUP | POLLERR)) {
        // Each read takes a packet or a few; the socket is read while it holds more.
        for (int reads = 0; reads < READS_PER_SERVICE; reads++) {
            if (mosquitto_loop_read(c, 1) != MOSQ_ERR_SUCCESS || mosquitto_socket(c) < 0 ||
                !Readable(mosquitto_socket(c)))
                break;
        }
    }
    if (mosquitto_socket(c) >= 0 && (revents & POLLOUT)) mosquitto_loop_write(c, 1);
    if (mosquitto_socket(c) >= 0) mosquitto_loop_misc(c);
    // The client closes its socket when the connection ends, is refused or could not be made.
    if (mosquitto_socket(c) < 0) TryLater(link);
}

int MqttWaitMs(const MqttLink* link, int cap) {
    if (mosquitto_socket(link->client) >= 0) return cap;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(link->nextConnectTry - Clock::now()).count();
    return ms <= 0 ? 0 : static_cast<int>(std::min<long long>(ms + 1, cap));
}

bool MqttPublish(MqttLink* link, const std::string& topic, const std::string& payload, bool retain) {
    if (!link->connected) return false;
    // Written to the socket at once; what the socket cannot take yet, MqttService writes later.
    return mosquitto_publish(link->client, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), link->qos, retain) == MOSQ_ERR_SUCCESS;
}

void MqttTakeEvents(MqttLink* link, bool* connectedAgain, bool* connectionLost,
                    std::map<std::string, std::string>* sets) {
    *connectedAgain = link->connectedAgain;
    *connectionLost = link->connectionLost;
    link->connectedAgain = link->connectionLost = false;
    sets->swap(link->sets);
    link->sets.clear();
}

void MqttStop(MqttLink* link) {
    if (link->client == nullptr) return;
    mosquitto* c = link->client;
    int mid = 0;
    auto until = Clock::now() + std::chrono::milliseconds(STOP_WAIT_MS);
    bool sent = link->connected && mosquitto_publish(c, &mid, link->statusTopic.c_str(), 7, "offline",
                                                     link->qos, true) == MOSQ_ERR_SUCCESS;
    // At QoS 1 until the broker acknowledges it, at QoS 0 until it has left.
    while (sent && link->connected && mosquitto_socket(c) >= 0 &&
           (link->qos > 0 ? link->lastPublishAcked != mid : mosquitto_want_write(c))) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) break;
        pollfd p = {mosquitto_socket(c), MqttPollEvents(link), 0};
        if (poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) break;
        MqttService(link, p.revents);
    }
    mosquitto_disconnect(c);
    mosquitto_destroy(c);
    link->client = nullptr;
    mosquitto_lib_cleanup();
}
