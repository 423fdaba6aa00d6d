// The start-up files: "ozni.cfg" through the server's reader and the network reader, "pwd" and
// "local.str", all read through the DOS services from drive C: on the temporary drive.
//
// The input is written as each of the three files, so one input can hold server keys, network
// keys, access lines and page texts at once. Before the files are read, ParseKeyValue gets every
// line as the readers would hand it over, with guard bytes behind its key and value buffers.
// Name lookups are replaced (no_name_lookup.cpp), so a host name in MY_IP stays off the network.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_platform.h"
#include "net/network_config.h"
#include "platform/dos/dos_file.h"
#include "platform/stack/stack_start.h"
#include "server/core/settings.h"
#include "server/main/startup.h"
#include "server/http/access_control.h"

namespace {

constexpr size_t MAX_INPUT = 4096;
constexpr size_t GUARD = 8;
constexpr char GUARD_BYTE = 0x5A;
constexpr size_t LINE_SIZE = 128;   // the longest line buffer a reader uses ("pwd")

bool Terminated(const char* text, size_t size) { return memchr(text, '\0', size) != nullptr; }

bool GuardIntact(const char* bytes, size_t from) {
    for (size_t i = from; i < from + GUARD; i++)
        if (bytes[i] != GUARD_BYTE) return false;
    return true;
}

// Every line of the input, cut where a line buffer would cut it.
void CheckParseKeyValue(const uint8_t* data, size_t size) {
    size_t at = 0;
    while (at < size) {
        char line[LINE_SIZE];
        size_t n = 0;
        while (at < size && n < LINE_SIZE - 1) {
            char c = static_cast<char>(data[at++]);
            line[n++] = c;
            if (c == '\n') break;
        }
        line[n] = '\0';
        char key[CONFIG_KEY_SIZE + GUARD];
        char value[CONFIG_VALUE_SIZE + GUARD];
        memset(key, GUARD_BYTE, sizeof key);
        memset(value, GUARD_BYTE, sizeof value);
        bool setting = ParseKeyValue(line, key, value);
        FUZZ_CHECK(GuardIntact(key, CONFIG_KEY_SIZE) && GuardIntact(value, CONFIG_VALUE_SIZE));
        FUZZ_CHECK(setting == (strchr(line, '=') != nullptr));
        if (!setting) continue;
        FUZZ_CHECK(Terminated(key, CONFIG_KEY_SIZE) && Terminated(value, CONFIG_VALUE_SIZE));
        FUZZ_CHECK(strpbrk(key, " =\r\n") == nullptr && strpbrk(value, " \r\n") == nullptr);
    }
}

void CheckServerSettings() {
    FUZZ_CHECK(Terminated(WebRoot, sizeof WebRoot));
    FUZZ_CHECK(Terminated(TmpDir, sizeof TmpDir));
    size_t tmp = strlen(TmpDir);
    FUZZ_CHECK(tmp == 0 || TmpDir[tmp - 1] == '\\');
    FUZZ_CHECK(Settings.varStoreSize >= 1024 && Settings.varStoreSize <= VAR_BUFFER_MAX &&
               Settings.varStoreSize % 1024 == 0);
    FUZZ_CHECK(Terminated(Settings.smtpHost, sizeof Settings.smtpHost));
    FUZZ_CHECK(Terminated(Settings.smtpLocalPart, sizeof Settings.smtpLocalPart));
    FUZZ_CHECK(Terminated(Settings.smtpDomain, sizeof Settings.smtpDomain));
}

void CheckNetworkSettings() {
    const NetworkSettings& n = StackSettings;
    FUZZ_CHECK(n.gatewayCount >= 0 && n.gatewayCount <= MAX_GATEWAYS);
    FUZZ_CHECK(n.nameServerCount >= 0 && n.nameServerCount <= MAX_NAME_SERVERS);
    for (int i = 0; i < n.nameServerCount; i++) {
        FUZZ_CHECK(n.nameServers[i] != 0);
        for (int j = 0; j < i; j++) FUZZ_CHECK(n.nameServers[i] != n.nameServers[j]);
    }
    FUZZ_CHECK(Terminated(n.domainsList, sizeof n.domainsList));
    FUZZ_CHECK(Terminated(n.hostName, sizeof n.hostName));
}

// 0 with 31 texts laid end to end in the buffer, each ended by the NUL that replaced its line
// end (a text may hold NULs of its own); otherwise the count of lines read less 31.
void CheckLocalStrings(int result) {
    FUZZ_CHECK(result >= -LOCAL_STRINGS_COUNT && result <= 0);
    if (result != 0) return;
    const char* end = LocalStringsBuffer + LOCAL_STRINGS_BYTES;
    FUZZ_CHECK(LocalStrings[0] == LocalStringsBuffer);
    for (int i = 0; i < LOCAL_STRINGS_COUNT; i++) {
        const char* next = LocalStrings[i + 1];
        FUZZ_CHECK(next > LocalStrings[i] && next <= end && next[-1] == '\0');
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzPlatformStart();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > MAX_INPUT) return 0;
    CheckParseKeyValue(data, size);

    FuzzWriteFile("ozni.cfg", data, size);
    FuzzWriteFile("pwd", data, size);
    FuzzWriteFile("local.str", data, size);
    ResetSettings();
    AccessReset();
    StackSettingsReset();

    ReadConfig();
    CheckServerSettings();
    FUZZ_CHECK(ReadNetworkConfig(nullptr) == 0);
    CheckNetworkSettings();
    FUZZ_CHECK(ReadPasswordFile());
    char realm[REALM_SIZE];
    CheckAccess("/cgi-bin/rcc", "", realm);
    CheckLocalStrings(ReadLocalStrings());
    FUZZ_CHECK(DosOpenHandles() == 0);
    return 0;
}
