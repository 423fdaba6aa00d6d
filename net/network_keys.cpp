// ApplyNetworkKey: what each network key of the configuration file sets.
#include "net/ascii_text.h"
#include "net/network_config.h"
#include "platform/stack/stack.h"
#include "platform/stack/stack_start.h"

namespace {

// A leading decimal number: optional sign, the digits up to the first other character (none: 0),
// held at the 16-bit maximum; a minus sign negates it in 16 bits.
uint16_t LeadingNumber(const char* text) {
    bool negative = *text == '-';
    if (*text == '-' || *text == '+') ++text;
    uint16_t v = static_cast<uint16_t>(AsciiLeadingNumber(text, 0xFFFF));
    return negative ? static_cast<uint16_t>(-v) : v;
}

void CopyCut(char* to, int size, const char* from) {
    int i = 0;
    for (; i < size - 1 && from[i]; ++i) to[i] = from[i];
    to[i] = '\0';
}

bool Equal(const char* a, const char* b) {
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}

// The part of `text` before `stop` (or the end) into out; returns where the part ended.
const char* Field(const char* text, char stop, char* out, int size) {
    int i = 0;
    for (; *text && *text != stop; ++text)
        if (i < size - 1) out[i++] = *text;
    out[i] = '\0';
    return *text == stop ? text + 1 : text;
}

// "GATEWAY = gateway[,subnet[,mask]]"
void AddGatewayKey(const char* value) {
    char part[NET_CONFIG_FIELD];
    const char* rest = Field(value, ',', part, sizeof part);
    uint32_t gateway = StackDottedToAddress(part);
    rest = Field(rest, ',', part, sizeof part);
    uint32_t subnet = StackDottedToAddress(part);
    Field(rest, ',', part, sizeof part);
    uint32_t mask = StackDottedToAddress(part);
    StackAddGateway(gateway, subnet, mask);
}

// "ETHIP = hardware address,dotted address": ours when the hardware address is the interface's.
void EthernetAddressKey(const char* value) {
    uint8_t wanted[6];
    int count = 0;
    const char* p = value;
    while (*p && *p != ',' && count < 6) {
        if (*p == ':') {
            ++p;
            continue;
        }
        int high = AsciiHexDigit(p[0]);
        int low = high >= 0 ? AsciiHexDigit(p[1]) : -1;
        if (low < 0) return;
        wanted[count++] = static_cast<uint8_t>(high << 4 | low);
        p += 2;
    }
    while (*p == ':') ++p;
    if (count != 6 || *p != ',') return;
    uint8_t own[6];
    if (!StackHardwareAddress(own)) return;
    for (int i = 0; i < 6; ++i)
        if (own[i] != wanted[i]) return;
    StackSettings.ownAddress = StackDottedToAddress(p + 1);
}

}  // namespace

void ApplyNetworkKey(const char* name, const char* value) {
    char key[NET_CONFIG_FIELD];
    int i = 0;
    for (; i < NET_CONFIG_FIELD - 1 && name[i]; ++i)
        key[i] = AsciiUpper(name[i]);
    key[i] = '\0';
    NetworkSettings& n = StackSettings;
    if (Equal(key, "MY_IP") || Equal(key, "IP")) {
        if (value[0] == 'B' || value[0] == 'b')
            n.bootpWanted = true;
        else
            n.ownAddress = StackResolve(value);   // a name is looked up with the servers known so far
    } else if (Equal(key, "NETMASK")) {
        n.netmask = StackDottedToAddress(value);
    } else if (Equal(key, "GATEWAY")) {
        AddGatewayKey(value);
    } else if (Equal(key, "NAMESERVER")) {
        StackAddNameServer(StackDottedToAddress(value));
    } else if (Equal(key, "DOMAINSLIST")) {
        CopyCut(n.domainsList, sizeof n.domainsList, value);
    } else if (Equal(key, "HOSTNAME")) {
        CopyCut(n.hostName, sizeof n.hostName, value);
    } else if (Equal(key, "SOCKDELAY")) {
        n.sockDelay = LeadingNumber(value);
    } else if (Equal(key, "ETHIP")) {
        EthernetAddressKey(value);
    } else if (Equal(key, "MSS")) {
        n.mss = LeadingNumber(value);
        n.mssGiven = true;
    } else if (Equal(key, "BOOTP")) {
        n.bootpServer = StackDottedToAddress(value);
    } else if (Equal(key, "BOOTPTO")) {
        n.bootpTimeout = LeadingNumber(value);
    } else if (Equal(key, "DOMAINTO")) {
        n.domainTimeout = LeadingNumber(value);
    } else if (Equal(key, "INACTIVE")) {
        n.inactive = LeadingNumber(value);
    } else if (Equal(key, "MULTIHOMES")) {
        n.multihomes = LeadingNumber(value);
    } else if (Equal(key, "NOPPPCONFIG")) {
        if (value[0]) n.pppConfigAllowed = false;
    } else if (Equal(key, "PRINT")) {
        StackPrint(value);
        StackPrint("\n\r");
    }
}
