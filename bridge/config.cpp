// Reading and checking the bridge's configuration file.
#include "bridge/config.h"

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include "bridge/cvp_link.h"

namespace {

// Gives "" for a line of blanks only. Carriage return counts as blank, so a file with CR LF line
// ends reads the same as one with plain LF.
std::string Trim(const std::string& s) {
    size_t begin = s.find_first_not_of(" \t\r");
    if (begin == std::string::npos) return "";
    size_t end = s.find_last_not_of(" \t\r");
    return s.substr(begin, end - begin + 1);
}

// The limit of five digits comes before atoi, so the number is at most 99999 and cannot overflow.
// *port is written only on success. Zero is refused, which leaves 0 free to mean "no port given"
// in CheckTogether.
bool ParsePort(const std::string& text, int* port) {
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    int value = std::atoi(text.c_str());
    if (value < 1 || value > 65535) return false;
    *port = value;
    return true;
}

// A topic level of our own must not hold the MQTT wildcards, which no published topic may hold.
bool HasWildcard(const std::string& s) { return s.find_first_of("+#") != std::string::npos; }

// Opens the file and lets it go again: this tells a wrong path at start-up, but nothing about what
// the file holds.
bool Readable(const std::string& path) {
    std::ifstream f(path);
    return f.good();
}

// A variable name as the server accepts it, usable inside a CVP request and a topic.
bool ValidVarName(const std::string& name) {
    return !name.empty() && name.size() <= CVP_NAME_MAX &&
           name.find_first_of(" \t&+#") == std::string::npos;
}

// The keys the file may hold; each is checked where its value is taken.
const std::set<std::string> KNOWN_KEYS = {
    "server", "http_port", "broker", "client_id", "prefix", "box", "vars", "qos",
    "user", "password_file", "tls_ca", "tls_cert", "tls_key",
};

// Takes one key's value into cfg; false with a message naming the key.
bool TakeValue(const std::string& key, const std::string& value, BridgeConfig* cfg,
               std::string* error, std::string* passwordFile) {
    // Sets the message and returns false, so a branch can refuse its value in one statement.
    auto bad = [&](const std::string& why) {
        *error = "key '" + key + "': " + why;
        return false;
    };
    if (key == "server") {
        if (value.find_first_of(" \t") != std::string::npos) return bad("not an address");
        cfg->server = value;
    } else if (key == "http_port") {
        if (!ParsePort(value, &cfg->httpPort)) return bad("not a port number (1 to 65535)");
    } else if (key == "broker") {
        // Without a colon the whole value is the host and brokerPort stays as it was, for
        // CheckTogether to fill in. "host:" is refused, because ParsePort takes no empty text.
        size_t colon = value.rfind(':');
        std::string host = colon == std::string::npos ? value : value.substr(0, colon);
        if (host.empty() || host.find_first_of(" \t") != std::string::npos)
            return bad("not host:port");
        cfg->brokerHost = host;
        if (colon != std::string::npos && !ParsePort(value.substr(colon + 1), &cfg->brokerPort))
            return bad("not host:port (port 1 to 65535)");
    } else if (key == "client_id") {
        if (value.find_first_of(" \t") != std::string::npos) return bad("holds a space");
        cfg->clientId = value;
    } else if (key == "prefix") {
        // front() and back() need a value that is not empty; ReadBridgeConfig refuses empty ones
        // before it calls here.
        if (HasWildcard(value) || value.front() == '/' || value.back() == '/')
            return bad("must not hold + or # nor begin or end with /");
        cfg->prefix = value;
    } else if (key == "box") {
        if (HasWildcard(value) || value.find('/') != std::string::npos)
            return bad("must be one topic level, without / + #");
        cfg->box = value;
    } else if (key == "vars") {
        cfg->vars.clear();
        cfg->allVars = value == "*";
        if (cfg->allVars) return true;
        std::stringstream list(value);
        std::string name;
        std::set<std::string> seen;
        // "A, B,A" gives A and B: blanks around a name go, a repeat is dropped and the order of
        // first mention stays. An empty item, as in "A,,B", fails the name check and refuses the
        // whole list.
        while (std::getline(list, name, ',')) {
            name = Trim(name);
            if (!ValidVarName(name))
                return bad("'" + name + "' is no variable name (1 to 32 characters, no space & + #)");
            if (seen.insert(name).second) cfg->vars.push_back(name);
        }
        if (cfg->vars.empty()) return bad("no names");
    } else if (key == "qos") {
        if (value != "0" && value != "1") return bad("must be 0 or 1");
        cfg->qos = value == "1";
    } else if (key == "user") {
        cfg->user = value;
    } else if (key == "password_file") {
        *passwordFile = value;
    } else if (key == "tls_ca") {
        if (!Readable(value)) return bad("cannot read " + value);
        cfg->tlsCa = value;
    } else if (key == "tls_cert") {
        if (!Readable(value)) return bad("cannot read " + value);
        cfg->tlsCert = value;
    } else if (key == "tls_key") {
        if (!Readable(value)) return bad("cannot read " + value);
        cfg->tlsKey = value;
    }
    // A key listed in KNOWN_KEYS but without a branch above would end here and be ignored without
    // a message, so a new key needs both.
    return true;
}

// The password is the file's first line without its line end; nothing of it goes into *error.
bool ReadPassword(const std::string& path, BridgeConfig* cfg, std::string* error) {
    std::ifstream f(path);
    std::string line;
    // An empty file fails at getline and is reported as one that cannot be read; a file with a
    // blank first line gets the message further down.
    if (!f.good() || !std::getline(f, line)) {
        *error = "key 'password_file': cannot read " + path;
        return false;
    }
    // getline has taken the LF but leaves the CR of a CR LF line end. Spaces are kept, as they may
    // belong to the password.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
        *error = "key 'password_file': the first line of " + path + " is empty";
        return false;
    }
    cfg->password = line;
    return true;
}

// Checks that need more than one key.
bool CheckTogether(BridgeConfig* cfg, const std::string& passwordFile, std::string* error) {
    if (cfg->box.empty()) {
        *error = "key 'box' is missing: name this server's topic level";
        return false;
    }
    // Done after the whole file is read, so 'user' may stand below 'password_file'.
    if (!passwordFile.empty()) {
        if (cfg->user.empty()) {
            *error = "key 'password_file' needs key 'user'";
            return false;
        }
        if (!ReadPassword(passwordFile, cfg, error)) return false;
    }
    // True when exactly one of the two is given; a certificate and its key are of use only
    // together.
    if (cfg->tlsCert.empty() != cfg->tlsKey.empty()) {
        *error = cfg->tlsCert.empty() ? "key 'tls_key' needs key 'tls_cert'"
                                      : "key 'tls_cert' needs key 'tls_key'";
        return false;
    }
    if (!cfg->tlsCert.empty() && cfg->tlsCa.empty()) {
        *error = "key 'tls_cert' needs key 'tls_ca'";
        return false;
    }
    // 0 means the file named no port. The usual MQTT ports are then taken: 8883 when a CA file
    // asks for TLS, otherwise 1883.
    if (cfg->brokerPort == 0) cfg->brokerPort = cfg->tlsCa.empty() ? 1883 : 8883;
    // Relies on the check above that box is not empty: box "lab" gives "cvpbridge-lab". A broker
    // drops the older of two connections with the same client id, so bridges sharing a box name on
    // one broker need their own client_id.
    if (cfg->clientId.empty()) cfg->clientId = "cvpbridge-" + cfg->box;
    return true;
}

}  // namespace

// When the file cannot be opened *cfg is left alone; after any later failure it holds the keys
// taken so far, so it is to be used only when this returns true.
bool ReadBridgeConfig(const std::string& path, BridgeConfig* cfg, std::string* error) {
    std::ifstream file(path);
    if (!file.good()) {
        *error = "cannot read " + path;
        return false;
    }
    *cfg = BridgeConfig{};
    std::string passwordFile;
    std::set<std::string> given;
    std::string line;
    for (int number = 1; std::getline(file, line); number++) {
        // A # starts a comment anywhere in the line, so no value can hold one. The password is
        // read from its own file and is not cut.
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        line = Trim(line);
        if (line.empty()) continue;
        // Only the first = divides the line: "user = a=b" gives the value "a=b".
        size_t eq = line.find('=');
        if (eq == std::string::npos) {
            *error = path + " line " + std::to_string(number) + ": not key = value";
            return false;
        }
        std::string key = Trim(line.substr(0, eq));
        std::string value = Trim(line.substr(eq + 1));
        if (KNOWN_KEYS.count(key) == 0) {
            *error = "unknown key '" + key + "' (" + path + " line " + std::to_string(number) + ")";
            return false;
        }
        // A repeated key is refused even with the same value, so no line silently overrides an
        // earlier one.
        if (!given.insert(key).second) {
            *error = "key '" + key + "' is given twice";
            return false;
        }
        if (value.empty()) {
            *error = "key '" + key + "' has no value";
            return false;
        }
        if (!TakeValue(key, value, cfg, error, &passwordFile)) return false;
    }
    return CheckTogether(cfg, passwordFile, error);
}
