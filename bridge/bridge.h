// The bridge between one CVP server and an MQTT broker.
//
// Topics, below "<prefix>/<box>/":
//   var/<NAME>   the value of a bridged variable, retained, whenever it differs from the last one
//                published (an empty payload, which clears the retained message, when the
//                variable is gone)
//   set/<NAME>   a message here becomes a CVPSET of NAME; the last one published wins
//   status       "online" (retained) while both the broker link and the server's channel are up,
//                "offline" while the channel is down, as the will and at a clean stop
//   error        "<NAME> <code> <text>" when a set fails for good or a watch cannot be made
//
// One loop does all the work, the broker client's included: it reads the watch channel whenever
// bytes arrive and writes each change to the broker's socket at once, opens the channel again
// (with a growing delay) when the server has gone, checks the bridged names every CHECK_MS (a
// deleted and re-created variable has lost its watch without a word; with "*", a new variable
// has none yet), and sends the pending sets. The checks and the reads that confirm a change go as
// datagrams from the channel's own address, so an idle box costs no connection. A value is
// published only as the server gives it for a name the bridge watches: a change message whose
// blocks cannot be told apart is read again from the server before anything of it is published.
// A set refused busy is repeated after a short, growing pause, and given up after
// SET_GIVE_UP_MS; a set of a name whose previous set's change has not come back on the channel
// waits for it (at most CHANGE_WAIT_MS), so the bridge itself never runs into the busy rule.
#pragma once
#include <chrono>
#include <csignal>
#include <map>
#include <netinet/in.h>
#include <set>
#include <string>
#include <vector>
#include "bridge/config.h"
#include "bridge/cvp_link.h"
#include "bridge/mqtt_link.h"

constexpr int CHECK_MS = 2000;
constexpr int SET_GIVE_UP_MS = 15000;
constexpr int CHANGE_WAIT_MS = 1000;
constexpr int BUSY_FIRST_MS = 10, BUSY_LAST_MS = 200;
constexpr int CHANNEL_RETRY_FIRST_MS = 100, CHANNEL_RETRY_LAST_MS = 5000;
// A CVPLIST walk for "*" stops here, whatever the server still lists.
constexpr int LIST_MAX = 4096;

using BridgeClock = std::chrono::steady_clock;

// A set taken from the broker and not yet done.
struct PendingSet {
    std::string value;
    BridgeClock::time_point giveUpAt;
    BridgeClock::time_point nextTry;
    int busyDelayMs = 0;     // the pause after the next busy answer
};

struct Bridge {
    BridgeConfig cfg;
    sockaddr_in server{};
    MqttLink mqtt;
    CvpChannel channel;
    CvpDatagramLink datagrams;                      // closed: every request on a connection
    bool channelUp = false;                         // open, and every name watched on it once
    bool statusOnline = false;                      // what status last said (or was to say)
    std::vector<std::string> names;                 // the names each check looks at
    std::set<std::string> watched;                  // the names the channel watches
    int unlistable = 0;     // "*": entries of the last CVPLIST walk that the bridge cannot carry
    std::map<std::string, std::string> values;      // the last value published per name
    std::map<std::string, int> watchFailures;       // names that could not be watched, and why
    std::map<std::string, PendingSet> sets;
    std::map<std::string, BridgeClock::time_point> awaitingChange;   // until when, per name
    BridgeClock::time_point nextChannelTry{}, nextCheck{};
    int channelDelayMs = 0;
    bool serverReported = false;    // "server unreachable" said since the channel was last open
};

// Runs until *stop becomes non-zero (a signal handler sets it and writes to wakeFd); 0 then, or
// 1 when the broker client cannot be set up (the reason on standard error).
int RunBridge(Bridge* b, volatile sig_atomic_t* stop, int wakeFd);
