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
    case CVP_NO_REPLY: return CVP_TEXT_NO_REPLY;
    case CVP_NOT_FOUND: return CVP_TEXT_NOT_FOUND;
    case CVP_NO_ROOM: return CVP_TEXT_NO_ROOM;
    case CVP_TOO_LONG: return CVP_TEXT_TOO_LONG;
    case CVP_BUSY: return CVP_TEXT_BUSY;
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

// A name the bridge takes sets of. Changes are taken only of the names the channel watches.
bool IsBridged(const Bridge* b, const std::string& name) {
    if (b->cfg.allVars) return Bridgeable(name);
    return std::find(b->cfg.vars.begin(), b->cfg.vars.end(), name) != b->cfg.vars.end();
}

// "online" while the broker link and the server's channel are both up, else "offline"; said when
// it turns, and at each broker connection (`always`), as the broker may have lost it.
void ShowStatus(Bridge* b, bool always) {
    if (!always && b->channelUp == b->statusOnline) return;
    b->statusOnline = b->channelUp;
    MqttPublish(&b->mqtt, b->mqtt.statusTopic, b->channelUp ? "online" : "offline", true);
}

// A value is news only when it differs from the last one published for its name.
void Publish(Bridge* b, const std::string& name, const std::string& value) {
    auto known = b->values.find(name);
    if (known != b->values.end() && known->second == value) return;
    b->values[name] = value;
    MqttPublish(&b->mqtt, Topic(b, "var/" + name), value, true);
}

// A variable that is gone: no longer watched, and its retained value is cleared.
void Forget(Bridge* b, const std::string& name) {
    b->watched.erase(name);
    if (b->values.erase(name) > 0) MqttPublish(&b->mqtt, Topic(b, "var/" + name), "", true);
}

void ChannelRetryLater(Bridge* b) {
    b->channelDelayMs = b->channelDelayMs == 0 ? CHANNEL_RETRY_FIRST_MS
                                               : std::min(b->channelDelayMs * 2, CHANNEL_RETRY_LAST_MS);
    b->nextChannelTry = BridgeClock::now() + Ms(b->channelDelayMs);
}

// The channel and its datagram link are closed; nothing is watched, and status says so.
void CloseCvp(Bridge* b) {
    CloseChannel(&b->channel);
    CloseDatagramLink(&b->datagrams);
    b->channelUp = false;
    b->watched.clear();
    ShowStatus(b, false);
}

void ChannelLost(Bridge* b) {
    if (b->channel.fd < 0) return;
    CloseCvp(b);
    fprintf(stderr, "cvpbridge: the watch channel to the server ended; opening it again\n");
    ChannelRetryLater(b);
}

// A request that goes with the channel: a datagram from the channel's address while the link is
// open, else a connection of its own.
CvpResult Ask(Bridge* b, const std::string& line) {
    return b->datagrams.port != 0 ? CvpDatagramRequest(&b->datagrams, line) : CvpRequest(b->server, line);
}

// The value of a changed name as the server holds it, published when it is news; a name that is
// gone meanwhile is forgotten. False when the server did not answer.
bool Confirm(Bridge* b, const std::string& name) {
    CvpResult r = Ask(b, "CVPGET var=" + name + " HTTP/1.0");
    if (r.code == CVP_NO_REPLY) return false;
    if (r.code == CVP_OK && r.hasValue) Publish(b, name, DecodeGetValue(r.value));
    if (r.code == CVP_NOT_FOUND) Forget(b, name);
    return true;
}

// Reads the channel without waiting and publishes every change that has arrived. Called after
// every request too, so the channel is never left unread while the loop works.
void PumpChannel(Bridge* b) {
    if (b->channel.fd < 0) return;
    std::vector<CvpChange> changes;
    bool open = ReadChannel(&b->channel, &changes);
    for (const CvpChange& c : changes) {
        b->awaitingChange.erase(c.name);
        // The channel carries changes of the names it watches only: any other name is no change.
        if (b->watched.count(c.name) == 0) continue;
        if (!c.confirm) {
            Publish(b, c.name, c.value);
            continue;
        }
        // A block that only cannot be told from its neighbours, and reads as the value last
        // published, has no news (a wrong reading is put right by the next check), so the server
        // is asked only about the others. A value that may have been cut, or written escaped (it
        // holds "%"), is always asked about: its reading can equal the value published while the
        // real one differs. A channel that has ended is not: its server is gone, and the values
        // are read again when it is back.
        auto known = b->values.find(c.name);
        bool plain = c.value.size() < CVP_CHANGE_VALUE_MAX && c.value.find('%') == std::string::npos;
        if (plain && known != b->values.end() && known->second == c.value) continue;
        if (open && !Confirm(b, c.name)) open = false;
    }
    if (!open) ChannelLost(b);
}

// One request, then the channel is read: what the server sent on it before the reply was sent
// is taken before the reply's own news. Sets go on connections (CvpRequest), the requests of the
// checks with the channel (Ask).
CvpResult Request(Bridge* b, const std::string& line, bool withChannel) {
    CvpResult r = withChannel ? Ask(b, line) : CvpRequest(b->server, line);
    PumpChannel(b);
    return r;
}

// CVPWATCH of one name: the reply holds the value as stored, published when it is news. A name
// that is gone is forgotten. False when the server did not answer or the channel ended meanwhile.
bool Watch(Bridge* b, const std::string& name) {
    std::string port = std::to_string(b->channel.localPort);
    CvpResult r = Request(b, "CVPWATCH var=" + name + "&prt=" + port + " HTTP/1.0", true);
    if (r.code == CVP_NO_REPLY || b->channel.fd < 0) return false;
    auto failed = b->watchFailures.find(name);
    if (r.code == CVP_OK) {
        if (failed != b->watchFailures.end()) b->watchFailures.erase(failed);
        b->watched.insert(name);
        if (r.hasValue) Publish(b, name, r.value);
        return true;
    }
    if (r.code == CVP_NOT_FOUND) {
        Forget(b, name);   // deleted: watched again once it is created again
        return true;
    }
    // A value too long to watch, or the server's watch table full: said once.
    b->watched.erase(name);
    if (failed == b->watchFailures.end() || failed->second != r.code) {
        b->watchFailures[name] = r.code;
        ReportError(b, name, r.code);
    }
    return true;
}

// Whether the name stays among those the checks look at: with "*", only while it exists.
bool KeepsName(const Bridge* b, const std::string& name) {
    return !b->cfg.allVars || b->watched.count(name) > 0 || b->watchFailures.count(name) > 0;
}

// CVPWATCH of every name the checks look at; with "*" a name that is gone leaves them. False
// when the server did not answer.
bool WatchAll(Bridge* b) {
    std::vector<std::string> kept;
    for (const std::string& name : b->names) {
        if (!Watch(b, name)) return false;
        if (KeepsName(b, name)) kept.push_back(name);
    }
    b->names = kept;
    return true;
}

// Every name CVPLIST shows, each once, and the number of entries whose names the bridge cannot
// carry; false when the server stopped answering.
bool ListNames(Bridge* b, std::vector<std::string>* names, int* unlistable) {
    std::set<std::string> seen;
    *unlistable = 0;
    for (int index = 0; index < LIST_MAX; index++) {
        CvpResult r = Request(b, "CVPLIST var=&idx=" + std::to_string(index) + " HTTP/1.0", true);
        if (r.code == CVP_NOT_FOUND) return true;
        if (r.code != CVP_OK || !r.hasValue) return false;
        // A set moves a variable to the end of the list, so a name may be seen twice (and one
        // passed over, which the next walk finds).
        if (!Bridgeable(r.value)) ++*unlistable;
        else if (seen.insert(r.value).second) names->push_back(r.value);
    }
    return true;
}

// Whether the server lists exactly `count` entries: 1 yes, 0 no, -1 no answer.
int ListsExactly(Bridge* b, int count) {
    if (count > 0) {
        CvpResult last = Request(b, "CVPLIST var=&idx=" + std::to_string(count - 1) + " HTTP/1.0", true);
        if (last.code == CVP_NO_REPLY) return -1;
        if (last.code != CVP_OK) return 0;
    }
    CvpResult past = Request(b, "CVPLIST var=&idx=" + std::to_string(count) + " HTTP/1.0", true);
    if (past.code == CVP_NO_REPLY) return -1;
    return past.code == CVP_NOT_FOUND ? 1 : 0;
}

// Opens the channel, lists the names for "*", watches them all and publishes what is news.
void StartChannel(Bridge* b) {
    // The port page is read before SUBCH: the checks go as datagrams where the server has a port
    // for them.
    int datagramPort = CvpDatagramPort(b->server);
    int code = OpenChannel(b->server, &b->channel);
    if (code != CVP_OK) {
        if (code == CVP_NO_CHANNEL_ROOM) ReportError(b, "SUBCH", code);
        else if (!b->serverReported) fprintf(stderr, "cvpbridge: no answer from the server; retrying\n");
        b->serverReported = true;
        ChannelRetryLater(b);
        return;
    }
    if (datagramPort != 0) OpenDatagramLink(b->server, datagramPort, b->channel.localAddr, &b->datagrams);
    std::vector<std::string> names = b->cfg.vars;
    if (b->cfg.allVars) {
        names.clear();
        if (!ListNames(b, &names, &b->unlistable)) {
            CloseCvp(b);
            ChannelRetryLater(b);
            return;
        }
        // A name published before (the server may have restarted) is looked at too: its retained
        // value is cleared when the variable is not there any more.
        for (const auto& [name, value] : b->values)
            if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    b->names = names;
    b->watchFailures.clear();
    b->watched.clear();
    if (!WatchAll(b)) {
        CloseCvp(b);
        ChannelRetryLater(b);
        return;
    }
    b->channelUp = true;
    b->channelDelayMs = 0;
    b->serverReported = false;
    b->nextCheck = BridgeClock::now() + Ms(CHECK_MS);
    ShowStatus(b, false);
    fprintf(stderr, "cvpbridge: watching %zu variables on the server%s\n", b->watched.size(),
            b->datagrams.port != 0 ? "" : " (it has no datagram port: the checks use connections)");
}

// Every name is watched again (a deleted and re-created variable has lost its watch), and with
// "*" the new names are looked for: while every entry's name can be carried, the server lists
// exactly the names just watched unless one was created, which two entries tell, and only then
// is the whole list walked.
void Check(Bridge* b) {
    if (!WatchAll(b)) {
        ChannelLost(b);
        return;
    }
    if (b->cfg.allVars) {
        int same = b->unlistable == 0 ? ListsExactly(b, static_cast<int>(b->names.size())) : 0;
        std::vector<std::string> listed;
        if (same < 0 || (same == 0 && !ListNames(b, &listed, &b->unlistable))) {
            ChannelLost(b);
            return;
        }
        for (const std::string& name : listed) {
            if (std::find(b->names.begin(), b->names.end(), name) != b->names.end()) continue;
            if (!Watch(b, name)) {
                ChannelLost(b);
                return;
            }
            if (KeepsName(b, name)) b->names.push_back(name);
        }
    }
    b->nextCheck = BridgeClock::now() + Ms(CHECK_MS);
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
        // The wait for the change is armed before the set: the server sends the change on the
        // channel right after the set's reply, and the channel is read as soon as the reply is in
        // and whenever it has bytes. A name the channel does not watch has no change coming.
        if (b->watched.count(name) > 0) b->awaitingChange[name] = BridgeClock::now() + Ms(CHANGE_WAIT_MS);
        CvpResult r = Request(b, "CVPSET var=" + name + "&val=" + encoded + " HTTP/1.0", false);
        auto now = BridgeClock::now();
        bool retry = (r.code == CVP_BUSY || r.code == CVP_NO_REPLY) && now < p.giveUpAt;
        if (r.code != CVP_OK) b->awaitingChange.erase(name);
        if (r.code != CVP_OK && !retry) ReportError(b, name, r.code);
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
    else if (b->channelUp) next = std::min(next, b->nextCheck);
    for (const auto& [name, p] : b->sets) next = std::min(next, SetDue(b, name, p));
    auto ms = std::chrono::duration_cast<Ms>(next - now).count();
    return ms <= 0 ? 0 : static_cast<int>(ms) + 1;
}

// A broker connection came up: the status, then every value known, as the broker may have lost
// its retained messages (a restart without persistence) or missed changes while the bridge was
// away.
void Republish(Bridge* b) {
    fprintf(stderr, "cvpbridge: connected to the broker %s:%d\n", b->cfg.brokerHost.c_str(),
            b->cfg.brokerPort);
    ShowStatus(b, true);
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
    short channelEvents = 0, brokerEvents = 0;   // what the last wait found
    while (!*stop) {
        // A change goes out before anything else is looked at; the channel is read after every
        // request too, so only bytes that came during the wait are new here.
        if (channelEvents != 0) PumpChannel(b);
        MqttService(&b->mqtt, brokerEvents);
        bool connectedAgain = false, connectionLost = false;
        std::map<std::string, std::string> taken;
        MqttTakeEvents(&b->mqtt, &connectedAgain, &connectionLost, &taken);
        if (connectionLost) fprintf(stderr, "cvpbridge: the broker connection was lost; reconnecting\n");
        if (connectedAgain) Republish(b);
        MqttTryConnect(&b->mqtt);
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
        SendSets(b);
        if (b->channelUp && BridgeClock::now() >= b->nextCheck) Check(b);

        // The broker's socket and the channel in one wait, which ends at least once a second for
        // the broker client's keep-alive.
        pollfd fds[3] = {{wakeFd, POLLIN, 0},
                         {MqttSocket(&b->mqtt), MqttPollEvents(&b->mqtt), 0},
                         {b->channel.fd, POLLIN, 0}};
        bool woken = poll(fds, 3, MqttWaitMs(&b->mqtt, WaitMs(b))) > 0;
        brokerEvents = woken ? fds[1].revents : 0;
        channelEvents = woken ? fds[2].revents : 0;
    }
    MqttStop(&b->mqtt);
    CloseChannel(&b->channel);
    CloseDatagramLink(&b->datagrams);
    return 0;
}
