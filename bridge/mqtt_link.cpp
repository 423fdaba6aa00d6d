// The libmosquitto client: callbacks on its network thread, publishes from the bridge's loop.
#include "bridge/mqtt_link.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mosquitto.h>
#include <thread>
#include <unistd.h>

namespace {

// Seconds between the broker's and our checks that the other side is still there.
constexpr int KEEPALIVE_S = 30;
// Reconnect delays grow from the first to the last, in seconds.
constexpr unsigned RECONNECT_FIRST_S = 1, RECONNECT_LAST_S = 10;
static_assert(RECONNECT_FIRST_S > 0, "a delay of 0 means none yet");
constexpr int STOP_WAIT_MS = 1000;

void Wake(MqttLink* link) {
    char byte = 1;
    ssize_t n = write(link->wakeWriteFd, &byte, 1);
    (void)n;   // a full pipe already wakes the loop
}

void OnConnect(mosquitto* client, void* data, int rc) {
    auto* link = static_cast<MqttLink*>(data);
    if (rc != 0) {
        // Refused (a wrong user or password, a client id not allowed): said once, then retried.
        if (link->lastRefusal.exchange(rc) != rc)
            fprintf(stderr, "cvpbridge: the broker refused the connection: %s\n",
                    mosquitto_connack_string(rc));
        return;
    }
    link->lastRefusal = 0;
    mosquitto_subscribe(client, nullptr, (link->setPrefix + "#").c_str(), link->qos);
    link->connected = true;
    {
        std::lock_guard<std::mutex> hold(link->lock);
        link->connectedAgain = true;
    }
    Wake(link);
}

void OnDisconnect(mosquitto*, void* data, int) {
    auto* link = static_cast<MqttLink*>(data);
    if (!link->connected.exchange(false)) return;
    {
        std::lock_guard<std::mutex> hold(link->lock);
        link->connectionLost = true;
    }
    Wake(link);
}

// A set message: the latest value per name is kept, so of a flood only the last is sent on.
// A retained set is one the broker replays at each subscription, not a new one: it is left alone.
void OnMessage(mosquitto*, void* data, const mosquitto_message* msg) {
    auto* link = static_cast<MqttLink*>(data);
    std::string topic = msg->topic;
    if (msg->retain || topic.compare(0, link->setPrefix.size(), link->setPrefix) != 0) return;
    std::string name = topic.substr(link->setPrefix.size());
    std::string value(static_cast<const char*>(msg->payload), static_cast<size_t>(msg->payloadlen));
    {
        std::lock_guard<std::mutex> hold(link->lock);
        link->sets[name] = value;
    }
    Wake(link);
}

void OnPublish(mosquitto*, void* data, int mid) {
    static_cast<MqttLink*>(data)->lastPublishAcked = mid;
}

}  // namespace

bool MqttStart(const BridgeConfig& cfg, MqttLink* link, std::string* error) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_NONBLOCK | O_CLOEXEC) != 0) {
        *error = "cannot make a pipe";
        return false;
    }
    link->wakeFd = pipeFds[0];
    link->wakeWriteFd = pipeFds[1];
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
    mosquitto_reconnect_delay_set(c, RECONNECT_FIRST_S, RECONNECT_LAST_S, true);
    mosquitto_connect_callback_set(c, OnConnect);
    mosquitto_disconnect_callback_set(c, OnDisconnect);
    mosquitto_message_callback_set(c, OnMessage);
    mosquitto_publish_callback_set(c, OnPublish);
    link->host = cfg.brokerHost;
    link->port = cfg.brokerPort;
    return MqttTryConnect(link, error);
}

bool MqttTryConnect(MqttLink* link, std::string* error) {
    auto now = std::chrono::steady_clock::now();
    if (link->threadStarted || now < link->nextConnectTry) return true;
    // Once a first connection is under way the network thread reconnects by itself; a broker that
    // cannot be reached at all (refused, no such host) fails here instead, and is tried again.
    int rc = mosquitto_connect_async(link->client, link->host.c_str(), link->port, KEEPALIVE_S);
    if (rc != MOSQ_ERR_SUCCESS) {
        const char* why = rc == MOSQ_ERR_ERRNO ? strerror(errno) : mosquitto_strerror(rc);
        if (link->connectDelayS == 0)
            fprintf(stderr, "cvpbridge: cannot reach the broker %s:%d (%s); retrying\n",
                    link->host.c_str(), link->port, why);
        link->connectDelayS = link->connectDelayS == 0 ? RECONNECT_FIRST_S
                                                       : std::min(link->connectDelayS * 2, RECONNECT_LAST_S);
        link->nextConnectTry = now + std::chrono::seconds(link->connectDelayS);
        return true;
    }
    if (mosquitto_loop_start(link->client) != MOSQ_ERR_SUCCESS) {
        *error = "cannot start the MQTT network thread";
        return false;
    }
    link->threadStarted = true;
    return true;
}

bool MqttPublish(MqttLink* link, const std::string& topic, const std::string& payload, bool retain) {
    if (!link->connected) return false;
    return mosquitto_publish(link->client, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), link->qos, retain) == MOSQ_ERR_SUCCESS;
}

void MqttTakeEvents(MqttLink* link, bool* connectedAgain, bool* connectionLost,
                    std::map<std::string, std::string>* sets) {
    char drain[64];
    while (read(link->wakeFd, drain, sizeof drain) > 0) {
    }
    std::lock_guard<std::mutex> hold(link->lock);
    *connectedAgain = link->connectedAgain;
    *connectionLost = link->connectionLost;
    link->connectedAgain = link->connectionLost = false;
    sets->swap(link->sets);
    link->sets.clear();
}

void MqttStop(MqttLink* link) {
    if (link->client == nullptr) return;
    int mid = 0;
    if (link->connected &&
        mosquitto_publish(link->client, &mid, link->statusTopic.c_str(), 7, "offline", link->qos,
                          true) == MOSQ_ERR_SUCCESS && link->qos > 0) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(STOP_WAIT_MS);
        while (link->lastPublishAcked != mid && link->connected &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    mosquitto_disconnect(link->client);
    if (link->threadStarted) mosquitto_loop_stop(link->client, false);
    mosquitto_destroy(link->client);
    link->client = nullptr;
    mosquitto_lib_cleanup();
    close(link->wakeFd);
    close(link->wakeWriteFd);
}
