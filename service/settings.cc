/*
 * settings.cc - the service's settings: every value of the key read and
 * checked at start-up, the gateway GUID file, the sharing state, an empty
 * Adapters value filled from the driver, and the two records start-up
 * builds from them: the driver's first configuration and the library's
 * kiv_soap_config.
 *
 * Runs on the service thread during start-up only.  The strings handed to
 * the library live in this file's buffers until the process ends.
 */
#include "common/configdbs.h"
#include "common/driverctl.h"
#include "common/logger.h"
#include "common/service.h"
#include "common/text.h"
#include "service/kivsvc.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

/* Buffers of the library's strings; sizes are the readers' of the key. */
char serverCert[128], clientCert[128], serverCertPass[128], clientCertPass[128];
char dhFile[128], serverId[128], caCert[128], caCertPath[128], randomFile[128];
char redirectionSite[KIV_REDIRECTION_SITE_MAX + 1];
char webProxyAddress[KIV_WEB_PROXY_ADDRESS_MAX + 1];

#define MULTI_SIZE 512 /* Adapters, WhiteMacs, BlackMacs, PermittedSites, UserCommands */

bool ReadText(const char *name, char *buffer, int size)
{
    memset(buffer, 0, (size_t)size);
    return GlobalConfigDbs->ReadOption("", name, "", buffer, size);
}

bool ReadInt(const char *name, int defaultValue, int *value)
{
    return GlobalConfigDbs->ReadOption("", name, defaultValue, value);
}

/* A multi-string's items, each terminated, the list ended by an empty item.
 * The buffer has one byte more than the reader's size, always 0, so that a
 * value that fills the reader's buffer still ends its list. */
struct MultiText {
    char data[MULTI_SIZE + 1];
};

bool ReadMulti(const char *name, MultiText *m)
{
    memset(m->data, 0, sizeof m->data);
    return GlobalConfigDbs->ReadOption("", name, "", m->data, MULTI_SIZE);
}

/* Calls f for each item that is not empty.  An empty item within the value
 * is left out, not taken for its end: what follows it is read too (the
 * buffer is zeroed beyond what the value holds). */
template <typename F> void ForEachItem(const MultiText &m, F f)
{
    for (const char *p = m.data; p < m.data + MULTI_SIZE; p += strlen(p) + 1)
        if (*p)
            f(p);
}

const char *NullWhenEmpty(const char *text) { return text[0] ? text : nullptr; }

/* The names of the values that make the settings invalid, ", "-joined for
 * the start-up's failure text. */
struct InvalidValues {
    char *names;
    size_t size;
    bool any = false;

    /* Notes name when ok is false; returns ok. */
    bool Check(bool ok, const char *name)
    {
        if (ok)
            return true;
        if (names && size) {
            size_t used = strlen(names);
            snprintf(names + used, size - used, "%s%s", any ? ", " : "", name);
        }
        any = true;
        return false;
    }
};

/* A value that goes into an HTTP head (the redirect answers, the calls to
 * the configuration server, the relay's proxy) holds no control character:
 * one there would end the head's line. */
bool NoControl(const char *name, const char *text)
{
    if (!TextHasControl(text))
        return true;
    LogPrintf(LOG_SERVICE, "%s holds a control character", name);
    return false;
}

/* Counts what a list loses to the record's room or its fields and says so
 * once per list. */
struct Overflow {
    const char *list;
    int dropped = 0, cut = 0;
    explicit Overflow(const char *name) : list(name) {}
    ~Overflow()
    {
        if (dropped)
            LogPrintf(LOG_SERVICE, "%s: %d items left out, the driver takes no more", list,
                      dropped);
        if (cut)
            LogPrintf(LOG_SERVICE, "%s: %d items cut to the driver's field", list, cut);
    }
};

void CopyCut(char *field, size_t size, const char *text, Overflow *o)
{
    size_t n = strlen(text);
    if (n >= size) {
        n = size - 1;
        o->cut++;
    }
    memcpy(field, text, n);
    field[n] = '\0';
}

bool ReadDhcpNetStart()
{
    char text[32];
    if (!ReadText("DhcpNetStart", text, sizeof text))
        return false;
    char *slash = strchr(text, '/');
    if (!text[0] || !slash)
        return false;
    *slash = '\0';
    const char *digits = slash + 1;
    if (!*digits || strlen(digits) > 2)
        return false;
    for (const char *d = digits; *d; d++)
        if (!isdigit((unsigned char)*d))
            return false;
    int prefix = atoi(digits);
    if (prefix > 32)
        return false;
    uint32_t network = ParseIpAddress(text);
    uint32_t mask = prefix == 0 ? 0 : 0xFFFFFFFFu << (32 - prefix);
    if (network == 0 || (network & ~mask) != 0) {
        LogPrintf(LOG_SERVICE, "%s is an invalid network address", text);
        return false;
    }
    dhcpNetwork = network;
    dhcpPrefixLength = prefix;
    return true;
}

/* Adapters items "<short name>-<address>-<1 external, else internal>". */
void InterfacesFromAdapters(const MultiText &m, ovdrv_config_record *record)
{
    Overflow o("Adapters");
    ForEachItem(m, [&](const char *item) {
        const char *dash = strchr(item, '-');
        if (!dash || dash == item) {
            LogPrintf(LOG_SERVICE, "Adapters: an item without an interface name is left out");
            return;
        }
        if (record->interface_count >= OVDRV_CFG_MAX_INTERFACES) {
            o.dropped++;
            return;
        }
        ovdrv_config_iface_item *it = &record->interfaces[record->interface_count++];
        size_t n = (size_t)(dash - item);
        if (n >= sizeof it->name) {
            n = sizeof it->name - 1;
            o.cut++;
        }
        memcpy(it->name, item, n);
        const char *second = strchr(dash + 1, '-');
        it->external = second && second[1] == '1' ? 1 : 0;
    });
}

/* Fills the interface section from the driver's interface table and
 * writes Adapters for the next start-up. */
void InterfacesFromDriver(ovdrv_config_record *record)
{
    void *table = nullptr;
    uint32_t length = 0;
    if (GetKernelTable(OVDRV_TAB_IFTAB, &table, &length) != 0)
        return;
    uint32_t addresses[OVDRV_CFG_MAX_INTERFACES], masks[OVDRV_CFG_MAX_INTERFACES];
    uint32_t n = 0;
    Overflow o("Adapters");
    for (uint32_t off = 0; off + sizeof(ovdrv_iftab_entry) <= length;
         off += sizeof(ovdrv_iftab_entry)) {
        ovdrv_iftab_entry e;
        memcpy(&e, (char *)table + off, sizeof e);
        e.short_name[sizeof e.short_name - 1] = '\0';
        if (strncmp(e.short_name, "NDISWANIP", 9) == 0 || e.ip == 0)
            continue;
        if (n >= OVDRV_CFG_MAX_INTERFACES) {
            o.dropped++;
            continue;
        }
        ovdrv_config_iface_item *it = &record->interfaces[n];
        memcpy(it->name, e.short_name, strlen(e.short_name));
        it->external = IsPrivateAddress(e.ip) ? 0 : 1;
        addresses[n] = e.ip;
        masks[n] = e.netmask;
        n++;
    }
    free(table);
    record->interface_count = n;

    bool anyExternal = false;
    for (uint32_t i = 0; i < n; i++)
        anyExternal = anyExternal || record->interfaces[i].external;
    if (!anyExternal) {
        for (uint32_t i = 0; i < n; i++) {
            uint32_t host = ntohl(addresses[i] & ~masks[i]);
            uint32_t a = ntohl(addresses[i]);
            bool linkLocal = a >= 0xA9FE0001u && a <= 0xA9FEFFFEu;
            if (host != 1 && a != 0 && !linkLocal)
                record->interfaces[i].external = 1;
        }
    }
    if (n == 1)
        record->interfaces[0].external = 0;

    char value[MULTI_SIZE] = {0}; /* the list's final terminator included */
    int used = 0;
    for (uint32_t i = 0; i < n; i++) {
        char dotted[16];
        DottedAddress(addresses[i], dotted, sizeof dotted);
        int w = snprintf(value + used, sizeof value - (size_t)used, "%.34s-%s-%d",
                         record->interfaces[i].name, dotted,
                         record->interfaces[i].external ? 1 : 0);
        if (w < 0 || used + w + 2 > (int)sizeof value) {
            LogPrintf(LOG_SERVICE, "Adapters: the value has no room for every interface");
            break;
        }
        used += w + 1; /* keep the item's terminator */
    }
    ConfigDbsReg *reg = dynamic_cast<ConfigDbsReg *>(GlobalConfigDbs);
    if (reg)
        reg->WriteMultiOption("", "Adapters", value, used);
}

bool ReadMacList(const char *name, uint8_t (*macs)[6], uint32_t room, uint32_t *count)
{
    MultiText m;
    if (!ReadMulti(name, &m))
        return false;
    Overflow o(name);
    ForEachItem(m, [&](const char *item) {
        uint8_t mac[6];
        if (ParseMacDigits(item, mac) != 0) {
            LogPrintf(LOG_SERVICE, "%s: an item that is no MAC address is left out", name);
            return;
        }
        if (*count >= room) {
            o.dropped++;
            return;
        }
        memcpy(macs[(*count)++], mac, 6);
    });
    return true;
}

bool ReadSites(ovdrv_config_record *record)
{
    MultiText m;
    if (!ReadMulti("PermittedSites", &m))
        return false;
    Overflow o("PermittedSites");
    ForEachItem(m, [&](const char *item) {
        if (record->site_count >= OVDRV_CFG_MAX_SITES) {
            o.dropped++;
            return;
        }
        CopyCut(record->sites[record->site_count++], sizeof record->sites[0], item, &o);
    });
    return true;
}

/* UserCommands items "<name> <dotted address>". */
bool ReadCommands(ovdrv_config_record *record)
{
    MultiText m;
    if (!ReadMulti("UserCommands", &m))
        return false;
    Overflow o("UserCommands");
    ForEachItem(m, [&](const char *item) {
        const char *blank = strchr(item, ' ');
        if (!blank || blank == item) {
            LogPrintf(LOG_SERVICE, "UserCommands: an item without a name and an address is "
                                   "left out");
            return;
        }
        if (record->command_count >= OVDRV_CFG_MAX_COMMANDS) {
            o.dropped++;
            return;
        }
        ovdrv_user_command *c = &record->commands[record->command_count++];
        size_t n = (size_t)(blank - item);
        if (n >= sizeof c->name) {
            n = sizeof c->name - 1;
            o.cut++;
        }
        memcpy(c->name, item, n);
        c->ip = htonl(ParseIpAddress(blank + 1));
    });
    return true;
}

} // namespace

void ReadModuleGuid()
{
    char path[sizeof installDir + 32];
    snprintf(path, sizeof path, "%s/Program/guid.txt", installDir);
    moduleGuid[0] = '\0';
    FILE *f = fopen(path, "r");
    if (!f) {
        LogPrintf(LOG_SERVICE, "Failed to retreive GUID of the Tellurix module from file: %s",
                  path);
        return;
    }
    char token[128];
    /* the first whitespace-delimited token, at most 127 characters */
    if (fscanf(f, "%127s", token) == 1)
        memcpy(moduleGuid, token, strlen(token) + 1);
    fclose(f);
}

int ReadSettings(ovdrv_config_record *record, char *invalidNames, size_t size)
{
    if (invalidNames && size)
        invalidNames[0] = '\0';
    InvalidValues bad = {invalidNames, size};
    kiv_soap_config *c = &gatewaySoapConfig;
    memset(record, 0, sizeof *record);

    struct {
        const char *name;
        char *buffer;
        const char **field;
    } const texts1[] = {
        {"ServerCert", serverCert, &c->server_cert},
        {"ClientCert", clientCert, &c->client_cert},
        {"ServerCertPass", serverCertPass, &c->server_cert_pass},
        {"ClientCertPass", clientCertPass, &c->client_cert_pass},
        {"DhFile", dhFile, &c->dh_file},
        {"ServerId", serverId, &c->server_id},
    }, texts2[] = {
        {"CACert", caCert, &c->ca_cert},
        {"CACertPath", caCertPath, &c->ca_cert_path},
        {"RandomFile", randomFile, &c->random_file},
    };
    for (const auto &t : texts1) {
        bad.Check(ReadText(t.name, t.buffer, 128), t.name);
        *t.field = NullWhenEmpty(t.buffer);
    }
    bad.Check(ReadInt("WebSvcPort", 0, &c->web_svc_port), "WebSvcPort");
    bad.Check(ReadInt("WebSvcBackupPort", 0, &c->web_svc_backup_port), "WebSvcBackupPort");
    for (const auto &t : texts2) {
        bad.Check(ReadText(t.name, t.buffer, 128), t.name);
        *t.field = NullWhenEmpty(t.buffer);
    }

    bad.Check(ReadText("RedirectionSite", redirectionSite, sizeof redirectionSite) &&
                  redirectionSite[0] && NoControl("RedirectionSite", redirectionSite),
              "RedirectionSite");
    c->redirection_site = redirectionSite;
    struct {
        const char *name;
        int *value;
    } const ports[] = {
        {"RedirectPort", &c->redirect_port},
        {"RedirectPortSSL", &c->redirect_port_ssl},
        {"RedirectFilterPort", &c->redirect_filter_port},
    };
    for (const auto &p : ports)
        bad.Check(ReadInt(p.name, 0, p.value) && *p.value != 0, p.name);
    if (c->redirect_filter_port != 0) {
        record->sections |= OVDRV_CFG_WEB_FILTER_PORT;
        record->web_filter_port = (uint16_t)c->redirect_filter_port;
    }

    /* optional: when set, the main server serves only this certificate */
    static char configServerSubject[256];
    bad.Check(ReadText("ConfigServerSubject", configServerSubject, sizeof configServerSubject) &&
                  NoControl("ConfigServerSubject", configServerSubject),
              "ConfigServerSubject");
    kiv_soap_set_config_server_subject(configServerSubject);

    bad.Check(ReadText("WebProxyAddress", webProxyAddress, sizeof webProxyAddress) &&
                  NoControl("WebProxyAddress", webProxyAddress),
              "WebProxyAddress");
    c->web_proxy_address = webProxyAddress;
    bad.Check(ReadInt("WebProxyPort", 0, &c->web_proxy_port), "WebProxyPort");

    bad.Check(ReadText("SoapServer", soapServer, sizeof soapServer) && soapServer[0] &&
                  NoControl("SoapServer", soapServer),
              "SoapServer");
    bad.Check(ReadText("InstallDir", installDir, sizeof installDir) && installDir[0],
              "InstallDir");

    ReadModuleGuid();
    c->guid = NullWhenEmpty(moduleGuid);
    c->lookup_mac = LookupMacByIp;
    c->log_message = LogFromLibrary;
    c->lookup_orig_dest = LookupRedirectEntry;
    if (c->redirect_port > 0) {
        record->sections |= OVDRV_CFG_HTTP_PORT;
        record->http_port = (uint16_t)c->redirect_port;
    }
    if (c->redirect_port_ssl > 0) {
        record->sections |= OVDRV_CFG_HTTPS_PORT;
        record->https_port = (uint16_t)c->redirect_port_ssl;
    }

    int shared = IsConnectionShared();
    connectionShared = shared == -1 ? 0 : shared;
    int ics = -1;
    if (ReadInt("IcsEnabled", -1, &ics) && ics != -1)
        connectionShared = ics;

    bad.Check(ReadDhcpNetStart(), "DhcpNetStart");

    record->sections |= OVDRV_CFG_INTERFACES;
    MultiText adapters;
    if (ReadMulti("Adapters", &adapters) && adapters.data[0])
        InterfacesFromAdapters(adapters, record);
    else
        InterfacesFromDriver(record);

    record->sections |= OVDRV_CFG_WHITE_MACS | OVDRV_CFG_BLACK_MACS;
    bad.Check(ReadMacList("WhiteMacs", record->white_macs, OVDRV_CFG_MAX_WHITE_MACS,
                          &record->white_mac_count),
              "WhiteMacs");
    bad.Check(ReadMacList("BlackMacs", record->black_macs, OVDRV_CFG_MAX_BLACK_MACS,
                          &record->black_mac_count),
              "BlackMacs");
    record->sections |= OVDRV_CFG_SITES;
    bad.Check(ReadSites(record), "PermittedSites");
    record->sections |= OVDRV_CFG_COMMANDS;
    bad.Check(ReadCommands(record), "UserCommands");

    int flags = -1;
    if (bad.Check(ReadInt("Flags", -1, &flags) && flags != -1, "Flags")) {
        record->sections |= OVDRV_CFG_FLAGS;
        record->flags = (uint32_t)flags;
    }
    int idle = 0, grace = 0, up = 0, down = 0;
    if (bad.Check(ReadInt("IdleTimeout", 0, &idle), "IdleTimeout")) {
        record->sections |= OVDRV_CFG_IDLE_TIMEOUT;
        record->idle_timeout = (uint32_t)idle;
    }
    bad.Check(ReadInt("GracePeriod", 0, &grace), "GracePeriod");
    bad.Check(ReadInt("DefaultUpload", 0, &up), "DefaultUpload");
    bad.Check(ReadInt("DefaultDownload", 0, &down), "DefaultDownload");
    record->sections |= OVDRV_CFG_GRACE;
    record->grace_period = (uint32_t)grace;
    record->grace_up_rate = (uint32_t)up;
    record->grace_down_rate = (uint32_t)down;

    return bad.any ? -1 : 0;
}
