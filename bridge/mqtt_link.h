// The broker side of the bridge: one libmosquitto client whose network thread connects,
// reconnects with a growing delay, and takes the set messages.
//
// The session is kept by the broker (no clean session, a fixed client id), so set messages that
// are published while the bridge is briefly away reach it when it is back. The will is "offline"
// on the status topic; each connection first publishes "online" there (both retained).
//
// The network thread only records what happened — a connection made, the latest value of each
// set topic — and wakes the bridge's loop through wakeFd; everything else runs in that loop.
#pragma once
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include "bridge/config.h"

struct mosquitto;

struct MqttLink {
    mosquitto* client = nullptr;
    std::string statusTopic;
    std::string setPrefix;             // "<prefix>/<box>/set/": the name follows it
    int qos = 1;
    int wakeFd = -1;                   // readable when the loop has something to take
    int wakeWriteFd = -1;
    std::atomic<bool> connected{false};
    std::atomic<int> lastPublishAcked{0};   // message id of the last acknowledged publish
    std::atomic<int> lastRefusal{0};        // the broker's last refusal code, 0 after a connection
    std::string host;
    int port = 0;
    bool threadStarted = false;             // the first connection is under way: the thread runs
    unsigned connectDelayS = 0;             // until then: the pause after the last failed try
    std::chrono::steady_clock::time_point nextConnectTry{};

    std::mutex lock;                   // guards the three fields below
    bool connectedAgain = false;       // a connection came up that the loop has not seen yet
    bool connectionLost = false;       // a connection went down that the loop has not seen yet
    std::map<std::string, std::string> sets;   // name -> latest value not yet taken
};

// Creates the client with the configuration's credentials and TLS files and starts connecting in
// the background; false with a message (never holding the password) when the client cannot be
// set up. A broker that is not there yet is no failure: MqttTryConnect tries again.
bool MqttStart(const BridgeConfig& cfg, MqttLink* link, std::string* error);
// Tries the first connection again when it is due, until one is under way (the network thread
// then keeps the connection); false only when the thread cannot be started.
bool MqttTryConnect(MqttLink* link, std::string* error);
// Publishes when connected; returns false when the message was not handed to the client (no
// connection: the loop republishes everything at the next connection).
bool MqttPublish(MqttLink* link, const std::string& topic, const std::string& payload, bool retain);
// What the network thread recorded since the last call; `sets` receives the latest values.
void MqttTakeEvents(MqttLink* link, bool* connectedAgain, bool* connectionLost,
                    std::map<std::string, std::string>* sets);
// Publishes "offline" (retained) and waits up to a second for the broker to take it, then
// disconnects and frees the client.
void MqttStop(MqttLink* link);
