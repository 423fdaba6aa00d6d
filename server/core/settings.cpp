#include "server/core/settings.h"
#include <cstring>

ServerSettings Settings;
char WebRoot[SETTING_TEXT_SIZE];
char TmpDir[SETTING_TEXT_SIZE];
char ProgramDir[SETTING_TEXT_SIZE];
uint32_t LocalAddress;
uint32_t StartTime;
char LocalStringsBuffer[LOCAL_STRINGS_BYTES];
char* LocalStrings[LOCAL_STRINGS_COUNT + 1];
int16_t ListenSocket = -1;
int16_t CvpSocket = -1;

// An IPv4 address from its four bytes, as it lies in memory (network byte order on any host).
static uint32_t AddressOfBytes(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    const uint8_t bytes[4] = {a, b, c, d};
    uint32_t addr;
    memcpy(&addr, bytes, sizeof addr);
    return addr;
}

// The defaults hold from program start, so every part (and every test) sees them before start-up.
static const bool DEFAULTS_SET = (ResetSettings(), true);

void ResetSettings() {
    (void)DEFAULTS_SET;
    memset(&Settings, 0, sizeof Settings);
    Settings.httpPort = 80;
    Settings.netmask = AddressOfBytes(255, 255, 255, 0);
    Settings.maxTickSlice = 1;
    Settings.minTickGap = 1;
    Settings.rccOn = true;
    Settings.ssiOn = true;
    Settings.cvpUdpPort = 80;
    Settings.varStoreSize = 1024;
    Settings.smtpPort = 25;
    strcpy(Settings.smtpLocalPart, "oznimail");
    strcpy(Settings.smtpDomain, "localhost");
    strcpy(Settings.persistFile, "C:\\VARS.DAT");
    strcpy(WebRoot, "C:\\WEBFILES");
    TmpDir[0] = '\0';
    ProgramDir[0] = '\0';
    LocalAddress = 0;
    StartTime = 0;
    memset(LocalStringsBuffer, 0, sizeof LocalStringsBuffer);
    for (char*& s : LocalStrings) s = LocalStringsBuffer;
    ListenSocket = -1;
    CvpSocket = -1;
}
