// The bridge's loop: the watch channel to var topics, set topics to CVPSET.
#include "bridge/bridge.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <poll.h>
#include <set>
#include <unistd.h>

namespace {

using Ms = std::chrono::milliseconds;

const char* CodeText(int code) {
    switch (code) {
    case CVP_NO_REPLY: return "No reply";
    case CVP_NOT_FOUND: return "No such variable";
    case CVP_NO_ROOM: return "Set failed";
    case CVP_TOO_LONG: return "Value too long";
    case CVP_BUSY: return "CVP busy";
    case CVP_BAD_REQUEST: return "Request without &";
    case CVP_NO_CHANNEL_ROOM: return "Channel refused";
    case CVP_NO_WATCH: return "No channel or watch table full";
    default: return "CVP error";
    }
}

std::string Topic(const Bridge* b, const std::string& rest) {
    return b->cfg.prefix + "/" + b->cfg.box + "/" + rest;
}

void ReportError(Bridge* b, const std::string& what, int code) {
    std::string text = what + " " + std::to_string(code) + " " + CodeText(code);
    fprintf(stderr, "cvpbridge: %s\n", text.c_str());
    MqttPublish(&b->mqtt, Topic(b, "error"), text, false);
}

// A name the bridge can carry: a CVP request and a topic level can hold it.
bool Bridgeable(const std::string& name) {
    return !name.empty() && name.size() <= CVP_NAME_MAX &&
           name.find_first_of(" &+#\r\n") == std::string::npos;
}

bool IsBridged(const Bridge* b, const std::string& name) {
    if (b->cfg.allVars) return Bridgeable(name);
    return std::find(b->cfg.vars.begin(), b->cfg.vars.end(), name) != b->cfg.vars.end();
}

void Publish(Bridge* b, const std::string& name, const std::string& value) {
    b->values[name] = value;
    MqttPublish(&b->mqtt, Topic(b, "var/" + name), value, true);
}

// A variable that is gone: its retained value is cleared.
void Forget(Bridge* b, const std::string& name) {
    if (b->values.erase(name) > 0) MqttPublish(&b->mqtt, Topic(b, "var/" + name), "", true);
}

// A change message holds at most CVP_CHANGE_VALUE_MAX characters of a value; one of that length
// may have been cut, so it is read again whole (CVPGET holds up to 127 characters).
std::string WholeValue(Bridge* b, const CvpChange& c) {
    if (c.value.size() < CVP_CHANGE_VALUE_MAX) return c.value;
    CvpResult r = CvpRequest(b->server, "CVPGET var=" + c.name + " HTTP/1.0");
    return r.code == CVP_OK && r.hasValue ? DecodeGetValue(r.value) : c.value;
}

void ChannelRetryLater(Bridge* b) {
    b->channelDelayMs = b->channelDelayMs == 0 ? CHANNEL_RETRY_FIRST_MS
                                               : std::min(b->channelDelayMs * 2, CHANNEL_RETRY_LAST_MS);
    b->nextChannelTry = BridgeClock::now() + Ms(b->channelDelayMs);
}

void ChannelLost(Bridge* b) {
    if (b->channel.fd < 0) return;
    CloseChannel(&b->channel);
    fprintf(stderr, "cvpbridge: the watch channel to the server ended; opening it again\n");
    ChannelRetryLater(b);
}

// Reads the channel without waiting and publishes every change that has arrived. Called after
// every request too, so the channel is never left unread while the loop works.
void PumpChannel(Bridge* b) {
    if (b->channel.fd < 0) return;
    std::vector<CvpChange> changes;
    bool open = ReadChannel(&b->channel, &changes);
    for (const CvpChange& c : changes) {
        b->awaitingChange.erase(c.name);
        if (IsBridged(b, c.name)) Publish(b, c.name, WholeValue(b, c));
    }
    if (!open) ChannelLost(b);
}

// One request, then the channel is read: what the server sent on it before the reply was sent
// is taken before the reply's own news.
CvpResult Request(Bridge* b, const std::string& line) {
    CvpResult r = CvpRequest(b->server, line);
    PumpChannel(b);
    return r;
}

// CVPWATCH of one name. The reply holds the value as stored, published when it is news (always
// when `republish`). False when the server did not answer: the channel is then given up.
bool Watch(Bridge* b, const std::string& name, bool republish) {
    int port = b->channel.localPort;
    CvpResult r = Request(b, "CVPWATCH var=" + name + "&prt=" + std::to_string(port) + " HTTP/1.0");
    if (r.code == CVP_NO_REPLY) return false;
    auto failed = b->watchFailures.find(name);
    if (r.code == CVP_OK) {
        if (failed != b->watchFailures.end()) b->watchFailures.erase(failed);
        auto known = b->values.find(name);
        if (republish || known == b->values.end() || known->second != r.value) Publish(b, name, r.value);
        return true;
    }
    if (r.code == CVP_NOT_FOUND) {
        Forget(b, name);   // deleted: watched again once it is created again
        return true;
    }
    // A value too long to watch, or the server's watch table full: said once.
    if (failed == b->watchFailures.end() || failed->second != r.code) {
        b->watchFailures[name] = r.code;
        ReportError(b, name, r.code);
    }
    return true;
}

// Every name CVPLIST shows, each once; false when the server stopped answering.
bool ListNames(Bridge* b, std::vector<std::string>* names) {
    std::set<std::string> seen;
    for (int index = 0; index < LIST_MAX; index++) {
        CvpResult r = Request(b, "CVPLIST var=&idx=" + std::to_string(index) + " HTTP/1.0");
        if (r.code == CVP_NOT_FOUND) return true;
        if (r.code != CVP_OK || !r.hasValue) return false;
        // A set moves a variable to the end of the list, so a name may be seen twice.
        if (Bridgeable(r.value) && seen.insert(r.value).second) names->push_back(r.value);
    }
    return true;
}

// Opens the channel, lists the names for "*", watches them all and publishes their values.
void StartChannel(Bridge* b) {
    int code = OpenChannel(b->server, &b->channel);
    if (code != CVP_OK) {
        if (code == CVP_NO_CHANNEL_ROOM) ReportError(b, "SUBCH", code);
        else if (!b->serverReported) fprintf(stderr, "cvpbridge: no answer from the server; retrying\n");
        b->serverReported = true;
        ChannelRetryLater(b);
        return;
    }
    std::vector<std::string> names = b->cfg.vars;
    if (b->cfg.allVars) {
        names.clear();
        if (!ListNames(b, &names)) {
            CloseChannel(&b->channel);
            ChannelRetryLater(b);
            return;
        }
    }
    b->names = names;
    b->watchFailures.clear();
    for (const std::string& name : b->names) {
        if (b->channel.fd < 0 || !Watch(b, name, true)) {
            CloseChannel(&b->channel);
            ChannelRetryLater(b);
            return;
        }
    }
    b->channelDelayMs = 0;
    b->serverReported = false;
    b->nextRewatch = BridgeClock::now() + Ms(REWATCH_MS);
    fprintf(stderr, "cvpbridge: watching %zu variables on the server\n", b->names.size());
}

void Rewatch(Bridge* b) {
    for (const std::string& name : b->names) {
        if (b->channel.fd < 0) return;
        if (!Watch(b, name, false)) {
            ChannelLost(b);
            return;
        }
    }
    b->nextRewatch = BridgeClock::now() + Ms(REWATCH_MS);
}

// The sets taken from the broker replace any older pending value of the same name.
void TakeSets(Bridge* b, std::map<std::string, std::string>* taken) {
    auto now = BridgeClock::now();
    for (auto& [name, value] : *taken) {
        if (!IsBridged(b, name)) {
            ReportError(b, name, CVP_NOT_FOUND);
            continue;
        }
        PendingSet& p = b->sets[name];
        p.value = std::move(value);
        p.giveUpAt = now + Ms(SET_GIVE_UP_MS);
        p.nextTry = std::min(p.nextTry, now);
        p.busyDelayMs = BUSY_FIRST_MS;
    }
}

// When a pending set may go: not before its retry time, nor while the change of the previous
// set of its name is still on its way.
BridgeClock::time_point SetDue(const Bridge* b, const std::string& name, const PendingSet& p) {
    auto waiting = b->awaitingChange.find(name);
    return waiting == b->awaitingChange.end() ? p.nextTry : std::max(p.nextTry, waiting->second);
}

// Sends every pending set that is due. Only the loop adds sets (TakeSets), so a pending set is
// the latest value of its name while it is sent.
void SendSets(Bridge* b) {
    for (auto it = b->sets.begin(); it != b->sets.end();) {
        const std::string& name = it->first;
        PendingSet& p = it->second;
        if (SetDue(b, name, p) > BridgeClock::now()) {
            ++it;
            continue;
        }
        std::string encoded;
        if (!EncodeSetValue(p.value, &encoded)) {
            ReportError(b, name, CVP_TOO_LONG);
            it = b->sets.erase(it);
            continue;
        }
        CvpResult r = Request(b, "CVPSET var=" + name + "&val=" + encoded + " HTTP/1.0");
        auto now = BridgeClock::now();
        bool retry = (r.code == CVP_BUSY || r.code == CVP_NO_REPLY) && now < p.giveUpAt;
        if (r.code == CVP_OK) {
            b->awaitingChange[name] = now + Ms(CHANGE_WAIT_MS);
        } else if (!retry) {
            ReportError(b, name, r.code);
        }
        if (!retry) {
            it = b->sets.erase(it);
            continue;
        }
        // Busy: another watcher has not had the last change yet, which takes a server pass or a
        // datagram round trip. No reply: the server is away, perhaps restarting, and the other
        // sets wait for the next turn rather than each wait out the time-out now.
        p.nextTry = now + Ms(r.code == CVP_BUSY ? p.busyDelayMs : CHANNEL_RETRY_LAST_MS / 10);
        p.busyDelayMs = std::min(p.busyDelayMs * 2, BUSY_LAST_MS);
        if (r.code == CVP_NO_REPLY) return;
        ++it;
    }
}

// The loop waits no longer than until the next thing it has to do.
int WaitMs(const Bridge* b) {
    auto now = BridgeClock::now();
    auto next = now + Ms(1000);
    if (b->channel.fd < 0) next = std::min(next, b->nextChannelTry);
    else next = std::min(next, b->nextRewatch);
    for (const auto& [name, p] : b->sets) next = std::min(next, SetDue(b, name, p));
    auto ms = std::chrono::duration_cast<Ms>(next - now).count();
    return ms <= 0 ? 0 : static_cast<int>(ms) + 1;
}

// A broker connection came up: "online", then every value known, as the broker may have lost its
// retained messages (a restart without persistence) or missed changes while the bridge was away.
void Republish(Bridge* b) {
    fprintf(stderr, "cvpbridge: connected to the broker %s:%d\n", b->cfg.brokerHost.c_str(),
            b->cfg.brokerPort);
    MqttPublish(&b->mqtt, b->mqtt.statusTopic, "online", true);
    for (const auto& [name, value] : b->values) MqttPublish(&b->mqtt, Topic(b, "var/" + name), value, true);
}

}  // namespace

int RunBridge(Bridge* b, volatile sig_atomic_t* stop, int wakeFd) {
    std::string error;
    if (!MqttStart(b->cfg, &b->mqtt, &error)) {
        fprintf(stderr, "cvpbridge: %s\n", error.c_str());
        return 1;
    }
    b->nextChannelTry = BridgeClock::now();
    while (!*stop) {
        bool connectedAgain = false, connectionLost = false;
        std::map<std::string, std::string> taken;
        MqttTakeEvents(&b->mqtt, &connectedAgain, &connectionLost, &taken);
        if (connectionLost) fprintf(stderr, "cvpbridge: the broker connection was lost; reconnecting\n");
        if (connectedAgain) Republish(b);
        if (!MqttTryConnect(&b->mqtt, &error)) {
            fprintf(stderr, "cvpbridge: %s\n", error.c_str());
            MqttStop(&b->mqtt);
            return 1;
        }
        TakeSets(b, &taken);

        auto now = BridgeClock::now();
        if (b->channel.fd < 0 && now >= b->nextChannelTry) {
            // A host name is looked up at each start, as the server's address may move.
            if (ResolveServer(b->cfg.server, b->cfg.httpPort, &b->server)) {
                StartChannel(b);
            } else {
                if (!b->serverReported)
                    fprintf(stderr, "cvpbridge: cannot resolve %s; retrying\n", b->cfg.server.c_str());
                b->serverReported = true;
                ChannelRetryLater(b);
            }
        }
        PumpChannel(b);
        SendSets(b);
        if (b->channel.fd >= 0 && BridgeClock::now() >= b->nextRewatch) Rewatch(b);

        pollfd fds[3] = {{wakeFd, POLLIN, 0}, {b->mqtt.wakeFd, POLLIN, 0}, {b->channel.fd, POLLIN, 0}};
        poll(fds, b->channel.fd >= 0 ? 3 : 2, WaitMs(b));
    }
    MqttStop(&b->mqtt);
    CloseChannel(&b->channel);
    return 0;
}
