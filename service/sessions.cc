/*
 * sessions.cc - the session and user requests of the configuration server:
 * open a session, report the users, count them, act on listed clients.
 *
 * The callbacks run on the library's serving threads, several at once; they
 * keep no state and work directly on the driver's tables through the
 * control codes.  Actions change only the driver: the registry's WhiteMacs
 * and BlackMacs keep what the last configuration wrote.
 */
#include "service/kivsvc.h"

#include "common/configdbs.h"
#include "common/driverctl.h"
#include "common/logger.h"
#include "common/text.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

/* A host-order address as the driver's records hold it (network order). */
uint32_t NetworkOrder(uint32_t host)
{
    // The bytes are laid down most significant first and copied as they are, so the result is
    // right on a host of either byte order: 0xC0A80001 gives C0 A8 00 01 in memory.
    uint8_t b[4] = {(uint8_t)(host >> 24), (uint8_t)(host >> 16), (uint8_t)(host >> 8),
                    (uint8_t)host};
    uint32_t n;
    memcpy(&n, b, 4);
    return n;
}

// Fetches a whole driver table. On success the caller owns the buffer and releases it with free;
// on failure *buffer keeps its old value, so callers start from a null pointer.
int ReadTable(uint32_t id, uint8_t **buffer, uint32_t *length)
{
    void *p = nullptr;
    if (GetKernelTable(id, &p, length) != 0)
        return -1;
    *buffer = (uint8_t *)p;
    return 0;
}

} // namespace

// Returns 0 when the driver opened the session, 1 when an argument or the driver refused it, 2
// when the GUID is not accepted. The text arguments are checked before anything reaches the
// driver, so a refused call leaves its tables alone.
int OnNewSessionVer14(const char *guid, const char *macAddr, const char *ipAddr,
                      const char *userName, int timeOut, int bwUp, int bwDown, int upAlloc,
                      int downAlloc, int upUsed, int downUsed, int flags)
{
    if (!GuidAccepted(guid))
        return 2;

    ovdrv_session_params p;
    // The zeroes also terminate user_name: the copy below moves at most sizeof - 1 bytes and adds
    // no terminator itself.
    memset(&p, 0, sizeof p);
    uint32_t address = ParseIpAddress(ipAddr);
    if (address == 0) {
        LogPrintf(LOG_SERVICE, "New session refused: the client address is not an address");
        return 1;
    }
    if (ParseMacText(macAddr, p.mac) != 0) {
        LogPrintf(LOG_SERVICE, "New session refused: the client MAC is not a MAC address");
        return 1;
    }
    p.ip = NetworkOrder(address);
    p.down_rate = (uint32_t)bwDown;
    p.up_rate = (uint32_t)bwUp;
    p.duration = (uint32_t)timeOut;
    p.up_limit = (uint32_t)upAlloc;
    p.down_limit = (uint32_t)downAlloc;
    p.up_used = (uint32_t)upUsed;
    p.down_used = (uint32_t)downUsed;
    p.flags = (uint32_t)flags;
    // Without a valid web proxy the filter flag is dropped and the session still opens, just
    // without filtering.
    if (!kiv_is_web_proxy_valid())
        p.flags &= ~OVDRV_SESSION_WEB_FILTER;
    if (userName) {
        size_t n = strlen(userName);
        size_t room = sizeof p.user_name - 1;
        /* a cut never splits a UTF-8 character: the server's XML reader
         * would refuse the broken byte in every later report */
        size_t keep = Utf8Prefix(userName, room);
        memcpy(p.user_name, userName, keep);
        if (n > room)
            LogPrintf(LOG_SERVICE, "New session: user name of %zu characters cut to %zu: %s", n,
                      room, p.user_name);
        /* the name is one item of the hello's and the users report's
         * ';'-joined lists and of the tray's texts: its separators and
         * control characters become '_' (the session still opens) */
        if (ReplaceListBreakers(p.user_name) > 0)
            LogPrintf(LOG_SERVICE,
                      "New session: list separators and control characters of "
                      "the user name replaced: %s",
                      p.user_name);
    }

    if (DriverIoctl(OVDRV_CTL_START_SESSION, &p, sizeof p, nullptr, nullptr) != 0) {
        LogPrintf(LOG_SERVICE, "New session refused by the driver for %s", ipAddr);
        return 1;
    }
    return 0;
}

/* ---- users report ------------------------------------------------------ */

namespace
{

// The order is shared with the out array of OnGetUsersVer14, which is indexed by these values. A
// new item needs its place in both, and a text in BuildItems.
enum UserList {
    L_MAC,
    L_IP,
    L_TIME,
    L_NAME,
    L_BW_UP,
    L_BW_DOWN,
    L_UP_ALLOC,
    L_DOWN_ALLOC,
    L_UP_USED,
    L_DOWN_USED,
    L_FLAGS,
    L_COUNT
};

/* Each item of one session, with its ';'. */
struct UserItems {
    // The 64 is repeated as the size in the snprintf calls that fill these texts; change them
    // together.
    char text[L_COUNT][64];
};

// The driver's rate is 128 times the reported number, the same factor SetRates applies the other
// way: 128000 prints as "1000;". Zero means no limit, while a rate of 1 to 127 prints as "0;".
void RateItem(char *out, uint32_t rate)
{
    if (rate == 0)
        strcpy(out, "Unlimited;");
    else
        snprintf(out, 64, "%" PRIu32 ";", rate / 128);
}

// Limits are reported in the driver's own unit, without the factor that rates have; zero again
// means no limit.
void LimitItem(char *out, uint32_t limit)
{
    if (limit == 0)
        strcpy(out, "Unlimited;");
    else
        snprintf(out, 64, "%" PRIu32 ";", limit);
}

void TimeItem(char *out, uint32_t now, uint32_t start)
{
    // The kernel time counts tenths of a second. The unsigned subtraction stays right when the
    // counter has wrapped once between start and now.
    uint32_t s = (now - start) / 10;
    uint32_t d = s / 86400;
    char day[16] = "";
    if (d > 0)
        snprintf(day, sizeof day, "%ud", d);
    // Example: 937840 ticks are 93784 seconds, which is 1 day and a rest of 7384, printed as "1d
    // 2:3:4;". Under one day the day part is empty and the text starts with the blank. The fields
    // are not padded with zeroes.
    uint32_t rest = s - d * 86400;
    snprintf(out, 64, "%s %u:%u:%u;", day, rest / 3600, rest % 3600 / 60, rest % 60);
}

// Fills every item of one session, each ending in ';'. The session entry gives the first four;
// rates and accounting come from the other two tables, searched by IP or by MAC as byIp says.
void BuildItems(const ovdrv_session_entry &s, uint32_t now, bool byIp, const uint8_t *bw,
                uint32_t bwLength, const uint8_t *acc, uint32_t accLength, UserItems *items)
{
    char mac[18];
    FormatMac(s.mac, mac);
    snprintf(items->text[L_MAC], 64, "%s;", mac);
    char ip[16];
    DottedAddress(s.ip, ip, sizeof ip);
    snprintf(items->text[L_IP], 64, "%s;", ip);
    TimeItem(items->text[L_TIME], now, s.start);
    /* the driver's name is not terminated when it fills the field */
    snprintf(items->text[L_NAME], 64, "%.*s;", (int)strnlen(s.user_name, sizeof s.user_name),
             s.user_name);

    // These texts stay when the table has no entry for the client. An item must never be left out,
    // or the lists would no longer line up.
    strcpy(items->text[L_BW_UP], "Unknown;");
    strcpy(items->text[L_BW_DOWN], "Unknown;");
    ovdrv_bandwidth_entry b;
    if (FindClientEntry(bw, bwLength, byIp, s, &b)) {
        RateItem(items->text[L_BW_UP], b.up_rate);
        RateItem(items->text[L_BW_DOWN], b.down_rate);
    }

    strcpy(items->text[L_UP_ALLOC], "Unknown;");
    strcpy(items->text[L_DOWN_ALLOC], "Uknown;");
    strcpy(items->text[L_UP_USED], "Unknown;");
    strcpy(items->text[L_DOWN_USED], "Unknown;");
    strcpy(items->text[L_FLAGS], "Uknown;");
    ovdrv_accounting_entry a;
    // The tables are read one after another, so a session can be listed while its accounting entry
    // is missing.
    if (FindClientEntry(acc, accLength, byIp, s, &a)) {
        LimitItem(items->text[L_UP_ALLOC], a.up_limit);
        LimitItem(items->text[L_DOWN_ALLOC], a.down_limit);
        snprintf(items->text[L_UP_USED], 64, "%" PRIu32 ";",
                 MegabytesOf(a.up_total_hi, a.up_total_lo));
        snprintf(items->text[L_DOWN_USED], 64, "%" PRIu32 ";",
                 MegabytesOf(a.down_total_hi, a.down_total_lo));
        snprintf(items->text[L_FLAGS], 64, "%" PRIu32 ";", a.flags);
    }
}

} // namespace

int OnGetUsersVer14(const char *guid, const char *macAddr, const char *ipAddr, char **macAddrOut,
                    char **ipAddrOut, char **totalTime, char **userName, char **bwUp, char **bwDown,
                    char **upAlloc, char **downAlloc, char **upUsed, char **downUsed, char **flags)
{
    (void)macAddr; /* every session is reported */
    (void)ipAddr;
    char **out[L_COUNT] = {macAddrOut, ipAddrOut, totalTime, userName, bwUp, bwDown,
                           upAlloc,    downAlloc, upUsed,    downUsed, flags};
    uint32_t now = GetKernelTime();
    if (!GuidAccepted(guid))
        return 2;

    // -1 stands for a missing value. Without the flags it is unknown which key the driver's tables
    // use, so the report fails instead of guessing.
    int mode = -1;
    if (!GlobalConfigDbs || !GlobalConfigDbs->ReadOption("", "Flags", -1, &mode) || mode == -1)
        return 1;
    bool byIp = (mode & OVDRV_FLAG_BY_IP) != 0;

    // All three start as null so that the release label can free them whichever read failed; free
    // ignores a null pointer.
    uint8_t *sessions = nullptr, *bw = nullptr, *acc = nullptr;
    uint32_t sessionsLength = 0, bwLength = 0, accLength = 0;
    // Every early jump to release reports this failure; only the end of the block changes it to 0.
    int result = 1;
    if (ReadTable(OVDRV_TAB_SESSIONS, &sessions, &sessionsLength) != 0 ||
        ReadTable(OVDRV_TAB_BANDWIDTH, &bw, &bwLength) != 0 ||
        ReadTable(OVDRV_TAB_ACCOUNTING, &acc, &accLength) != 0)
        goto release;

    {
        // The lists come from the library's allocator and are handed to the caller, so the release
        // label frees only the driver's tables. The enclosing block keeps its initialized
        // variables out of scope at the label, as C++ forbids a goto past them.
        kiv_soap_free_mem();
        char *list[L_COUNT];
        for (int k = 0; k < L_COUNT; k++) {
            list[k] = (char *)kiv_soap_alloc_mem(KIV_LIST_SIZE);
            if (!list[k])
                goto release;
            // With no sessions the caller still gets valid, empty strings.
            list[k][0] = 0;
            *out[k] = list[k];
        }

        /* The lists go in step: a session is reported only when every one
         * of its items fits, so that the lists never disagree. */
        size_t used[L_COUNT] = {0};
        // Only whole entries are counted; a remainder at the end of the table is not read.
        uint32_t count = sessionsLength / sizeof(ovdrv_session_entry), reported = 0;
        for (uint32_t i = 0; i < count; i++) {
            ovdrv_session_entry s;
            // Copied out because the table is a plain byte buffer; the entry is then used as a
            // properly typed object.
            memcpy(&s, sessions + i * sizeof s, sizeof s);
            UserItems items;
            BuildItems(s, now, byIp, bw, bwLength, acc, accLength, &items);
            bool fits = true;
            // The strict comparison keeps one byte for the terminator. All the lists are tested
            // before the first one is written.
            for (int k = 0; k < L_COUNT; k++)
                fits = fits && used[k] + strlen(items.text[k]) < KIV_LIST_SIZE;
            // Stops at the first session that does not fit, even if a shorter one would follow, so
            // the report is always the leading part of the table.
            if (!fits)
                break;
            for (int k = 0; k < L_COUNT; k++) {
                size_t n = strlen(items.text[k]);
                // n + 1 takes the terminator along; the next item overwrites it, so each list is a
                // complete string after every step.
                memcpy(list[k] + used[k], items.text[k], n + 1);
                used[k] += n;
            }
            reported++;
        }
        if (reported < count)
            LogPrintf(LOG_SERVICE, "Users report holds %u of %u sessions: the lists are full",
                      reported, count);
        // A shortened report is still a success; only the log tells of the sessions left out.
        result = 0;
    }

release:
    free(sessions);
    free(bw);
    free(acc);
    return result;
}

// Returns 0 with the count, 2 for a GUID that is not accepted, 1 when the table cannot be read; in
// both failures the count is 0.
int OnGetNumUsers(const char *guid, int *numUsers)
{
    *numUsers = 0;
    if (!GuidAccepted(guid))
        return 2;
    uint8_t *sessions = nullptr;
    uint32_t length = 0;
    if (ReadTable(OVDRV_TAB_SESSIONS, &sessions, &length) != 0)
        return 1;
    // The entries themselves are not looked at, the count comes from the table's length alone.
    free(sessions);
    *numUsers = (int)((length + sizeof(ovdrv_session_entry) - 1) / sizeof(ovdrv_session_entry));
    return 0;
}

/* ---- actions ----------------------------------------------------------- */

namespace
{

/* One item of a ';'-joined list: the text from *p up to the next ';'.
 * False when no ';' is ahead (the text after the last ';' is never used). */
bool NextItem(const char **p, const char **item, size_t *length)
{
    // A null list acts like one with no items.
    if (!*p)
        return false;
    const char *end = strchr(*p, ';');
    if (!end)
        return false;
    *item = *p;
    *length = (size_t)(end - *p);
    *p = end + 1;
    // The cursor now stands behind the ';', so "a;;b;" gives "a", an empty item, then "b".
    return true;
}

/* The decimal number of the first 15 characters at most of an item; an
 * empty or non-numeric item is 0.  False for a negative number. */
bool ItemNumber(const char *item, size_t length, uint64_t *value)
{
    char text[16];
    // Fifteen digits always fit a long long, so strtoll cannot overflow here, and the copy leaves
    // room for the terminator.
    size_t n = length < 15 ? length : 15;
    memcpy(text, item, n);
    text[n] = 0;
    long long v = strtoll(text, nullptr, 10);
    if (v < 0)
        return false;
    *value = (uint64_t)v;
    return true;
}

struct ActionItem {
    uint8_t mac[8]; /* the table key: six bytes and two zero bytes */
    uint32_t ip;    /* network order; all ones when the text is no address */
    // Held in 64 bits so that ParseActionItem can check the range before SetRates and SetLimits
    // narrow the values to the driver's 32.
    uint64_t bwUp, bwDown, upAlloc, downAlloc;
};

// On success the caller frees the entries; on failure there is nothing to free.
int ReadMacList(uint32_t table, ovdrv_mac_entry **entries, uint32_t *count)
{
    uint8_t *buffer = nullptr;
    uint32_t length = 0;
    if (ReadTable(table, &buffer, &length) != 0)
        return -1;
    *entries = (ovdrv_mac_entry *)buffer; /* 8-byte entries, aligned by malloc */
    *count = length / sizeof(ovdrv_mac_entry);
    return 0;
}

bool ListHolds(const ovdrv_mac_entry *entries, uint32_t count, const uint8_t *mac)
{
    for (uint32_t i = 0; i < count; i++)
        if (memcmp(entries[i].mac, mac, 6) == 0)
            return true;
    return false;
}

/* Puts mac on one list (white or black) and takes it off the other.
 * 0 done (or already listed), 1 the item is refused or the driver refused the
 * record, -1 the list of the MAC could not be read. */
int ListMac(const uint8_t *mac, bool white)
{
    // One body serves both directions: everything that differs between white and black is chosen
    // here and below, so a change to one choice must be made in its counterpart.
    const uint32_t addTable = white ? OVDRV_TAB_WHITE_MACS : OVDRV_TAB_BLACK_MACS;
    const uint32_t otherTable = white ? OVDRV_TAB_BLACK_MACS : OVDRV_TAB_WHITE_MACS;
    const uint32_t addSection = white ? OVDRV_CFG_WHITE_MACS : OVDRV_CFG_BLACK_MACS;
    const uint32_t otherSection = white ? OVDRV_CFG_BLACK_MACS : OVDRV_CFG_WHITE_MACS;
    const uint32_t addRoom = white ? OVDRV_CFG_MAX_WHITE_MACS : OVDRV_CFG_MAX_BLACK_MACS;
    const uint32_t otherRoom = white ? OVDRV_CFG_MAX_BLACK_MACS : OVDRV_CFG_MAX_WHITE_MACS;

    ovdrv_mac_entry *list = nullptr;
    uint32_t count = 0;
    if (ReadMacList(addTable, &list, &count) != 0)
        return -1;
    // A MAC that is already listed costs no configuration call.
    if (ListHolds(list, count, mac)) {
        free(list);
        return 0;
    }
    char text[18];
    FormatMac(mac, text);
    // This bound also protects the copy below, which writes count + 1 MACs into the record's fixed
    // array.
    if (count >= addRoom) {
        free(list);
        LogPrintf(LOG_SERVICE, "Action refused: the %s list is full, %s is not added",
                  white ? "white" : "black", text);
        return 1;
    }

    // Zeroed, so that sections and counts not set below are empty.
    ovdrv_config_record *record = (ovdrv_config_record *)calloc(1, sizeof *record);
    if (!record) {
        free(list);
        return 1;
    }
    record->sections = addSection;
    uint8_t(*addMacs)[6] = white ? record->white_macs : record->black_macs;
    uint8_t(*otherMacs)[6] = white ? record->black_macs : record->white_macs;
    uint32_t *addCount = white ? &record->white_mac_count : &record->black_mac_count;
    uint32_t *otherCount = white ? &record->black_mac_count : &record->white_mac_count;
    // The section carries the whole list, the present entries first and the new MAC last, not just
    // the addition.
    for (uint32_t i = 0; i < count; i++)
        memcpy(addMacs[i], list[i].mac, 6);
    memcpy(addMacs[count], mac, 6);
    *addCount = count + 1;
    free(list);

    // A failed read here does not stop the action: the other section stays out of the record and
    // the MAC is still added.
    if (ReadMacList(otherTable, &list, &count) == 0) {
        uint32_t kept = 0;
        bool removed = false;
        for (uint32_t i = 0; i < count; i++) {
            if (memcmp(list[i].mac, mac, 6) == 0)
                removed = true;
            else if (kept < otherRoom)
                memcpy(otherMacs[kept++], list[i].mac, 6);
        }
        *otherCount = kept;
        // The other list is sent only when the MAC was on it. Without the section bit the copied
        // entries do not count. Example: A, B, C with B moved sends A, C and a count of 2.
        if (removed)
            record->sections |= otherSection;
        free(list);
    }

    ovdrv_ctl_request request = {OVDRV_CONFIG_APPLY, 0};
    uint32_t length = sizeof *record;
    int r = DriverIoctl(OVDRV_CTL_CONFIG, &request, sizeof request, record, &length);
    free(record);
    if (r != 0) {
        LogPrintf(LOG_SERVICE, "Action: the driver refused the %s list with %s",
                  white ? "white" : "black", text);
        return 1;
    }
    return 0;
}

// Changes an existing entry: the driver's current one is read by its key first, so the fields
// other than the two rates go back as they were. A client without an entry is skipped.
void SetRates(const ActionItem &item, bool clear)
{
    ovdrv_bandwidth_entry e;
    memset(&e, 0, sizeof e);
    memcpy(e.mac, item.mac, 6);
    e.ip = item.ip;
    uint32_t length = sizeof e;
    if (GetKernelTableEntry(OVDRV_TAB_BANDWIDTH, &e, &length) != 0)
        return;
    // Cannot overflow: ParseActionItem admits at most 33554431, and 33554431 * 128 is 4294967168,
    // just under 2^32. An empty item is 0 and thus lifts the limit, as clear does.
    e.up_rate = clear ? 0 : (uint32_t)(item.bwUp * 128);
    e.down_rate = clear ? 0 : (uint32_t)(item.bwDown * 128);
    DriverIoctl(OVDRV_CTL_SET_BW, &e, sizeof e, nullptr, nullptr);
}

// Works like SetRates on the accounting entry, keeping the used totals, but the limits are stored
// without a factor.
void SetLimits(const ActionItem &item, bool clear)
{
    ovdrv_accounting_entry e;
    memset(&e, 0, sizeof e);
    memcpy(e.mac, item.mac, 6);
    e.ip = item.ip;
    uint32_t length = sizeof e;
    if (GetKernelTableEntry(OVDRV_TAB_ACCOUNTING, &e, &length) != 0)
        return;
    e.up_limit = clear ? 0 : (uint32_t)item.upAlloc;
    e.down_limit = clear ? 0 : (uint32_t)item.downAlloc;
    DriverIoctl(OVDRV_CTL_SET_ACC, &e, sizeof e, nullptr, nullptr);
}

/* Reads one item set; false (with the reason logged) for an item that
 * cannot be acted on. */
bool ParseActionItem(const char *const text[6], const size_t length[6], ActionItem *item)
{
    // Also clears the two bytes behind the six of the MAC, which the table key needs as zero.
    memset(item, 0, sizeof *item);
    char mac[18];
    // Six pairs of digits and five separators make 17 characters. The test comes before the copy,
    // which fills the 18-byte buffer exactly with its terminator.
    if (length[0] != 17) {
        LogPrintf(LOG_SERVICE, "Action: an item of %zu characters is no MAC address", length[0]);
        return false;
    }
    memcpy(mac, text[0], 17);
    mac[17] = 0;
    if (ParseMacText(mac, item->mac) != 0) {
        LogPrintf(LOG_SERVICE, "Action: an item is no MAC address");
        return false;
    }
    char ip[16];
    uint32_t address = 0;
    // The longest dotted address has 15 characters; a longer text is not copied and counts as no
    // address.
    if (length[1] < sizeof ip) {
        memcpy(ip, text[1], length[1]);
        ip[length[1]] = 0;
        address = ParseIpAddress(ip);
    }
    // A bad address does not refuse the item, since the MAC alone may be enough to act on.
    item->ip = address ? NetworkOrder(address) : 0xFFFFFFFFu;
    if (!ItemNumber(text[2], length[2], &item->bwUp) ||
        !ItemNumber(text[3], length[3], &item->bwDown) ||
        !ItemNumber(text[4], length[4], &item->upAlloc) ||
        !ItemNumber(text[5], length[5], &item->downAlloc) || item->bwUp > 0xFFFFFFFFu / 128 ||
        item->bwDown > 0xFFFFFFFFu / 128 || item->upAlloc > 0xFFFFFFFFu ||
        item->downAlloc > 0xFFFFFFFFu) {
        LogPrintf(LOG_SERVICE, "Action: a rate or limit of %s is out of range", mac);
        return false;
    }
    return true;
}

} // namespace

// Returns 2 for a GUID that is not accepted, 1 when an item was refused or a MAC list failed,
// otherwise 0. Items are applied one by one and nothing is undone when a later one fails.
int OnActionVer14(const char *guid, int opcode, const char *macAddr, const char *ipAddr,
                  const char *bwUp, const char *bwDown, const char *upAlloc, const char *downAlloc)
{
    if (!GuidAccepted(guid))
        return 2;
    if (opcode < 1 || opcode > 7)
        return 0; /* an unknown action does nothing */

    // One cursor per list; NextItem moves them in step, so the same position in all six describes
    // one client.
    const char *p[6] = {macAddr, ipAddr, bwUp, bwDown, upAlloc, downAlloc};
    int r = 0;
    for (;;) {
        const char *text[6];
        size_t length[6];
        bool complete = true;
        for (int k = 0; k < 6 && complete; k++)
            complete = NextItem(&p[k], &text[k], &length[k]);
        // The shortest list decides: with "A;B;" as MACs and one item in another list, only A is
        // acted on. All six lists are needed, even for actions that use just the MAC.
        if (!complete)
            break;

        ActionItem item;
        if (!ParseActionItem(text, length, &item)) {
            r = 1;
            // The cursors have already moved on, so a bad item is skipped and the following ones
            // are still handled.
            continue;
        }
        switch (opcode) {
        case 1: {
            ovdrv_session_entry e;
            memset(&e, 0, sizeof e);
            memcpy(e.mac, item.mac, 6);
            e.ip = item.ip;
            DriverIoctl(OVDRV_CTL_STOP_SESSION, &e, sizeof e, nullptr, nullptr);
            break;
        }
        case 2:
        case 3:
            // Opcode 2 clears the rates, 3 sets them from the item.
            SetRates(item, opcode == 2);
            break;
        case 4:
        case 5: {
            // Opcode 5 puts the MAC on the white list, 4 on the black one.
            int listed = ListMac(item.mac, opcode == 5);
            // An unreadable list ends the whole request at once; a refused item only marks the
            // result, and the loop goes on.
            if (listed < 0)
                return 1;
            if (listed > 0)
                r = 1;
            break;
        }
        case 6:
        case 7:
            // Opcode 6 clears the limits, 7 sets them.
            SetLimits(item, opcode == 6);
            break;
        }
    }
    return r;
}
