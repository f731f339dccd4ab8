/*
 * state.cc - the service's process-wide state (its rules are in kivsvc.h:
 * the start-up record, sealed before the first thread, and the atomic
 * runtime record), and the small text conversions that settings, calls and
 * requests share.
 */
#include "service/kivsvc.h"

#include "platform/wintime.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

GatewayState state;
/* set by the service thread before it starts any other; read by the
 * writers' check only */
std::atomic<bool> sealed{false};

} // namespace

GatewayRuntime gatewayRuntime;

const GatewayState &Gateway()
{
    return state;
}

// Once sealed, the state is read by other threads without a lock, so a late call here ends the
// process instead of letting a write race with them.
GatewayState *WritableGateway()
{
    if (sealed.load()) {
        fprintf(stderr, "kivsvc: the gateway's state written after start-up\n");
        abort();
    }
    return &state;
}

void SealGateway()
{
    sealed = true;
}

// Clears the record directly, since WritableGateway would abort when start-up fails after sealing,
// and unseals it for the next attempt. In the undoing it follows kiv_soap_deinit, which still
// needs gatewaySoapConfig.
void ResetGateway()
{
    memset(&state, 0, sizeof state);
    sealed = false;
}

int IsPrivateAddress(uint32_t address)
{
    const uint8_t *b = (const uint8_t *)&address; /* network order */
    uint32_t a = ((uint32_t)b[0] << 24) | ((uint32_t)b[1] << 16) | ((uint32_t)b[2] << 8) | b[3];
    if (a == 0)
        return 1;
    struct {
        uint32_t low, high;
    } const ranges[] = {
        {0x0A000001u, 0x0AFFFFFEu}, /* 10.0.0.1 - 10.255.255.254 */
        {0xAC100001u, 0xAC1FFFFEu}, /* 172.16.0.1 - 172.31.255.254 */
        {0xC0A80001u, 0xC0A8FFFEu}, /* 192.168.0.1 - 192.168.255.254 */
        {0xA9FE0001u, 0xA9FEFFFEu}, /* 169.254.0.1 - 169.254.255.254 */
    };
    for (const auto &r : ranges)
        if (a >= r.low && a <= r.high)
            return 1;
    return 0;
}

int HexDigitValue(const char *p)
{
    char c = *p;
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Reads two characters, so callers check the text's length first.
static int HexPair(const char *p)
{
    int high = HexDigitValue(p), low = HexDigitValue(p + 1);
    if (high < 0 || low < 0)
        return -1;
    return high * 16 + low;
}

int ParseMacText(const char *text, uint8_t mac[6])
{
    if (!text || strlen(text) != 17)
        return -1;
    uint8_t bytes[6];
    for (int k = 0; k < 6; k++) {
        int v = HexPair(text + 3 * k);
        if (v < 0)
            return -1;
        // The separator may be any character but a hex digit: 02-00 and 02:00 both pass.
        if (k < 5 && HexDigitValue(text + 3 * k + 2) >= 0)
            return -1;
        bytes[k] = (uint8_t)v;
    }
    // Copied only after all six bytes parse, so a failure leaves the caller's mac untouched.
    memcpy(mac, bytes, 6);
    return 0;
}

int ParseMacDigits(const char *text, uint8_t mac[6])
{
    if (!text || strlen(text) != 12)
        return -1;
    uint8_t bytes[6];
    for (int k = 0; k < 6; k++) {
        int v = HexPair(text + 2 * k);
        if (v < 0)
            return -1;
        bytes[k] = (uint8_t)v;
    }
    memcpy(mac, bytes, 6);
    return 0;
}

int GuidAccepted(const char *guid)
{
    const char *own = Gateway().moduleGuid;
    size_t n = strlen(own);
    // With an empty own GUID, strncmp over zero characters would match every caller, so that case
    // is refused.
    if (!guid || n == 0)
        return 0;
    return strncmp(guid, own, n) == 0;
}

uint32_t MegabytesOf(uint32_t hi, uint32_t lo)
{
    // The high word counts units of 4 GB, 4096 MB each.
    uint32_t mb = hi * 4096u + (lo >> 20);
    // Rounds to the nearest megabyte by the leftover kilobytes: lo = 0x180000 is 1 MB and 512 KB,
    // giving 2.
    if (((lo >> 10) & 1023u) >= 512u)
        mb++;
    return mb;
}

void DottedAddress(uint32_t network, char *out, size_t size)
{
    const uint8_t *b = (const uint8_t *)&network;
    snprintf(out, size, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

bool SameClient(bool byIp, const uint8_t *macKey, uint32_t ip, const ovdrv_session_entry &s)
{
    /* the 8-byte MAC key of the tables: six bytes and two zero bytes */
    return byIp ? ip == s.ip : memcmp(macKey, s.mac, 8) == 0;
}

// Returns how many bytes, at most max, can be kept without splitting a character.
size_t Utf8Prefix(const char *text, size_t max)
{
    size_t n = strlen(text);
    if (n <= max)
        return n;
    size_t keep = max;
    // text[keep] is the first byte dropped; while it is a continuation byte, the cut moves back.
    // For bytes 61 C3 A9 and max 2, A9 moves it to 1.
    while (keep > 0 && ((unsigned char)text[keep] & 0xC0) == 0x80)
        keep--;
    return keep;
}
