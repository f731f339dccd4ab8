/*
 * settings.cc - the service's settings: every value of the key read and
 * checked at start-up, the gateway GUID file, the sharing state, an empty
 * Adapters value filled from the driver, and the two records start-up
 * builds from them: the driver's first configuration and the library's
 * kiv_soap_config.
 *
 * Runs on the service thread during start-up only, before the gateway's
 * state is sealed (kivsvc.h): it writes that state.  The strings handed to
 * the library live in the state's buffers (GatewaySoapTexts).  ReadSettings
 * reads from one table of the settings, in their order.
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

const char *NullWhenEmpty(const char *text)
{
    return text[0] ? text : nullptr;
}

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
    GatewayState *g = WritableGateway();
    g->dhcpNetwork = network;
    g->dhcpPrefixLength = prefix;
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
        int w =
            snprintf(value + used, sizeof value - (size_t)used, "%.34s-%s-%d",
                     record->interfaces[i].name, dotted, record->interfaces[i].external ? 1 : 0);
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
    GatewayState *g = WritableGateway();
    char path[sizeof g->installDir + 32];
    snprintf(path, sizeof path, "%s/Program/guid.txt", g->installDir);
    g->moduleGuid[0] = '\0';
    FILE *f = fopen(path, "r");
    if (!f) {
        LogPrintf(LOG_SERVICE, "Failed to retreive GUID of the Tellurix module from file: %s",
                  path);
        return;
    }
    char token[128];
    /* the first whitespace-delimited token, at most 127 characters */
    if (fscanf(f, "%127s", token) == 1)
        memcpy(g->moduleGuid, token, strlen(token) + 1);
    fclose(f);
}

namespace
{

/* What one reading of the settings works on. */
struct Reading {
    GatewayState *g;
    ovdrv_config_record *record;
    /* integers that go into the record */
    int flags = -1, idle = 0, grace = 0, up = 0, down = 0;
};

/* A setting's checks. */
enum {
    NOT_EMPTY = 1,       /* an empty text, or the integer 0, is invalid */
    NOT_MINUS_ONE = 2,   /* the integer -1 is invalid */
    NO_CONTROL = 4,      /* a text with a control character is invalid */
    NULL_WHEN_EMPTY = 8, /* an empty text gives kiv_soap_config a null */
};

/* One row of the settings: a text into its buffer (and the library's
 * record), an integer with its default, or a value read its own way.  A
 * row without a name is a step that can make nothing invalid.  section is
 * set in the driver's record when the value passed its checks. */
struct Setting {
    const char *name;
    int rules;
    char *text;
    int size;
    const char **field;
    int *number;
    int defaultValue;
    uint32_t section;
    bool (*read)(Reading *);
};

Setting Text(const char *name, char *buffer, int size, const char **field, int rules)
{
    return {name, rules, buffer, size, field, nullptr, 0, 0, nullptr};
}

Setting Int(const char *name, int *value, int defaultValue, int rules, uint32_t section = 0)
{
    return {name, rules, nullptr, 0, nullptr, value, defaultValue, section, nullptr};
}

Setting Own(const char *name, bool (*read)(Reading *))
{
    return {name, 0, nullptr, 0, nullptr, nullptr, 0, 0, read};
}

bool ReadOne(const Setting &s, Reading *r)
{
    if (s.read)
        return s.read(r);
    if (s.number) {
        bool ok = ReadInt(s.name, s.defaultValue, s.number);
        if ((s.rules & NOT_EMPTY) && *s.number == 0)
            ok = false;
        if ((s.rules & NOT_MINUS_ONE) && *s.number == -1)
            ok = false;
        return ok;
    }
    bool ok = ReadText(s.name, s.text, s.size);
    if (s.field)
        *s.field = (s.rules & NULL_WHEN_EMPTY) ? NullWhenEmpty(s.text) : s.text;
    if ((s.rules & NOT_EMPTY) && !s.text[0])
        ok = false;
    return ok && (!(s.rules & NO_CONTROL) || NoControl(s.name, s.text));
}

/* optional: when set, the main server serves only this certificate (the
 * library copies the text) */
bool ReadConfigServerSubject(Reading *)
{
    char subject[256];
    bool ok = ReadText("ConfigServerSubject", subject, sizeof subject) &&
              NoControl("ConfigServerSubject", subject);
    kiv_soap_set_config_server_subject(ok ? subject : "");
    return ok;
}

/* The GUID file, and the library's callbacks. */
bool GuidAndCallbacks(Reading *r)
{
    ReadModuleGuid();
    kiv_soap_config *c = &r->g->gatewaySoapConfig;
    c->guid = NullWhenEmpty(r->g->moduleGuid);
    c->lookup_mac = LookupMacByIp;
    c->log_message = LogFromLibrary;
    c->lookup_orig_dest = LookupRedirectEntry;
    return true;
}

/* The detection, unless IcsEnabled says otherwise (its failed read is
 * ignored). */
bool Sharing(Reading *r)
{
    int shared = IsConnectionShared();
    r->g->connectionShared = shared == -1 ? 0 : shared;
    int ics = -1;
    if (ReadInt("IcsEnabled", -1, &ics) && ics != -1)
        r->g->connectionShared = ics;
    return true;
}

bool DhcpNetStart(Reading *)
{
    return ReadDhcpNetStart();
}

/* Never invalid: an empty or unreadable value is filled from the driver. */
bool Adapters(Reading *r)
{
    r->record->sections |= OVDRV_CFG_INTERFACES;
    MultiText adapters;
    if (ReadMulti("Adapters", &adapters) && adapters.data[0])
        InterfacesFromAdapters(adapters, r->record);
    else
        InterfacesFromDriver(r->record);
    return true;
}

bool WhiteMacs(Reading *r)
{
    r->record->sections |= OVDRV_CFG_WHITE_MACS;
    return ReadMacList("WhiteMacs", r->record->white_macs, OVDRV_CFG_MAX_WHITE_MACS,
                       &r->record->white_mac_count);
}

bool BlackMacs(Reading *r)
{
    r->record->sections |= OVDRV_CFG_BLACK_MACS;
    return ReadMacList("BlackMacs", r->record->black_macs, OVDRV_CFG_MAX_BLACK_MACS,
                       &r->record->black_mac_count);
}

bool PermittedSites(Reading *r)
{
    r->record->sections |= OVDRV_CFG_SITES;
    return ReadSites(r->record);
}

bool UserCommands(Reading *r)
{
    r->record->sections |= OVDRV_CFG_COMMANDS;
    return ReadCommands(r->record);
}

/* The record's fields that the table's integers give. */
void FillFromValues(const Reading &r)
{
    const kiv_soap_config &c = r.g->gatewaySoapConfig;
    ovdrv_config_record *record = r.record;
    if (c.redirect_port > 0) {
        record->sections |= OVDRV_CFG_HTTP_PORT;
        record->http_port = (uint16_t)c.redirect_port;
    }
    if (c.redirect_port_ssl > 0) {
        record->sections |= OVDRV_CFG_HTTPS_PORT;
        record->https_port = (uint16_t)c.redirect_port_ssl;
    }
    if (record->sections & OVDRV_CFG_WEB_FILTER_PORT)
        record->web_filter_port = (uint16_t)c.redirect_filter_port;
    if (record->sections & OVDRV_CFG_FLAGS)
        record->flags = (uint32_t)r.flags;
    if (record->sections & OVDRV_CFG_IDLE_TIMEOUT)
        record->idle_timeout = (uint32_t)r.idle;
    record->sections |= OVDRV_CFG_GRACE;
    record->grace_period = (uint32_t)r.grace;
    record->grace_up_rate = (uint32_t)r.up;
    record->grace_down_rate = (uint32_t)r.down;
}

} // namespace

int ReadSettings(ovdrv_config_record *record, char *invalidNames, size_t size)
{
    if (invalidNames && size)
        invalidNames[0] = '\0';
    InvalidValues bad = {invalidNames, size};
    memset(record, 0, sizeof *record);
    Reading r;
    r.g = WritableGateway();
    r.record = record;
    GatewayState *g = r.g;
    GatewaySoapTexts *t = &g->soapTexts;
    kiv_soap_config *c = &g->gatewaySoapConfig;
    const int N = NULL_WHEN_EMPTY;

    /* in the order of reading; the failure text names them in this order */
    const Setting settings[] = {
        Text("ServerCert", t->serverCert, 128, &c->server_cert, N),
        Text("ClientCert", t->clientCert, 128, &c->client_cert, N),
        Text("ServerCertPass", t->serverCertPass, 128, &c->server_cert_pass, N),
        Text("ClientCertPass", t->clientCertPass, 128, &c->client_cert_pass, N),
        Text("DhFile", t->dhFile, 128, &c->dh_file, N),
        Text("ServerId", t->serverId, 128, &c->server_id, N),
        Int("WebSvcPort", &c->web_svc_port, 0, 0),
        Int("WebSvcBackupPort", &c->web_svc_backup_port, 0, 0),
        Text("CACert", t->caCert, 128, &c->ca_cert, N),
        Text("CACertPath", t->caCertPath, 128, &c->ca_cert_path, N),
        Text("RandomFile", t->randomFile, 128, &c->random_file, N),
        Text("RedirectionSite", t->redirectionSite, sizeof t->redirectionSite, &c->redirection_site,
             NOT_EMPTY | NO_CONTROL),
        Int("RedirectPort", &c->redirect_port, 0, NOT_EMPTY),
        Int("RedirectPortSSL", &c->redirect_port_ssl, 0, NOT_EMPTY),
        Int("RedirectFilterPort", &c->redirect_filter_port, 0, NOT_EMPTY,
            OVDRV_CFG_WEB_FILTER_PORT),
        Own("ConfigServerSubject", ReadConfigServerSubject),
        Text("WebProxyAddress", t->webProxyAddress, sizeof t->webProxyAddress,
             &c->web_proxy_address, NO_CONTROL),
        Int("WebProxyPort", &c->web_proxy_port, 0, 0),
        Text("SoapServer", g->soapServer, sizeof g->soapServer, nullptr, NOT_EMPTY | NO_CONTROL),
        Text("InstallDir", g->installDir, sizeof g->installDir, nullptr, NOT_EMPTY),
        Own(nullptr, GuidAndCallbacks),
        Own(nullptr, Sharing),
        Own("DhcpNetStart", DhcpNetStart),
        Own(nullptr, Adapters),
        Own("WhiteMacs", WhiteMacs),
        Own("BlackMacs", BlackMacs),
        Own("PermittedSites", PermittedSites),
        Own("UserCommands", UserCommands),
        Int("Flags", &r.flags, -1, NOT_MINUS_ONE, OVDRV_CFG_FLAGS),
        Int("IdleTimeout", &r.idle, 0, 0, OVDRV_CFG_IDLE_TIMEOUT),
        Int("GracePeriod", &r.grace, 0, 0),
        Int("DefaultUpload", &r.up, 0, 0),
        Int("DefaultDownload", &r.down, 0, 0),
    };
    for (const Setting &s : settings) {
        bool ok = ReadOne(s, &r);
        if (s.name)
            bad.Check(ok, s.name);
        if (ok && s.section)
            record->sections |= s.section;
    }
    FillFromValues(r);
    return bad.any ? -1 : 0;
}
