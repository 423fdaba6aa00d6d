// The broker side of the bridge: one libmosquitto client that the bridge's own loop drives, so a
// change read from the server's channel is written to the broker's socket in the same call that
// publishes it, with no hand-over to another thread and no wake-up of one on the way.
//
// The session is kept by the broker (no clean session, a fixed client id), so set messages that
// are published while the bridge is briefly away reach it when it is back. The will is "offline"
// on the status topic; each connection first publishes "online" there (both retained).
//
// The loop polls the client's socket beside its own (MqttPollEvents) and hands its readiness to
// MqttService, whose callbacks only record what happened: a connection made or lost, the latest
// value of each set topic. The loop takes those with MqttTakeEvents. A connection that is lost,
// refused or cannot be made is tried again after 1 s, growing to 10 s.
#pragma once
#include <chrono>
#include <map>
#include <string>
#include "bridge/config.h"

struct mosquitto;

struct MqttLink {
    mosquitto* client = nullptr;
    std::string statusTopic;
    std::string setPrefix;             // "<prefix>/<box>/set/": the name follows it
    int qos = 1;
    bool connected = false;            // the broker accepted the connection, and it is still up
    int lastPublishAcked = 0;          // message id of the last acknowledged publish
    int lastRefusal = 0;               // the broker's last refusal code, 0 after a connection
    std::string host;
    int port = 0;
    bool tried = false;                // a connection was tried once: later tries reconnect
    bool unreachableSaid = false;      // "cannot reach the broker" said since the last connection
    unsigned connectDelayS = 0;        // the pause after the last lost or failed connection
    std::chrono::steady_clock::time_point nextConnectTry{};

    // Recorded by the callbacks, taken by MqttTakeEvents.
    bool connectedAgain = false;       // a connection came up that the loop has not seen yet
    bool connectionLost = false;       // a connection went down that the loop has not seen yet
    std::map<std::string, std::string> sets;   // name -> latest value not yet taken
};

// Creates the client with the configuration's credentials and TLS files and starts connecting;
// false with a message (never holding the password) when the client cannot be set up. A broker
// that is not there yet is no failure: MqttTryConnect tries again.
bool MqttStart(const BridgeConfig& cfg, MqttLink* link, std::string* error);
// Starts a connection when none is open or under way and the pause after the last one is over.
void MqttTryConnect(MqttLink* link);
// The client's socket (-1 while there is none) and the poll events it waits for.
int MqttSocket(MqttLink* link);
short MqttPollEvents(MqttLink* link);
// Reads and writes what the socket's poll result `revents` allows, keeps the connection alive
// (call at least once a second) and notices a connection that ended.
void MqttService(MqttLink* link, short revents);
// Milliseconds until MqttTryConnect has something to do, at most `cap`.
int MqttWaitMs(const MqttLink* link, int cap);
// Publishes when connected; returns false when the message was not handed to the client (no
// connection: the loop republishes everything at the next connection).
bool MqttPublish(MqttLink* link, const std::string& topic, const std::string& payload, bool retain);
// What the callbacks recorded since the last call; `sets` receives the latest values.
void MqttTakeEvents(MqttLink* link, bool* connectedAgain, bool* connectionLost,
                    std::map<std::string, std::string>* sets);
// Publishes "offline" (retained) and waits up to a second for the broker to take it, then
// disconnects and frees the client.
void MqttStop(MqttLink* link);
