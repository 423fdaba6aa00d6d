// The three start-up files: "ozni.cfg" (server keys), "pwd" (access control), "local.str".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "net/ascii_text.h"
#include "net/socket.h"
#include "platform/dos/dos_file.h"
#include "server/core/settings.h"
#include "server/main/startup.h"
#include "server/core/text.h"
#include "server/http/access_control.h"

// The leading decimal digits of a value; anything else reads 0.
static uint32_t LeadingNumber(const char* text) { return AsciiLeadingNumber(text, UINT32_MAX); }

bool ParseKeyValue(const char* line, char* key, char* value) { return ParseKeyValueSized(line, key, value, CONFIG_VALUE_SIZE); }

bool ParseKeyValueSized(const char* line, char* key, char* value, int valueSize) {
    // 1. A line without '=' is not a setting.
    const char* eq = strchr(line, '=');
    if (eq == nullptr) return false;
    // 2. The key runs to the first space, '=' or line end; it is cut to fit its buffer.
    int k = 0;
    for (const char* p = line; *p != '\0' && *p != ' ' && *p != '=' && *p != '\n' && *p != '\r'; p++)
        if (k < CONFIG_KEY_SIZE - 1) key[k++] = *p;
    key[k] = '\0';
    // 3. The value starts after the first '=', leading spaces skipped, and runs to a space or
    //    line end, so a comment may follow it.
    const char* p = eq + 1;
    while (*p == ' ') p++;
    int v = 0;
    for (; *p != '\0' && *p != ' ' && *p != '\n' && *p != '\r'; p++)
        if (v < valueSize - 1) value[v++] = *p;
    value[v] = '\0';
    return true;
}

static void ApplyServerKey(const char* key, const char* value) {
    if (TextEqualNoCase(key, "webroot")) {
        CopyText(WebRoot, value, sizeof WebRoot);
    } else if (TextEqualNoCase(key, "http_port")) {
        Settings.httpPort = static_cast<uint16_t>(LeadingNumber(value));
    } else if (TextEqualNoCase(key, "tmpdir")) {
        // An empty value leaves the directory unset, so the program's own directory is used.
        CopyText(TmpDir, value, sizeof TmpDir - 1);   // room for the backslash
        size_t n = strlen(TmpDir);
        if (n > 0 && TmpDir[n - 1] != '\\') strcat(TmpDir, "\\");
    } else if (TextEqualNoCase(key, "upload_max")) {
        Settings.uploadMaxKib = LeadingNumber(value);
    } else if (TextEqualNoCase(key, "netmask")) {
        Settings.netmask = inet_addr(value);
    } else if (TextEqualNoCase(key, "maxTickSlice")) {
        Settings.maxTickSlice = static_cast<int16_t>(atoi(value));
    } else if (TextEqualNoCase(key, "minTickGap")) {
        Settings.minTickGap = static_cast<int16_t>(atoi(value));
    } else if (TextEqualNoCase(key, "rcc")) {
        if (TextEqualNoCase(value, "off")) Settings.rccOn = false;
    } else if (TextEqualNoCase(key, "ssi_vars")) {
        if (TextEqualNoCase(value, "off")) Settings.ssiOn = false;
    } else if (TextEqualNoCase(key, "site_style")) {
        Settings.siteStyle = TextEqualNoCase(value, "on");
    } else if (TextEqualNoCase(key, "cvp_udp_port")) {
        Settings.cvpUdpPort = static_cast<uint16_t>(LeadingNumber(value));
    } else if (TextEqualNoCase(key, "cvp_buf_len")) {
        int kib = atoi(value);
        if (kib >= 1 && kib <= 16) Settings.varStoreSize = static_cast<uint16_t>(kib * 1024);
    } else if (TextEqualNoCase(key, "access_log")) {
        CopyText(Settings.accessLog, value, sizeof Settings.accessLog);
    } else if (TextEqualNoCase(key, "persist")) {
        // A further line adds to the list, so that a long one fits beside the 59-character values.
        size_t n = strlen(Settings.persist);
        if (n > 0 && n < sizeof Settings.persist - 1) Settings.persist[n++] = ',';
        CopyText(Settings.persist + n, value, sizeof Settings.persist - n);
    } else if (TextEqualNoCase(key, "persist_file")) {
        CopyText(Settings.persistFile, value, sizeof Settings.persistFile);
#if OZNI_MAIL
    } else if (TextEqualNoCase(key, "smtp_host")) {
        CopyText(Settings.smtpHost, value, sizeof Settings.smtpHost);
    } else if (TextEqualNoCase(key, "smtp_port")) {
        Settings.smtpPort = static_cast<int16_t>(atoi(value));
    } else if (TextEqualNoCase(key, "smtp_local_id")) {
        const char* at = strchr(value, '@');
        if (at != nullptr) {
            size_t local = static_cast<size_t>(at - value);
            if (local >= sizeof Settings.smtpLocalPart) local = sizeof Settings.smtpLocalPart - 1;
            memcpy(Settings.smtpLocalPart, value, local);
            Settings.smtpLocalPart[local] = '\0';
            CopyText(Settings.smtpDomain, at + 1, sizeof Settings.smtpDomain);
        }
#endif
    }
    // Unknown keys are ignored: the network keys of the same file pass through untouched.
}

void ReadConfig() {
    int file = DosOpen("ozni.cfg", DOS_READ | DOS_TEXT);
    if (file < 0) return;   // no file: every default stands
    // 80-byte lines: the rest of a longer line is read and treated as a further line.
    char line[80];
    char key[CONFIG_KEY_SIZE];
    char value[CONFIG_VALUE_SIZE];
    while (DosGets(file, line, sizeof line))
        if (ParseKeyValue(line, key, value)) ApplyServerKey(key, value);
    DosClose(file);
}

bool ReadPasswordFile() {
    int file = DosOpen("pwd", DOS_READ | DOS_TEXT);
    if (file < 0) return false;
    // An access line holds a prefix, a name and a Base64 token or a password's hash (a SHA-512
    // crypt hash alone is 106 characters): its value has room beyond a setting's.
    char line[PWD_LINE_SIZE];
    char key[CONFIG_KEY_SIZE];
    char value[PWD_VALUE_SIZE];
    while (DosGets(file, line, sizeof line))
        if (ParseKeyValueSized(line, key, value, sizeof value) && TextEqualNoCase(key, "accesscontrol"))
            AddAccessEntry(value);   // a malformed line or a fifth entry is dropped silently
    DosClose(file);
    return true;
}

// The system's reason text for a failed read, as the C runtime would give it.
static const char* DosErrorText(int code) {
    switch (code) {
        case DOS_ERR_INVALID_HANDLE: return "Bad file number";
        case DOS_ERR_ACCESS_DENIED: return "Permission denied";
        default: return "Input/output error";
    }
}

int ReadLocalStrings() {
    // 1. The name is ProgramDir followed by "local.str", cut to its 64-byte buffer.
    char name[DOS_PATH_MAX];
    CopyText(name, ProgramDir, sizeof name);
    size_t used = strlen(name);
    CopyText(name + used, "local.str", sizeof name - used);
    int file = DosOpen(name, DOS_READ | DOS_TEXT);
    if (file < 0) {
        printf("Unable to open %s\n", name);
        return 1;
    }
    // 2. At most 1200 bytes.
    int count = 0;
    int32_t got = 0;
    while (got < LOCAL_STRINGS_BYTES) {
        int32_t n = DosRead(file, LocalStringsBuffer + got, static_cast<uint16_t>(LOCAL_STRINGS_BYTES - got));
        if (n <= 0) {
            if (n < 0) got = -1;
            break;
        }
        got += n;
    }
    if (got < 0) {
        fprintf(stderr, "ReadLocalStrings:: %s\n", DosErrorText(DosLastError()));
    } else {
        // 3. Each LF becomes a NUL and starts the next text; a last line without an LF does not
        //    count.
        LocalStrings[0] = LocalStringsBuffer;
        for (int32_t i = 0; i < got && count < LOCAL_STRINGS_COUNT; i++) {
            if (LocalStringsBuffer[i] != '\n') continue;
            LocalStringsBuffer[i] = '\0';
            count++;
            LocalStrings[count] = LocalStringsBuffer + i + 1;
        }
    }
    // 4. Exactly 31 texts are needed.
    DosClose(file);
    if (count != LOCAL_STRINGS_COUNT)
        printf("Error: only %d of %d strings read from %s\n", count, LOCAL_STRINGS_COUNT, name);
    return count - LOCAL_STRINGS_COUNT;
}
