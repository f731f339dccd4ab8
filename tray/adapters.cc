/*
 * adapters.cc - the adapter choice: a list of the adapters the driver has
 * bound, by their connection names, from which the operator picks the one
 * towards the clients (the wireless connection).  The choice goes to the
 * Adapters setting, to the driver as each interface's external flag, and,
 * without connection sharing, to the DHCP server's configuration.
 *
 * The DHCP steps need root (the configuration is root's file, the routes
 * and the server's port are root's): an operator's tray has the gateway
 * service do them, through a control of its own.
 *
 * Adapters items are "short name-address-flag"; the name part ends at the
 * first '-', the address part at the second, and an item without two '-'
 * is kept in the setting as it stands but never sent to the driver.
 */
#include "tray/tray.h"

#include "common/configdbs.h"
#include "common/dhcpserver.h"
#include "common/driverctl.h"
#include "common/logger.h"
#include "common/service.h"
#include "platform/registry/registry.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

/* A multi-string value as read: items, each terminated, then an empty one. */
struct ItemList {
    char data[TRAY_ADAPTERS_SIZE + 2];
    int length; /* bytes of the items with their terminators */
};

bool read_adapters(ItemList *list)
{
    memset(list, 0, sizeof *list);
    if (GlobalConfigDbs == nullptr ||
        !GlobalConfigDbs->ReadOption("", "Adapters", "", list->data, TRAY_ADAPTERS_SIZE))
        return false;
    int pos = 0;
    while (pos < TRAY_ADAPTERS_SIZE && list->data[pos] != 0)
        pos += (int)strnlen(list->data + pos, (size_t)(TRAY_ADAPTERS_SIZE - pos)) + 1;
    list->length = pos > TRAY_ADAPTERS_SIZE ? TRAY_ADAPTERS_SIZE : pos;
    return true;
}

/* Calls fn(item) for each item in order. */
template <typename Fn> void for_each_item(const ItemList *list, Fn fn)
{
    int pos = 0;
    while (pos < list->length && list->data[pos] != 0) {
        const char *item = list->data + pos;
        fn(item);
        pos += (int)strnlen(item, (size_t)(list->length - pos)) + 1;
    }
}

bool append_item(ItemList *list, const char *item)
{
    int n = (int)strlen(item) + 1;
    if (list->length + n + 1 > TRAY_ADAPTERS_SIZE)
        return false;
    memcpy(list->data + list->length, item, (size_t)n);
    list->length += n;
    list->data[list->length] = 0;
    return true;
}

void write_adapters(const ItemList *list)
{
    ConfigDbsReg *store = dynamic_cast<ConfigDbsReg *>(GlobalConfigDbs);
    if (store != nullptr)
        store->WriteMultiOption("", "Adapters", list->data, list->length);
}

/* The positions of the two '-' of an item; false without them. */
bool split_item(const char *item, const char **first, const char **second)
{
    *first = strchr(item, '-');
    if (*first == nullptr)
        return false;
    *second = strchr(*first + 1, '-');
    return *second != nullptr;
}

/* The connection name of an adapter from the network class key; false when
 * a key or the value is missing.  A longer name is cut at 127 characters. */
bool connection_name(const char *guidName, char *out)
{
    char path[400];
    if (guidName[0] == 0 || snprintf(path, sizeof path, "%s\\%s\\Connection",
                                     TRAY_NETWORK_CLASS_KEY, guidName) >= (int)sizeof path)
        return false;
    kr_key *key = nullptr;
    if (kr_open_key(KR_ROOT_MACHINE, path, KR_READ, &key) != KR_OK)
        return false;
    char value[1024];
    uint32_t type = 0, size = sizeof value - 1;
    int rc = kr_query_value(key, "Name", &type, value, &size);
    kr_close_key(key);
    if (rc != KR_OK || type != KR_SZ)
        return false;
    value[size < sizeof value ? size : sizeof value - 1] = 0;
    snprintf(out, TRAY_CONNECTION_NAME_SIZE, "%.*s", TRAY_CONNECTION_NAME_SIZE - 1, value);
    return true;
}

} // namespace

CAdapterSelectDlg::CAdapterSelectDlg() : selectedIndex(-1), tableRead(false), lineCount(0)
{
    memset(lines, 0, sizeof lines);
}

bool CAdapterSelectDlg::OnInitDialog()
{
    void *table = nullptr;
    uint32_t length = 0;
    if (GetKernelTable(OVDRV_TAB_IFTAB, &table, &length) != 0)
        return true;
    tableRead = true;

    ItemList stored;
    bool haveStored = read_adapters(&stored) && stored.length > 0;
    ItemList fresh;
    memset(&fresh, 0, sizeof fresh);

    int entries = (int)(length / sizeof(ovdrv_iftab_entry));
    const int maxLines = (int)(sizeof lines / sizeof lines[0]);
    for (int k = 0; k < entries && lineCount < maxLines; k++) {
        ovdrv_iftab_entry entry;
        memcpy(&entry, (const uint8_t *)table + (size_t)k * sizeof entry, sizeof entry);
        char guid[sizeof entry.guid_name + 1];
        snprintf(guid, sizeof guid, "%.*s", (int)sizeof entry.guid_name, entry.guid_name);
        char shortName[sizeof entry.short_name + 1];
        snprintf(shortName, sizeof shortName, "%.*s", (int)sizeof entry.short_name,
                 entry.short_name);
        char name[TRAY_CONNECTION_NAME_SIZE];
        if (!connection_name(guid, name))
            continue;
        char address[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &entry.ip, address, sizeof address);

        bool external = entry.external != 0;
        if (haveStored) {
            bool found = false;
            for_each_item(&stored, [&](const char *item) {
                const char *first, *second;
                if (found || !split_item(item, &first, &second))
                    return;
                if ((size_t)(first - item) == strlen(shortName) &&
                    strncmp(item, shortName, strlen(shortName)) == 0) {
                    found = true;
                    external = second[1] == '1';
                }
            });
        }

        char label[sizeof lines[0]];
        snprintf(label, sizeof label, "%s-%s", name, address);
        if (strncmp(label, "NDISWANIP", 9) == 0)
            continue;
        char item[sizeof shortName + INET_ADDRSTRLEN + 8];
        snprintf(item, sizeof item, "%s-%s-%c", shortName, address, external ? '1' : '0');
        if (!append_item(&fresh, item))
            break;
        memcpy(lines[lineCount], label, sizeof label);
        if (!external)
            selectedIndex = lineCount;
        lineCount++;
    }
    write_adapters(&fresh);
    free(table);
    return true;
}

int CAdapterSelectDlg::DoModal()
{
    const char *lineTexts[sizeof lines / sizeof lines[0]];
    for (int k = 0; k < lineCount; k++)
        lineTexts[k] = lines[k];
    return ui_list_dialog(
        "Network Connections Configuration", "Please select your wireless connection", lineTexts,
        lineCount, &selectedIndex,
        [](void *context, int line) {
            static_cast<CAdapterSelectDlg *>(context)->selectedIndex = line;
        },
        this);
}

void CTrayDlg::OnNetworkConnections()
{
    CAdapterSelectDlg dialog;
    dialog.OnInitDialog();
    if (dialog.DoModal() == UI_ID_CANCEL)
        return;

    ovdrv_config_record *record = static_cast<ovdrv_config_record *>(calloc(1, sizeof *record));
    if (record == nullptr)
        return;
    int shared = TrayHooks.isConnectionShared();
    if (shared == -1) {
        shared = 0;
        if (GlobalConfigDbs != nullptr)
            GlobalConfigDbs->ReadOption("", "IcsEnabled", 0, &shared);
    }
    record->sections = OVDRV_CFG_INTERFACES;

    ItemList stored;
    if (read_adapters(&stored) && stored.length > 0) {
        ItemList fresh;
        memset(&fresh, 0, sizeof fresh);
        int k = 0;
        for_each_item(&stored, [&](const char *item) {
            const char *first, *second;
            if (!split_item(item, &first, &second)) {
                append_item(&fresh, item);
                return;
            }
            /* Without the interface table no choice was offered: the
             * stored flags stand. */
            bool external = dialog.tableRead ? k != dialog.selectedIndex : second[1] == '1';
            if (record->interface_count < OVDRV_CFG_MAX_INTERFACES) {
                ovdrv_config_iface_item *out = &record->interfaces[record->interface_count++];
                size_t n = (size_t)(first - item);
                if (n > sizeof out->name - 1)
                    n = sizeof out->name - 1;
                memcpy(out->name, item, n);
                out->external = external ? 1 : 0;
            }
            char next[TRAY_ADAPTERS_SIZE];
            snprintf(next, sizeof next, "%.*s-%c", (int)(second - item), item,
                     external ? '1' : '0');
            append_item(&fresh, next);
            k++;
        });
        if (dialog.tableRead)
            write_adapters(&fresh);
        ovdrv_ctl_request request = {OVDRV_CONFIG_APPLY, 0};
        uint32_t outLength = sizeof *record;
        DriverIoctl(OVDRV_CTL_CONFIG, &request, sizeof request, record, &outLength);
    }
    free(record);

    if (shared != 0)
        return;
    if (!TrayHooks.runsDhcpServer()) {
        /* an operator: the configuration and the server are root's, so
         * the gateway service rewrites and restarts them (and logs how it
         * went) */
        char text[SERVICE_MESSAGE_SIZE] = "";
        if (TrayHooks.sendServiceControl(TRAY_SERVICE_NAME, SERVICE_CONTROL_DHCP_RESTART, text) ==
            0)
            LogPrintf(LOG_SERVICE,
                      "Failed to configure DHCP server: the gateway service could not be "
                      "asked: %s",
                      text);
        return;
    }
    char message[DHCP_MESSAGE_SIZE] = "";
    const TraySettings &t = traySettings;
    if (RewriteDhcpConf(message, t.installDir, t.dhcpNetAddress, t.dhcpPrefixLength) != 0)
        LogPrintf(LOG_SERVICE, "Failed to configure DHCP server: %s", message);
    message[0] = 0;
    if (ControlDhcpServer(DHCP_RESTART, t.installDir, message) != 0)
        LogPrintf(LOG_SERVICE, "Failed to initialize DHCP server: %s", message);
    else if (message[0] != 0)
        LogWrite(2, message);
}
