/*
 * ovdrv.h - control codes and records shared between the packet filter
 * driver and user mode.
 *
 * Everything here is a wire format: user mode sends these records through
 * the control device and reads table entries back, byte for byte.  Offsets
 * and sizes are fixed and checked below; never reorder a field.
 *
 * Byte order: IPv4 addresses and TCP/UDP ports inside records and table
 * entries stand as in packets (network order).  Counters, ticks, rates,
 * limits and the three ports of the configuration record are little-endian
 * host integers.  A tick is 100 ms of driver time.
 */
#ifndef DRIVER_OVDRV_H
#define DRIVER_OVDRV_H

#include <cstddef>
#include <cstdint>

/* ------------------------------------------------------- control codes -- */

/* code = device type 0x12 << 16 | access read+write (3) << 14 | function << 2
 * | method (0 buffered, 1 direct input, 2 direct output) */
#define OVDRV_CTL_CODE(function, method) ((0x12u << 16) | (3u << 14) | ((function) << 2) | (method))

#define OVDRV_METHOD_BUFFERED 0u
#define OVDRV_METHOD_DIRECT_IN 1u
#define OVDRV_METHOD_DIRECT_OUT 2u

#define OVDRV_CTL_CONFIG OVDRV_CTL_CODE(1u, OVDRV_METHOD_DIRECT_IN)         /* 0x12C005 */
#define OVDRV_CTL_DEBUG OVDRV_CTL_CODE(2u, OVDRV_METHOD_DIRECT_OUT)         /* 0x12C00A */
#define OVDRV_CTL_LOG OVDRV_CTL_CODE(3u, OVDRV_METHOD_DIRECT_OUT)           /* 0x12C00E */
#define OVDRV_CTL_START_SESSION OVDRV_CTL_CODE(4u, OVDRV_METHOD_BUFFERED)   /* 0x12C010 */
#define OVDRV_CTL_STOP_SESSION OVDRV_CTL_CODE(5u, OVDRV_METHOD_BUFFERED)    /* 0x12C014 */
#define OVDRV_CTL_GET_TAB OVDRV_CTL_CODE(6u, OVDRV_METHOD_DIRECT_OUT)       /* 0x12C01A */
#define OVDRV_CTL_GET_TIME OVDRV_CTL_CODE(7u, OVDRV_METHOD_DIRECT_OUT)      /* 0x12C01E */
#define OVDRV_CTL_GET_TAB_ENTRY OVDRV_CTL_CODE(8u, OVDRV_METHOD_DIRECT_OUT) /* 0x12C022 */
#define OVDRV_CTL_SET_BW OVDRV_CTL_CODE(10u, OVDRV_METHOD_BUFFERED)         /* 0x12C028 */
#define OVDRV_CTL_BYPASS OVDRV_CTL_CODE(11u, OVDRV_METHOD_BUFFERED)         /* 0x12C02C */
#define OVDRV_CTL_SET_ACC OVDRV_CTL_CODE(12u, OVDRV_METHOD_BUFFERED)        /* 0x12C030 */

static_assert(OVDRV_CTL_CONFIG == 0x12C005u, "control code");
static_assert(OVDRV_CTL_DEBUG == 0x12C00Au, "control code");
static_assert(OVDRV_CTL_LOG == 0x12C00Eu, "control code");
static_assert(OVDRV_CTL_START_SESSION == 0x12C010u, "control code");
static_assert(OVDRV_CTL_STOP_SESSION == 0x12C014u, "control code");
static_assert(OVDRV_CTL_GET_TAB == 0x12C01Au, "control code");
static_assert(OVDRV_CTL_GET_TIME == 0x12C01Eu, "control code");
static_assert(OVDRV_CTL_GET_TAB_ENTRY == 0x12C022u, "control code");
static_assert(OVDRV_CTL_SET_BW == 0x12C028u, "control code");
static_assert(OVDRV_CTL_BYPASS == 0x12C02Cu, "control code");
static_assert(OVDRV_CTL_SET_ACC == 0x12C030u, "control code");

/* ----------------------------------------------------------- table ids -- */

#define OVDRV_TAB_SESSIONS 0u
#define OVDRV_TAB_IPMAC 1u
#define OVDRV_TAB_WHITE_MACS 2u
#define OVDRV_TAB_WHITE_IPS 3u
#define OVDRV_TAB_BLACK_MACS 4u
#define OVDRV_TAB_DNS 5u
#define OVDRV_TAB_WHITE_SITES 6u
#define OVDRV_TAB_REDIRECT 7u
#define OVDRV_TAB_BANDWIDTH 8u
#define OVDRV_TAB_ACCOUNTING 9u
#define OVDRV_TAB_IFTAB 10u
#define OVDRV_TAB_IFOTAB 11u
#define OVDRV_TAB_ARPROXY 12u
/* driver-internal tables, not readable by user mode */
#define OVDRV_TAB_DHCP 13u
#define OVDRV_TAB_DHCP_PACK 14u
#define OVDRV_TAB_NAT 15u
#define OVDRV_TAB_NATMAP 16u

#define OVDRV_PUBLIC_TABLES 13u /* ids 0 to 12 */

/* Size of the log and debug rings; user mode reads them into a buffer of
 * this size. */
#define OVDRV_RING_SIZE 262144u

/* -------------------------------------------------- control request -- */

/* Input of OVDRV_CTL_CONFIG, OVDRV_CTL_LOG, OVDRV_CTL_GET_TAB and
 * OVDRV_CTL_GET_TAB_ENTRY. */
struct ovdrv_ctl_request {
    uint32_t arg;      /* 0: configuration mode, or table id; ignored by LOG */
    uint32_t reserved; /* 4: ignored */
};
static_assert(sizeof(ovdrv_ctl_request) == 8, "ovdrv_ctl_request");
static_assert(offsetof(ovdrv_ctl_request, reserved) == 4, "ovdrv_ctl_request");

#define OVDRV_CONFIG_APPLY 0u
#define OVDRV_CONFIG_RESET 1u

/* ----------------------------------------------------------- sessions -- */

#define OVDRV_SESSION_COMBINED_LIMIT 0x1u  /* one limit for both directions */
#define OVDRV_SESSION_WEB_FILTER 0x100u    /* the client's HTTP goes to the web filter */
#define OVDRV_SESSION_STORED_FLAGS 0xFF00u /* bits of the requested flags kept in the session */

/* Input of OVDRV_CTL_START_SESSION. */
struct ovdrv_session_params {
    uint32_t session_id; /* 0 */
    uint32_t ip;         /* 4: client address */
    uint8_t mac[6];      /* 8: client MAC */
    uint16_t pad;        /* 14 */
    uint32_t down_rate;  /* 16: bytes per second to the client, 0 unlimited */
    uint32_t up_rate;    /* 20: bytes per second from the client, 0 unlimited */
    uint32_t duration;   /* 24: seconds, 0 means 60 */
    uint32_t up_limit;   /* 28: MB from the client, 0 none */
    uint32_t down_limit; /* 32: MB to the client, 0 none */
    uint32_t up_used;    /* 36: MB already used from the client */
    uint32_t down_used;  /* 40: MB already used to the client */
    uint32_t flags;      /* 44: OVDRV_SESSION_* */
    char user_name[32];  /* 48 */
};
static_assert(sizeof(ovdrv_session_params) == 80, "ovdrv_session_params");
static_assert(offsetof(ovdrv_session_params, ip) == 4, "ovdrv_session_params");
static_assert(offsetof(ovdrv_session_params, mac) == 8, "ovdrv_session_params");
static_assert(offsetof(ovdrv_session_params, pad) == 14, "ovdrv_session_params");
static_assert(offsetof(ovdrv_session_params, down_rate) == 16, "ovdrv_session_params");
static_assert(offsetof(ovdrv_session_params, up_rate) == 20, "ovdrv_session_params");
static_assert(offsetof(ovdrv_session_params, duration) == 24, "ovdrv_session_params");
static_assert(offsetof(ovdrv_session_params, up_limit) == 28, "ovdrv_session_params");
static_assert(offsetof(ovdrv_session_params, down_limit) == 32, "ovdrv_session_params");
static_assert(offsetof(ovdrv_session_params, up_used) == 36, "ovdrv_session_params");
static_assert(offsetof(ovdrv_session_params, down_used) == 40, "ovdrv_session_params");
static_assert(offsetof(ovdrv_session_params, flags) == 44, "ovdrv_session_params");
static_assert(offsetof(ovdrv_session_params, user_name) == 48, "ovdrv_session_params");

/* -------------------------------------------------- table entries (0-12) -- */

/* Sessions (0); also the input of OVDRV_CTL_STOP_SESSION (key words only). */
struct ovdrv_session_entry {
    uint8_t mac[6];         /* 0: client MAC */
    uint16_t pad;           /* 6: always 0 */
    uint32_t ip;            /* 8: client address */
    uint32_t session_id;    /* 12 */
    uint32_t expiry;        /* 16: tick at which the session ends */
    uint32_t start;         /* 20: tick of the session start */
    uint32_t last_activity; /* 24: tick of the client's last packet */
    char user_name[32];     /* 28: not terminated when 32 characters long */
    uint32_t flags;         /* 60: bits 8-15 of the requested flags */
};
static_assert(sizeof(ovdrv_session_entry) == 64, "ovdrv_session_entry");
static_assert(offsetof(ovdrv_session_entry, pad) == 6, "ovdrv_session_entry");
static_assert(offsetof(ovdrv_session_entry, ip) == 8, "ovdrv_session_entry");
static_assert(offsetof(ovdrv_session_entry, session_id) == 12, "ovdrv_session_entry");
static_assert(offsetof(ovdrv_session_entry, expiry) == 16, "ovdrv_session_entry");
static_assert(offsetof(ovdrv_session_entry, start) == 20, "ovdrv_session_entry");
static_assert(offsetof(ovdrv_session_entry, last_activity) == 24, "ovdrv_session_entry");
static_assert(offsetof(ovdrv_session_entry, user_name) == 28, "ovdrv_session_entry");
static_assert(offsetof(ovdrv_session_entry, flags) == 60, "ovdrv_session_entry");

/* IpMac (1). */
struct ovdrv_ipmac_entry {
    uint32_t ip;     /* 0 */
    uint8_t mac[6];  /* 4 */
    uint16_t pad;    /* 10 */
    uint32_t expiry; /* 12: tick + 300 when written */
};
static_assert(sizeof(ovdrv_ipmac_entry) == 16, "ovdrv_ipmac_entry");
static_assert(offsetof(ovdrv_ipmac_entry, mac) == 4, "ovdrv_ipmac_entry");
static_assert(offsetof(ovdrv_ipmac_entry, pad) == 10, "ovdrv_ipmac_entry");
static_assert(offsetof(ovdrv_ipmac_entry, expiry) == 12, "ovdrv_ipmac_entry");

/* WhiteMacs (2) and BlackMacs (4); the pad is part of the key. */
struct ovdrv_mac_entry {
    uint8_t mac[6]; /* 0 */
    uint16_t pad;   /* 6: always 0 */
};
static_assert(sizeof(ovdrv_mac_entry) == 8, "ovdrv_mac_entry");
static_assert(offsetof(ovdrv_mac_entry, pad) == 6, "ovdrv_mac_entry");

/* WhiteIPs (3). */
struct ovdrv_ip_entry {
    uint32_t ip; /* 0 */
};
static_assert(sizeof(ovdrv_ip_entry) == 4, "ovdrv_ip_entry");

/* DNS (5); also an item of the configuration record. */
struct ovdrv_user_command {
    char name[256]; /* 0: zero-filled after the text */
    uint32_t ip;    /* 256 */
};
static_assert(sizeof(ovdrv_user_command) == 260, "ovdrv_user_command");
static_assert(offsetof(ovdrv_user_command, ip) == 256, "ovdrv_user_command");

/* WhiteSites (6). */
struct ovdrv_site_entry {
    char name[256]; /* 0: zero-filled after the text */
};
static_assert(sizeof(ovdrv_site_entry) == 256, "ovdrv_site_entry");

/* Redirect (7). */
struct ovdrv_redirect_entry {
    uint32_t client_ip;   /* 0: source address of the redirected connection */
    uint32_t client_port; /* 4: TCP source port bytes as in the packet, low half */
    uint8_t mac[6];       /* 8: client MAC */
    uint16_t orig_port;   /* 14: destination port before the redirect */
    uint32_t orig_ip;     /* 16: destination address before the redirect */
    uint32_t expiry;      /* 20: tick + 300 when written */
};
static_assert(sizeof(ovdrv_redirect_entry) == 24, "ovdrv_redirect_entry");
static_assert(offsetof(ovdrv_redirect_entry, client_port) == 4, "ovdrv_redirect_entry");
static_assert(offsetof(ovdrv_redirect_entry, mac) == 8, "ovdrv_redirect_entry");
static_assert(offsetof(ovdrv_redirect_entry, orig_port) == 14, "ovdrv_redirect_entry");
static_assert(offsetof(ovdrv_redirect_entry, orig_ip) == 16, "ovdrv_redirect_entry");
static_assert(offsetof(ovdrv_redirect_entry, expiry) == 20, "ovdrv_redirect_entry");

/* Bandwidth (8); also the input of OVDRV_CTL_SET_BW.  Down is traffic to the
 * client, up traffic from the client. */
struct ovdrv_bandwidth_entry {
    uint8_t mac[6];       /* 0 */
    uint16_t pad;         /* 6 */
    uint32_t ip;          /* 8 */
    uint32_t down_credit; /* 12: bytes that may still pass to the client */
    uint32_t down_rate;   /* 16: bytes per second, 0 unlimited */
    uint32_t down_max;    /* 20: credit cap */
    uint32_t up_credit;   /* 24 */
    uint32_t up_rate;     /* 28 */
    uint32_t up_max;      /* 32 */
};
static_assert(sizeof(ovdrv_bandwidth_entry) == 36, "ovdrv_bandwidth_entry");
static_assert(offsetof(ovdrv_bandwidth_entry, ip) == 8, "ovdrv_bandwidth_entry");
static_assert(offsetof(ovdrv_bandwidth_entry, down_credit) == 12, "ovdrv_bandwidth_entry");
static_assert(offsetof(ovdrv_bandwidth_entry, down_rate) == 16, "ovdrv_bandwidth_entry");
static_assert(offsetof(ovdrv_bandwidth_entry, down_max) == 20, "ovdrv_bandwidth_entry");
static_assert(offsetof(ovdrv_bandwidth_entry, up_credit) == 24, "ovdrv_bandwidth_entry");
static_assert(offsetof(ovdrv_bandwidth_entry, up_rate) == 28, "ovdrv_bandwidth_entry");
static_assert(offsetof(ovdrv_bandwidth_entry, up_max) == 32, "ovdrv_bandwidth_entry");

#define OVDRV_ACC_COMBINED_LIMIT 0x1u
#define OVDRV_ACC_LIMIT_REACHED 0x2u

/* Accounting (9); also the input of OVDRV_CTL_SET_ACC. */
struct ovdrv_accounting_entry {
    uint8_t mac[6];            /* 0 */
    uint16_t pad;              /* 6 */
    uint32_t ip;               /* 8 */
    uint32_t down_bytes;       /* 12: bytes to the client in the current second */
    uint32_t up_bytes;         /* 16 */
    uint32_t down_total_hi;    /* 20: 64-bit total to the client, high word first */
    uint32_t down_total_lo;    /* 24 */
    uint32_t up_total_hi;      /* 28 */
    uint32_t up_total_lo;      /* 32 */
    uint32_t down_last;        /* 36: bytes of the last full second */
    uint32_t down_avg300;      /* 40 */
    uint32_t down_avg_session; /* 44 */
    uint32_t up_last;          /* 48 */
    uint32_t up_avg300;        /* 52 */
    uint32_t up_avg_session;   /* 56 */
    uint32_t down_limit;       /* 60: MB, 0 none */
    uint32_t up_limit;         /* 64: MB, 0 none */
    uint32_t flags;            /* 68: OVDRV_ACC_* */
};
static_assert(sizeof(ovdrv_accounting_entry) == 72, "ovdrv_accounting_entry");
static_assert(offsetof(ovdrv_accounting_entry, ip) == 8, "ovdrv_accounting_entry");
static_assert(offsetof(ovdrv_accounting_entry, down_bytes) == 12, "ovdrv_accounting_entry");
static_assert(offsetof(ovdrv_accounting_entry, up_bytes) == 16, "ovdrv_accounting_entry");
static_assert(offsetof(ovdrv_accounting_entry, down_total_hi) == 20, "ovdrv_accounting_entry");
static_assert(offsetof(ovdrv_accounting_entry, down_total_lo) == 24, "ovdrv_accounting_entry");
static_assert(offsetof(ovdrv_accounting_entry, up_total_hi) == 28, "ovdrv_accounting_entry");
static_assert(offsetof(ovdrv_accounting_entry, up_total_lo) == 32, "ovdrv_accounting_entry");
static_assert(offsetof(ovdrv_accounting_entry, down_last) == 36, "ovdrv_accounting_entry");
static_assert(offsetof(ovdrv_accounting_entry, down_avg300) == 40, "ovdrv_accounting_entry");
static_assert(offsetof(ovdrv_accounting_entry, down_avg_session) == 44, "ovdrv_accounting_entry");
static_assert(offsetof(ovdrv_accounting_entry, up_last) == 48, "ovdrv_accounting_entry");
static_assert(offsetof(ovdrv_accounting_entry, up_avg300) == 52, "ovdrv_accounting_entry");
static_assert(offsetof(ovdrv_accounting_entry, up_avg_session) == 56, "ovdrv_accounting_entry");
static_assert(offsetof(ovdrv_accounting_entry, down_limit) == 60, "ovdrv_accounting_entry");
static_assert(offsetof(ovdrv_accounting_entry, up_limit) == 64, "ovdrv_accounting_entry");
static_assert(offsetof(ovdrv_accounting_entry, flags) == 68, "ovdrv_accounting_entry");

/* Iftab (10). */
struct ovdrv_iftab_entry {
    uint32_t binding;      /* 0: handle of the adapter's lower binding, the key */
    uint32_t ip;           /* 4: adapter address */
    uint32_t netmask;      /* 8 */
    uint32_t external;     /* 12: 1 external, 0 internal */
    uint8_t mac[6];        /* 16: adapter MAC */
    char short_name[34];   /* 22 */
    char guid_name[40];    /* 56 */
    uint32_t gateway;      /* 96: virtual gateway of the internal network, 0 none */
    uint32_t gateway_mask; /* 100 */
};
static_assert(sizeof(ovdrv_iftab_entry) == 104, "ovdrv_iftab_entry");
static_assert(offsetof(ovdrv_iftab_entry, ip) == 4, "ovdrv_iftab_entry");
static_assert(offsetof(ovdrv_iftab_entry, netmask) == 8, "ovdrv_iftab_entry");
static_assert(offsetof(ovdrv_iftab_entry, external) == 12, "ovdrv_iftab_entry");
static_assert(offsetof(ovdrv_iftab_entry, mac) == 16, "ovdrv_iftab_entry");
static_assert(offsetof(ovdrv_iftab_entry, short_name) == 22, "ovdrv_iftab_entry");
static_assert(offsetof(ovdrv_iftab_entry, guid_name) == 56, "ovdrv_iftab_entry");
static_assert(offsetof(ovdrv_iftab_entry, gateway) == 96, "ovdrv_iftab_entry");
static_assert(offsetof(ovdrv_iftab_entry, gateway_mask) == 100, "ovdrv_iftab_entry");

/* Ifotab (11): the saved settings of an unbound adapter. */
struct ovdrv_ifotab_entry {
    char short_name[32];   /* 0: the key */
    uint32_t binding;      /* 32: the adapter's last binding */
    uint32_t external;     /* 36 */
    uint32_t gateway;      /* 40 */
    uint32_t gateway_mask; /* 44 */
};
static_assert(sizeof(ovdrv_ifotab_entry) == 48, "ovdrv_ifotab_entry");
static_assert(offsetof(ovdrv_ifotab_entry, binding) == 32, "ovdrv_ifotab_entry");
static_assert(offsetof(ovdrv_ifotab_entry, external) == 36, "ovdrv_ifotab_entry");
static_assert(offsetof(ovdrv_ifotab_entry, gateway) == 40, "ovdrv_ifotab_entry");
static_assert(offsetof(ovdrv_ifotab_entry, gateway_mask) == 44, "ovdrv_ifotab_entry");

/* Arproxy (12). */
struct ovdrv_arproxy_entry {
    uint32_t ip;      /* 0: client address, the key */
    uint32_t binding; /* 4: adapter on which the client was seen */
    uint32_t expiry;  /* 8: tick + 6000 when written */
    uint8_t mac[6];   /* 12: client MAC */
    uint16_t enabled; /* 18: 1 while that adapter is bound */
};
static_assert(sizeof(ovdrv_arproxy_entry) == 20, "ovdrv_arproxy_entry");
static_assert(offsetof(ovdrv_arproxy_entry, binding) == 4, "ovdrv_arproxy_entry");
static_assert(offsetof(ovdrv_arproxy_entry, expiry) == 8, "ovdrv_arproxy_entry");
static_assert(offsetof(ovdrv_arproxy_entry, mac) == 12, "ovdrv_arproxy_entry");
static_assert(offsetof(ovdrv_arproxy_entry, enabled) == 18, "ovdrv_arproxy_entry");

/* ------------------------------------------------- configuration record -- */

/* Section bits of ovdrv_config_record.sections. */
#define OVDRV_CFG_HTTP_PORT 0x1u
#define OVDRV_CFG_INTERFACES 0x2u
#define OVDRV_CFG_WHITE_MACS 0x4u
#define OVDRV_CFG_BLACK_MACS 0x8u
#define OVDRV_CFG_SITES 0x10u
#define OVDRV_CFG_COMMANDS 0x20u
#define OVDRV_CFG_HTTPS_PORT 0x40u
#define OVDRV_CFG_FLAGS 0x80u
#define OVDRV_CFG_IF_ADDRESSES 0x100u
#define OVDRV_CFG_IDLE_TIMEOUT 0x200u
#define OVDRV_CFG_GRACE 0x400u
#define OVDRV_CFG_WEB_FILTER_PORT 0x800u

/* Mode word: key clients by IP address instead of MAC. */
#define OVDRV_FLAG_BY_IP 0x4u

#define OVDRV_CFG_MAX_INTERFACES 32
#define OVDRV_CFG_MAX_WHITE_MACS 10
#define OVDRV_CFG_MAX_SITES 30
#define OVDRV_CFG_MAX_BLACK_MACS 30
#define OVDRV_CFG_MAX_COMMANDS 20

struct ovdrv_config_iface_item {
    char name[36];         /* 0: an adapter's short_name as in Iftab */
    uint32_t external;     /* 36: 1 external, 0 internal */
    uint32_t gateway;      /* 40: virtual gateway of the internal network */
    uint32_t gateway_mask; /* 44 */
};
static_assert(sizeof(ovdrv_config_iface_item) == 48, "ovdrv_config_iface_item");
static_assert(offsetof(ovdrv_config_iface_item, external) == 36, "ovdrv_config_iface_item");
static_assert(offsetof(ovdrv_config_iface_item, gateway) == 40, "ovdrv_config_iface_item");
static_assert(offsetof(ovdrv_config_iface_item, gateway_mask) == 44, "ovdrv_config_iface_item");

/* The record of OVDRV_CTL_CONFIG, passed in the request's output buffer and
 * only read by the driver.  Senders zero it before filling. */
struct ovdrv_config_record {
    uint32_t sections;                                            /* 0 */
    uint32_t interface_count;                                     /* 4 */
    ovdrv_config_iface_item interfaces[OVDRV_CFG_MAX_INTERFACES]; /* 8 */
    uint32_t white_mac_count;                                     /* 1544 */
    uint8_t white_macs[OVDRV_CFG_MAX_WHITE_MACS][6];              /* 1548 */
    uint32_t site_count;                                          /* 1608 */
    char sites[OVDRV_CFG_MAX_SITES][256];                         /* 1612 */
    uint32_t black_mac_count;                                     /* 9292 */
    uint8_t black_macs[OVDRV_CFG_MAX_BLACK_MACS][6];              /* 9296 */
    uint32_t command_count;                                       /* 9476 */
    ovdrv_user_command commands[OVDRV_CFG_MAX_COMMANDS];          /* 9480 */
    uint16_t http_port;                                           /* 14680: host order */
    uint16_t https_port;                                          /* 14682: host order */
    uint32_t idle_timeout;                                        /* 14684: seconds */
    uint32_t grace_period;                                        /* 14688: seconds */
    uint32_t grace_up_rate;                                       /* 14692: 128 B/s units */
    uint32_t grace_down_rate;                                     /* 14696: 128 B/s units */
    uint32_t flags;                                               /* 14700: mode word */
    uint16_t web_filter_port;                                     /* 14704: host order */
    uint16_t pad;                                                 /* 14706 */
};
static_assert(sizeof(ovdrv_config_record) == 14708, "ovdrv_config_record");
static_assert(offsetof(ovdrv_config_record, interface_count) == 4, "ovdrv_config_record");
static_assert(offsetof(ovdrv_config_record, interfaces) == 8, "ovdrv_config_record");
static_assert(offsetof(ovdrv_config_record, white_mac_count) == 1544, "ovdrv_config_record");
static_assert(offsetof(ovdrv_config_record, white_macs) == 1548, "ovdrv_config_record");
static_assert(offsetof(ovdrv_config_record, site_count) == 1608, "ovdrv_config_record");
static_assert(offsetof(ovdrv_config_record, sites) == 1612, "ovdrv_config_record");
static_assert(offsetof(ovdrv_config_record, black_mac_count) == 9292, "ovdrv_config_record");
static_assert(offsetof(ovdrv_config_record, black_macs) == 9296, "ovdrv_config_record");
static_assert(offsetof(ovdrv_config_record, command_count) == 9476, "ovdrv_config_record");
static_assert(offsetof(ovdrv_config_record, commands) == 9480, "ovdrv_config_record");
static_assert(offsetof(ovdrv_config_record, http_port) == 14680, "ovdrv_config_record");
static_assert(offsetof(ovdrv_config_record, https_port) == 14682, "ovdrv_config_record");
static_assert(offsetof(ovdrv_config_record, idle_timeout) == 14684, "ovdrv_config_record");
static_assert(offsetof(ovdrv_config_record, grace_period) == 14688, "ovdrv_config_record");
static_assert(offsetof(ovdrv_config_record, grace_up_rate) == 14692, "ovdrv_config_record");
static_assert(offsetof(ovdrv_config_record, grace_down_rate) == 14696, "ovdrv_config_record");
static_assert(offsetof(ovdrv_config_record, flags) == 14700, "ovdrv_config_record");
static_assert(offsetof(ovdrv_config_record, web_filter_port) == 14704, "ovdrv_config_record");
static_assert(offsetof(ovdrv_config_record, pad) == 14706, "ovdrv_config_record");

/* ------------------------------------------------------ log and debug -- */

#define OVDRV_LOG_TEXT 1u        /* the only record kind */
#define OVDRV_LOG_MAX_TEXT 1023u /* characters of a record's text */

/* Head of one record of the log ring and of the OVDRV_CTL_LOG output.
 * Records follow each other without alignment: the text (text length + 1
 * bytes with its terminating zero) and two padding bytes follow the head, so
 * size = 12 + text length + 3.  Read records with memcpy. */
struct ovdrv_log_record {
    uint32_t kind; /* 0: OVDRV_LOG_TEXT */
    uint32_t time; /* 4: Unix seconds */
    uint32_t size; /* 8: of the whole record */
};
static_assert(sizeof(ovdrv_log_record) == 12, "ovdrv_log_record");
static_assert(offsetof(ovdrv_log_record, time) == 4, "ovdrv_log_record");
static_assert(offsetof(ovdrv_log_record, size) == 8, "ovdrv_log_record");
#define OVDRV_LOG_RECORD_SIZE(text_length) (12u + (text_length) + 3u)

#define OVDRV_DEBUG_READ 0u
#define OVDRV_DEBUG_FREE 1u

/* Input of OVDRV_CTL_DEBUG (exactly 16 bytes). */
struct ovdrv_debug_request {
    uint32_t op;          /* 0: OVDRV_DEBUG_READ or OVDRV_DEBUG_FREE */
    uint32_t mask;        /* 4: debug mask to set when the debug ring is created */
    uint32_t reserved[2]; /* 8: not read */
};
static_assert(sizeof(ovdrv_debug_request) == 16, "ovdrv_debug_request");
static_assert(offsetof(ovdrv_debug_request, mask) == 4, "ovdrv_debug_request");
static_assert(offsetof(ovdrv_debug_request, reserved) == 8, "ovdrv_debug_request");

#endif
