/*
 * config.cc - the configuration the server pushes (KivConfigVer14): stored
 * in the registry so that the next start-up loads the same settings, loaded
 * into the driver, and handed to the library (redirection site, web
 * filtering proxy) and to the hello thread (interval).
 *
 * Runs on the library's serving threads.  What the registry gets is bounded
 * by what start-up reads back: a value start-up would refuse is never
 * written (empty items and items that do not fit are left out, and
 * logged).  A request with a value that may not be stored at all (a
 * control character, a redirection site or proxy address beyond the
 * library's bounds) is refused with result 1 before anything changes.
 */
#include "common/configdbs.h"
#include "common/driverctl.h"
#include "common/logger.h"
#include "common/text.h"
#include "platform/sync/sync.h"
#include "service/kivsvc.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>

namespace
{

/* Room of start-up's readers, terminators included. */
#define READ_MULTI 512
#define READ_NETWORK 128

/* The request's values that would be stored or handed on, each with what
 * it may not hold: the first one refused, logged, or null when every one
 * is taken.  Nothing is changed for a refused request.  A control
 * character would end a line of the registry's lists, of the redirect
 * answer's head or of a file; the network name (shown by the tray, one
 * item of its texts) holds no ';' either; the redirection site and the
 * proxy address have the library's bounds, which start-up reads back. */
const char *RefusedValue(const char *networkName, const char *whiteMacs, const char *blackMacs,
                         const char *sites, const char *userCmd, const char *userCmdIp,
                         const char *eupSite, const char *altGatewayProxy)
{
    struct {
        const char *field, *value;
    } const texts[] = {
        {"networkName", networkName}, {"whiteMacs", whiteMacs},
        {"blackMacs", blackMacs},     {"sites", sites},
        {"userCmd", userCmd},         {"userCmdIp", userCmdIp},
        {"eupSite", eupSite},         {"altGatewayProxy", altGatewayProxy},
    };
    for (const auto &t : texts) {
        if (TextHasControl(t.value)) {
            LogPrintf(LOG_SERVICE, "Configuration refused: %s holds a control character", t.field);
            return t.field;
        }
    }
    if (networkName && strchr(networkName, ';')) {
        LogPrintf(LOG_SERVICE, "Configuration refused: networkName holds the list separator ';'");
        return "networkName";
    }
    if (eupSite && strlen(eupSite) > KIV_REDIRECTION_SITE_MAX) {
        LogPrintf(LOG_SERVICE,
                  "Configuration refused: eupSite (the redirection site) is longer than %d "
                  "characters",
                  KIV_REDIRECTION_SITE_MAX);
        return "eupSite";
    }
    if (altGatewayProxy && strlen(altGatewayProxy) > KIV_WEB_PROXY_ADDRESS_MAX) {
        LogPrintf(LOG_SERVICE,
                  "Configuration refused: altGatewayProxy (the web filtering proxy) is longer "
                  "than %d characters",
                  KIV_WEB_PROXY_ADDRESS_MAX);
        return "altGatewayProxy";
    }
    return nullptr;
}

/* A multi-string value being built: each item terminated, the list ended
 * by one more terminator, all within what start-up reads. */
struct MultiValue {
    char data[READ_MULTI];
    int used = 0; /* bytes of the items with their terminators */
    int dropped = 0;

    /* An empty item is left out: start-up would take it for the end. */
    void Add(const char *item, size_t n)
    {
        if (n == 0)
            return;
        if (used + (int)n + 2 > READ_MULTI) {
            dropped++;
            return;
        }
        memcpy(data + used, item, n);
        data[used + n] = '\0';
        used += (int)n + 1;
    }
    void Write(const char *name)
    {
        if (dropped)
            LogPrintf(LOG_SERVICE, "%s: %d items do not fit the setting and are not stored", name,
                      dropped);
        data[used] = '\0';
        ConfigDbsReg *reg = dynamic_cast<ConfigDbsReg *>(GlobalConfigDbs);
        if (reg)
            reg->WriteMultiOption("", name, data, used);
    }
};

/* Calls f(item, length) for each ';'-separated item; the text after the
 * last ';' is the last item.  An absent or empty list has none. */
template <typename F> void ForEachItem(const char *list, F f)
{
    if (!list || !*list)
        return;
    for (const char *p = list;;) {
        const char *semi = strchr(p, ';');
        size_t n = semi ? (size_t)(semi - p) : strlen(p);
        f(p, n);
        if (!semi)
            break;
        p = semi + 1;
    }
}

void MacList(const char *list, const char *name, uint8_t (*macs)[6], uint32_t room, uint32_t *count)
{
    MultiValue value;
    int overRoom = 0;
    ForEachItem(list, [&](const char *item, size_t n) {
        if (n == 0)
            return;
        char digits[13];
        size_t k = n < 12 ? n : 12;
        memcpy(digits, item, k);
        digits[k] = '\0';
        value.Add(digits, k);
        uint8_t mac[6];
        if (ParseMacDigits(digits, mac) != 0)
            return;
        if (*count >= room) {
            overRoom++;
            return;
        }
        memcpy(macs[(*count)++], mac, 6);
    });
    if (overRoom)
        LogPrintf(LOG_SERVICE, "%s: %d MAC addresses beyond the driver's %u are left out", name,
                  overRoom, room);
    value.Write(name);
}

void Sites(const char *list, ovdrv_config_record *record)
{
    MultiValue value;
    int overRoom = 0, cut = 0;
    ForEachItem(list, [&](const char *item, size_t n) {
        if (n == 0)
            return; /* "a.test;;b.test": no empty site */
        if (n >= sizeof record->sites[0]) {
            n = sizeof record->sites[0] - 1;
            cut++;
        }
        value.Add(item, n);
        if (record->site_count >= OVDRV_CFG_MAX_SITES) {
            overRoom++;
            return;
        }
        memcpy(record->sites[record->site_count++], item, n);
    });
    if (overRoom)
        LogPrintf(LOG_SERVICE, "PermittedSites: %d sites beyond the driver's %d are left out",
                  overRoom, OVDRV_CFG_MAX_SITES);
    if (cut)
        LogPrintf(LOG_SERVICE, "PermittedSites: %d sites cut to %d characters", cut,
                  (int)sizeof record->sites[0] - 1);
    value.Write("PermittedSites");
}

/* Pairs of the two lists taken in step; a list longer than the other
 * leaves its rest unpaired, and that is logged and dropped. */
void Commands(const char *names, const char *addresses, ovdrv_config_record *record)
{
    MultiValue value;
    if (names && *names && addresses && *addresses) {
        const char *n = names, *a = addresses;
        int overRoom = 0;
        for (;;) {
            const char *ns = strchr(n, ';'), *as = strchr(a, ';');
            size_t nl = ns ? (size_t)(ns - n) : strlen(n);
            size_t al = as ? (size_t)(as - a) : strlen(a);
            if (nl > 0 || al > 0) {
                char name[256], address[16], item[256 + 1 + 16];
                size_t k = nl < sizeof name - 1 ? nl : sizeof name - 1;
                memcpy(name, n, k);
                name[k] = '\0';
                k = al < sizeof address - 1 ? al : sizeof address - 1;
                memcpy(address, a, k);
                address[k] = '\0';
                if (nl > 0) {
                    snprintf(item, sizeof item, "%s %s", name, address);
                    value.Add(item, strlen(item));
                    if (record->command_count < OVDRV_CFG_MAX_COMMANDS) {
                        ovdrv_user_command *c = &record->commands[record->command_count++];
                        memcpy(c->name, name, strlen(name));
                        c->ip = htonl(ParseIpAddress(address));
                    } else {
                        overRoom++;
                    }
                }
            }
            if (!ns || !as) {
                if (ns || as)
                    LogPrintf(LOG_SERVICE, "User commands: the lists of names and addresses "
                                           "differ in length; the unpaired rest is left out");
                break;
            }
            n = ns + 1;
            a = as + 1;
        }
        if (overRoom)
            LogPrintf(LOG_SERVICE, "User commands: %d beyond the driver's %d are left out",
                      overRoom, OVDRV_CFG_MAX_COMMANDS);
    }
    value.Write("UserCommands");
}

} // namespace

int OnConfigVer14(const char *guid, int configVersion, const char *networkName,
                  const char *whiteMacs, const char *blackMacs, const char *sites,
                  const char *userCmd, const char *userCmdIp, int helloInterval,
                  const char *eupSite, int flags, int idleTimeout, const char *, const char *,
                  const char *, const char *altGatewayProxy, int altGatewayProxyPort, const char *,
                  int gracePeriod, int defaultUp, int defaultDown)
{
    if (!GuidAccepted(guid))
        return 2;
    if (RefusedValue(networkName, whiteMacs, blackMacs, sites, userCmd, userCmdIp, eupSite,
                     altGatewayProxy))
        return 1;
    ovdrv_config_record *record = (ovdrv_config_record *)calloc(1, sizeof *record);
    if (!record)
        return 1;
    record->sections = OVDRV_CFG_WHITE_MACS | OVDRV_CFG_BLACK_MACS | OVDRV_CFG_SITES |
                       OVDRV_CFG_COMMANDS | OVDRV_CFG_FLAGS | OVDRV_CFG_IDLE_TIMEOUT |
                       OVDRV_CFG_GRACE;
    MacList(whiteMacs, "WhiteMacs", record->white_macs, OVDRV_CFG_MAX_WHITE_MACS,
            &record->white_mac_count);
    MacList(blackMacs, "BlackMacs", record->black_macs, OVDRV_CFG_MAX_BLACK_MACS,
            &record->black_mac_count);
    Sites(sites, record);
    Commands(userCmd, userCmdIp, record);

    GlobalConfigDbs->WriteOption("", "ConfigVersion", configVersion);
    if (networkName) {
        if (strlen(networkName) >= READ_NETWORK) {
            char cut[READ_NETWORK];
            size_t keep = Utf8Prefix(networkName, READ_NETWORK - 1);
            memcpy(cut, networkName, keep);
            cut[keep] = '\0';
            LogPrintf(LOG_SERVICE, "Network name cut to %d characters", READ_NETWORK - 1);
            GlobalConfigDbs->WriteOption("", "Network", cut);
        } else {
            GlobalConfigDbs->WriteOption("", "Network", networkName);
        }
    }
    record->flags = (uint32_t)flags;
    GlobalConfigDbs->WriteOption("", "Flags", flags);
    record->idle_timeout = (uint32_t)idleTimeout;
    GlobalConfigDbs->WriteOption("", "IdleTimeout", idleTimeout);
    record->grace_period = (uint32_t)gracePeriod;
    record->grace_up_rate = (uint32_t)defaultUp;
    record->grace_down_rate = (uint32_t)defaultDown;
    GlobalConfigDbs->WriteOption("", "GracePeriod", gracePeriod);
    GlobalConfigDbs->WriteOption("", "DefaultUpload", defaultUp);
    GlobalConfigDbs->WriteOption("", "DefaultDownload", defaultDown);

    ovdrv_ctl_request head = {OVDRV_CONFIG_APPLY, 0};
    uint32_t length = sizeof *record;
    int result = 0;
    if (DriverIoctl(OVDRV_CTL_CONFIG, &head, sizeof head, record, &length) != 0) {
        LogPrintf(LOG_SERVICE, "Failed to load new Tellurix configuration");
        result = 1;
    } else {
        LogPrintf(LOG_SERVICE, "Successfully loaded new Tellurix configuration");
    }
    free(record);

    gatewayRuntime.helloDueTime = HelloDueTimeOf(helloInterval);
    if (eupSite && *eupSite) {
        kiv_set_redir_site(eupSite);
        GlobalConfigDbs->WriteOption("", "RedirectionSite", eupSite);
    }
    if (altGatewayProxy && *altGatewayProxy) {
        kiv_set_proxy(altGatewayProxy, altGatewayProxyPort);
        GlobalConfigDbs->WriteOption("", "WebProxyAddress", altGatewayProxy);
        GlobalConfigDbs->WriteOption("", "WebProxyPort", altGatewayProxyPort);
    } else {
        kiv_set_proxy("", 0);
        GlobalConfigDbs->WriteOption("", "WebProxyAddress", "");
        GlobalConfigDbs->WriteOption("", "WebProxyPort", 0);
    }
    SignalEvent("KIVConfig");
    gatewayRuntime.configurationReceived = 1;
    SyncHandle stopProxy = gatewayRuntime.stopProxyEvent;
    if (stopProxy)
        SyncSetEvent(stopProxy);
    return result;
}
