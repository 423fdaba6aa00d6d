// Server-wide settings, fixed after start-up, and the run-time values start-up records.
#pragma once
#include <cstdint>

constexpr int SETTING_TEXT_SIZE = 64;   // DOS paths and mail names: 63 characters and the NUL
constexpr int VAR_BUFFER_MAX = 16 * 1024;
constexpr int LOCAL_STRINGS_BYTES = 1200;
constexpr int LOCAL_STRINGS_COUNT = 31;
constexpr int PERSIST_LIST_SIZE = 128;  // the persist lines together: 127 characters and the NUL

// The product as this build names itself.
#if OZNI_MAIL
constexpr const char* PRODUCT_TITLE = "Ozni Brantor + Email";
constexpr const char* PRODUCT_USAGE_NAME = "OZNIWEBE";
#else
constexpr const char* PRODUCT_TITLE = "Ozni Brantor";
constexpr const char* PRODUCT_USAGE_NAME = "OZNIWEB";
#endif
constexpr const char* PRODUCT_VERSION = "2.1 build 0912";
constexpr const char* SERVER_HEADER = "Server: OzniWeb/2.1 (DOS)";   // no line end of its own

struct ServerSettings {
    uint16_t httpPort;          // http_port, 80
    uint32_t netmask;           // netmask, network byte order, 255.255.255.0
    int16_t maxTickSlice;       // maxTickSlice, 1
    int16_t minTickGap;         // minTickGap, 1 (stored; nothing consults it)
    bool rccOn;                 // rcc, on
    bool ssiOn;                 // ssi_vars, on
    bool siteStyle;             // site_style, off: the Centre's pages in the site's style
    char accessLog[SETTING_TEXT_SIZE];   // access_log: a DOS file, "-" for standard output; "" none
    char persist[PERSIST_LIST_SIZE];     // persist: NAME,PREFIX*,... kept across a restart; "" none
    char persistFile[SETTING_TEXT_SIZE]; // persist_file, "C:\VARS.DAT"
    uint16_t cvpUdpPort;        // cvp_udp_port, 80; 0 = no datagram socket
    uint16_t varStoreSize;      // cvp_buf_len x 1024, 1024
    uint32_t uploadMaxKib;      // upload_max: the longest upload body in KiB; 0 = no limit of its own
    char smtpHost[60];          // smtp_host (mail build)
    int16_t smtpPort;           // smtp_port, 25
    char smtpLocalPart[SETTING_TEXT_SIZE];   // before the @ of smtp_local_id, "oznimail"
    // After the @ of smtp_local_id: HELO's argument and the sender's domain. "localhost" until
    // one is given: a name every relay takes in HELO that claims no domain the server does not
    // own; a relay that checks senders wants smtp_local_id set.
    char smtpDomain[SETTING_TEXT_SIZE];
    bool foreground;            // -f
    bool debug;                 // -d (nothing consults it)
};

extern ServerSettings Settings;
extern char WebRoot[SETTING_TEXT_SIZE];     // webroot, "C:\WEBFILES"
extern char TmpDir[SETTING_TEXT_SIZE];      // tmpdir, ends in a backslash once set
extern char ProgramDir[SETTING_TEXT_SIZE];  // argument 0 up to its last backslash

extern uint32_t LocalAddress;    // address of the bound listening socket, network byte order
extern uint32_t StartTime;       // SecondsNow at the end of start-up

// The 31 texts of "local.str": the file's bytes with each line end replaced by a NUL;
// LocalStrings[i] for i = 0..30, LocalStrings[31] just past the last one.
extern char LocalStringsBuffer[LOCAL_STRINGS_BYTES];
extern char* LocalStrings[LOCAL_STRINGS_COUNT + 1];

// The sockets start-up opens; -1 when not open.
extern int16_t ListenSocket;
extern int16_t CvpSocket;

// Back to the defaults (tests).
void ResetSettings();
