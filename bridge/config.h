// The bridge's configuration: one file of "key = value" lines, read once at start.
//
// Every key is checked before anything connects, so a typing error stops the bridge at once with
// a message naming the key (exit status 2) instead of a bridge that runs but bridges nothing.
// The broker password is read from the file that password_file names and is never printed.
#pragma once
#include <string>
#include <vector>

struct BridgeConfig {
    std::string server = "127.0.0.1";      // the CVP server's address or host name
    int httpPort = 80;                     // its HTTP (and CVP over TCP) port
    std::string brokerHost = "127.0.0.1";
    int brokerPort = 0;                    // none given: 1883, or 8883 when TLS is on
    std::string clientId;                  // "cvpbridge-<box>" unless given
    std::string prefix = "ozni";           // first topic levels, before the box
    std::string box;                       // this server's topic level; required
    bool allVars = true;                   // "*": every name CVPLIST shows at each channel start
    std::vector<std::string> vars;         // the names bridged when allVars is false
    int qos = 1;                           // of every publish and of the set subscription
    std::string user;
    std::string password;                  // the first line of password_file
    std::string tlsCa, tlsCert, tlsKey;    // files; TLS is on when tlsCa is given
};

// Reads and checks the file. On failure returns false with a one-line message in *error that
// names the key (or the line, or the file) at fault and never holds the password.
bool ReadBridgeConfig(const std::string& path, BridgeConfig* cfg, std::string* error);
