/*
 * host_config.cc - the driver host's command line and the registry values
 * it writes for the driver: per binding, the protocol's UpperBindings, the
 * adapter's connection, its service and instance (from which the driver
 * makes its short name) and its TCP/IP addresses.
 *
 * The adapters' identifiers are derived from the interface names (a hash),
 * so a restart with the same configuration writes the same keys.
 */
#include "driver/olvaned/host_config.h"

#include "driver/adapters.h"
#include "driver/binding.h"
#include "driver/nat.h"
#include "platform/ndis/ndis_linux.h"
#include "platform/registry/registry.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Turns the command line into a host_config and the config into registry keys. host_parse_args
// fills in the names and address of each binding and checks the list as a whole;
// host_name_bindings then derives the identifiers, the section key and the short name from those
// names. It has to run before host_write_registry or host_remove_registry, because both build
// their key paths from what it sets. Nothing is kept between calls except the config itself, and
// routines that can fail return -1 with a message in the caller's buffer.
#define PROTOCOL_KEY "SYSTEM\\CurrentControlSet\\Services\\Olvane\\Parameters\\Adapters\\"
// Linux holds an interface name in 16 bytes including the terminating NUL, which leaves 15
// characters.
#define IFNAME_MAX 15u

namespace
{

/* Names the kernel accepts and that are safe in a key path or a path. */
bool valid_name(const std::string &name, size_t max)
{
    // "." and ".." pass the character test below but would name a directory once the name is
    // joined to a path, so they are refused here.
    if (name.empty() || name.size() > max || name == "." || name == "..")
        return false;
    // The loop variable is unsigned char because isalnum is undefined for negative values, which a
    // plain char can hold for bytes above 127. Slash, backslash and colon all fail the test, so a
    // name stays one component of a path or key.
    for (unsigned char c : name)
        if (!(isalnum(c) || c == '-' || c == '_' || c == '.'))
            return false;
    return true;
}

bool valid_ifname(const std::string &name)
{
    return valid_name(name, IFNAME_MAX);
}

// Reads A.B.C.D with an optional /N. The address comes out in network order as inet_pton leaves
// it, and without a slash the prefix is 32, a single host. *ip and *prefix may already be written
// when -1 is returned, so a caller must not use them after a failure.
int parse_address(const std::string &text, uint32_t *ip, int *prefix)
{
    size_t slash = text.find('/');
    // Without a slash, find gives npos and substr then takes the whole text.
    std::string addr = text.substr(0, slash);
    struct in_addr in;
    if (inet_pton(AF_INET, addr.c_str(), &in) != 1)
        return -1;
    *ip = in.s_addr;
    *prefix = 32;
    if (slash != std::string::npos) {
        const std::string p = text.substr(slash + 1);
        // One or two digits are required before atoi sees the text, so an empty prefix, a sign, a
        // space or "/024" is refused and atoi cannot overflow. "/33" gets through here and is
        // stopped by the range test below.
        if (p.empty() || p.size() > 2 || !isdigit((unsigned char)p[0]) ||
            (p.size() == 2 && !isdigit((unsigned char)p[1])))
            return -1;
        *prefix = atoi(p.c_str());
        if (*prefix > 32)
            return -1;
    }
    return 0;
}

/* LOWER[:UPPER[:A.B.C.D/N]] */
int parse_binding(const char *text, host_binding *b, char *error, size_t size)
{
    std::string s = text;
    std::vector<std::string> parts;
    size_t at = 0;
    for (;;) {
        size_t colon = s.find(':', at);
        parts.push_back(s.substr(at, colon == std::string::npos ? std::string::npos : colon - at));
        if (colon == std::string::npos)
            break;
        at = colon + 1;
    }
    if (parts.size() > 3) {
        snprintf(error, size, "--bind %s: LOWER[:UPPER[:ADDRESS/PREFIX]] expected", text);
        return -1;
    }
    b->lower = parts[0];
    // An absent or empty UPPER becomes "ov" plus the lower name, cut to what the kernel accepts:
    // eth0 gives oveth0, while a 15-character name loses its last two characters. Two long names
    // differing only there get the same device and are refused as bound twice in host_parse_args.
    b->tap =
        parts.size() > 1 && !parts[1].empty() ? parts[1] : ("ov" + parts[0]).substr(0, IFNAME_MAX);
    if (!valid_ifname(b->lower) || !valid_ifname(b->tap)) {
        snprintf(error, size, "--bind %s: not an interface name", text);
        return -1;
    }
    if (parts.size() > 2 && parse_address(parts[2], &b->ip, &b->prefix) != 0) {
        snprintf(error, size, "--bind %s: not an address with a prefix length", text);
        return -1;
    }
    return 0;
}

// The identifiers in the registry come from this hash, so changing a constant or the order of the
// xor and the multiplication would give every adapter new keys. The multiplication wraps modulo
// 2^64, which is well defined for an unsigned type.
uint64_t fnv(const std::string &text)
{
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

std::string guid_of(const std::string &seed)
{
    // Two hashes of the same seed, told apart by where the fixed text is added, supply the 128
    // bits of the identifier: a fills the first three groups and b the last two. The result is 38
    // characters with its braces, which fits text with its NUL.
    uint64_t a = fnv("olvane:" + seed), b = fnv(seed + ":olvane");
    char text[40];
    snprintf(text, sizeof text, "{%08X-%04X-%04X-%04X-%012llX}", (unsigned)(a >> 32),
             (unsigned)((a >> 16) & 0xFFFF), (unsigned)(a & 0xFFFF), (unsigned)(b >> 48),
             (unsigned long long)(b & 0xFFFFFFFFFFFFull));
    return text;
}

/* The service and instance number that make the short name: the name's
 * trailing number when it has one without a leading zero (eth1 is eth
 * and 1), else the whole name and the binding's position (from 1). */
void service_and_instance(const std::string &name, size_t position, std::string *service,
                          unsigned *instance)
{
    size_t digits = 0;
    // At most four trailing digits are counted, so the instance stays below 10000 and veth12345
    // splits into veth1 and 2345.
    while (digits < name.size() && digits < 4 &&
           isdigit((unsigned char)name[name.size() - 1 - digits]))
        digits++;
    std::string number = name.substr(name.size() - digits);
    // A name made only of counted digits keeps no service part, and a number such as 01 would lose
    // its zero when printed again, so both take the fallback: eth01 as the second binding becomes
    // service eth01, instance 2. A lone 0 is accepted, so eth0 is eth and 0.
    if (digits > 0 && digits < name.size() && (number == "0" || number[0] != '0')) {
        *service = name.substr(0, name.size() - digits);
        *instance = (unsigned)atoi(number.c_str());
        return;
    }
    *service = name;
    *instance = (unsigned)position;
}

// Creates the key if need be, writes one value and closes the key whether or not the write worked.
// The message carries the first failure, from either the key or the value.
int set_value(const std::string &key, const char *name, uint32_t type, const void *data,
              uint32_t size, char *error, size_t error_size)
{
    kr_key *k = nullptr;
    int r = kr_create_key(KR_ROOT_MACHINE, key.c_str(), &k);
    if (r == KR_OK) {
        r = kr_set_value(k, name, type, data, size);
        kr_close_key(k);
    }
    if (r != KR_OK) {
        snprintf(error, error_size, "registry %s\\%s: %s", key.c_str(), name, kr_strerror(r));
        return -1;
    }
    return 0;
}

int set_string(const std::string &key, const char *name, const std::string &value, char *error,
               size_t error_size)
{
    // The size counts the terminating NUL, which is stored as part of a KR_SZ value.
    return set_value(key, name, KR_SZ, value.c_str(), (uint32_t)value.size() + 1, error,
                     error_size);
}

// Failures are ignored: when the key cannot be opened there is nothing to delete, and the caller
// only wants the value gone.
void delete_value(const std::string &key, const char *name)
{
    kr_key *k = nullptr;
    if (kr_open_key(KR_ROOT_MACHINE, key.c_str(), KR_WRITE, &k) == KR_OK) {
        kr_delete_value(k, name);
        kr_close_key(k);
    }
}

/* A count of option from 1 to max, in decimal; -1 with a message. */
int count_of(const char *option, const char *v, unsigned long max, unsigned long *out, char *error,
             size_t size)
{
    char *end = nullptr;
    // strtoul reports overflow only through errno and does not clear it on success, so an old
    // error would otherwise look like a bad number.
    errno = 0;
    unsigned long n = strtoul(v, &end, 10);
    // The first character must be a digit because strtoul itself accepts leading spaces and signs
    // and would turn "-1" into a huge value. *end catches trailing text such as "8x", and *out is
    // written only when every test passes.
    if (!isdigit((unsigned char)v[0]) || !end || *end || errno != 0 || n == 0 || n > max) {
        snprintf(error, size, "%s %s: not a number from 1 to %lu", option, v, max);
        return -1;
    }
    *out = n;
    return 0;
}

} // namespace

const char *host_usage()
{
    // The limits and defaults in this text are typed in by hand, while host_parse_args checks
    // against OVDRV_NAT_POOL_SIZE, ND_RECEIVE_LANES and NDL_MAX_WORKERS. A change to one of those
    // constants needs a change here too.
    return "usage: olvaned [options] --bind LOWER[:UPPER[:ADDRESS/PREFIX]]...\n"
           "  --bind LOWER[:UPPER[:ADDRESS/PREFIX]]\n"
           "                      bind the interface LOWER and offer the IP stack the upper\n"
           "                      device UPPER for it (a veth pair's end; default\n"
           "                      ov<LOWER>), with ADDRESS on it\n"
           "  --lower-netns NAME  the lower interfaces live in network namespace NAME\n"
           "                      (a name under /run/netns, or a path)\n"
           "  -f, --foreground    stay in the foreground\n"
           "  --log FILE          the driver's event-log texts (default $OLVANE_EVENT_LOG,\n"
           "                      else /var/log/olvane-events.log)\n"
           "  --control PATH      the control device (default $OLVANE_CONTROL_DEVICE, else\n"
           "                      /run/olvane/control)\n"
           "  --pidfile FILE      write the process id there once every adapter is bound\n"
           "  --state FILE        the snapshot of the sessions, translations and settings,\n"
           "                      written every second and at a stop, read back at start\n"
           "                      (default $OLVANE_STATE_FILE, else \"state\" beside the\n"
           "                      control device: /run/olvane/state)\n"
           "  --debug MASK        the driver's debug mask (its texts go to the log file)\n"
           "  --nat-client-ports N\n"
           "                      ports one client may hold in each translation pool,\n"
           "                      1 to 32768 (default 8192, a quarter)\n"
           "  --receive-queues N  receive queues of each interface and upper device, served\n"
           "                      side by side (a flow's frames stay on one), 1 to 8\n"
           "                      (default: half the CPUs rounded up, at most 8)\n"
           "  --workers N         threads that serve the queues, 1 to 16 (default: two for\n"
           "                      each queue and one, at most the CPUs)\n"
           "The registry store is $KIV_REGISTRY_DIR (default /var/lib/tellurix/registry).\n";
}

// Takes the options from left to right: each --bind adds a binding, and a repeated option with a
// value replaces the earlier one. The first bad argument ends the parse with -1, leaving in *c
// what was stored before it.
int host_parse_args(int argc, char **argv, host_config *c, char *error, size_t size)
{
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        // Steps i onto the option's value, so the loop does not read it again as an option. The
        // value is taken as it stands, even when it begins with a dash.
        auto value = [&](const char *name) -> const char * {
            if (i + 1 >= argc) {
                snprintf(error, size, "%s needs a value", name);
                return nullptr;
            }
            return argv[++i];
        };
        const char *v = nullptr;
        if (arg == "-f" || arg == "--foreground") {
            c->foreground = true;
        } else if (arg == "-h" || arg == "--help") {
            c->help = true;
        } else if (arg == "--bind") {
            if (!(v = value("--bind")))
                return -1;
            host_binding b;
            if (parse_binding(v, &b, error, size) != 0)
                return -1;
            c->bindings.push_back(b);
        } else if (arg == "--lower-netns") {
            if (!(v = value("--lower-netns")))
                return -1;
            std::string ns = v;
            // A bare name is looked up under /run/netns and must therefore pass valid_name; text
            // with a slash is taken as a path unchanged.
            if (ns.find('/') == std::string::npos) {
                if (!valid_name(ns, 64)) {
                    snprintf(error, size, "--lower-netns %s: not a namespace name", v);
                    return -1;
                }
                ns = "/run/netns/" + ns;
            }
            c->lower_netns = ns;
        } else if (arg == "--log") {
            if (!(v = value("--log")))
                return -1;
            c->log_file = v;
        } else if (arg == "--control") {
            if (!(v = value("--control")))
                return -1;
            c->control_path = v;
        } else if (arg == "--pidfile") {
            if (!(v = value("--pidfile")))
                return -1;
            c->pid_file = v;
        } else if (arg == "--state") {
            if (!(v = value("--state")))
                return -1;
            if (!*v) {
                snprintf(error, size, "--state needs a file");
                return -1;
            }
            c->state_file = v;
        } else if (arg == "--debug") {
            if (!(v = value("--debug")))
                return -1;
            char *end = nullptr;
            // Base 0 lets the mask be given as decimal, as hex with 0x or as octal with a leading
            // 0: 0x10 is 16 and 010 is 8.
            unsigned long mask = strtoul(v, &end, 0);
            if (!end || *end || mask > 0xFFFFFFFFul) {
                snprintf(error, size, "--debug %s: not a number", v);
                return -1;
            }
            c->debug_mask = (uint32_t)mask;
        } else if (arg == "--nat-client-ports") {
            unsigned long ports = 0;
            if (!(v = value("--nat-client-ports")) ||
                count_of("--nat-client-ports", v, OVDRV_NAT_POOL_SIZE, &ports, error, size) != 0)
                return -1;
            c->nat_client_ports = (uint32_t)ports;
        } else if (arg == "--receive-queues") {
            if (!(v = value("--receive-queues")))
                return -1;
            // Only a single digit is accepted, compared as a character: an empty value fails the
            // first test and "12" fails on v[1].
            if (v[0] < '1' || v[0] > '0' + (int)ND_RECEIVE_LANES || v[1]) {
                snprintf(error, size, "--receive-queues %s: not a number from 1 to %u", v,
                         (unsigned)ND_RECEIVE_LANES);
                return -1;
            }
            c->receive_queues = v[0] - '0';
        } else if (arg == "--workers") {
            unsigned long n = 0;
            if (!(v = value("--workers")) ||
                count_of("--workers", v, NDL_MAX_WORKERS, &n, error, size) != 0)
                return -1;
            c->workers = (int)n;
        } else {
            snprintf(error, size, "unknown argument %s", argv[i]);
            return -1;
        }
    }
    // Help is honoured only after all arguments have parsed, and it skips the binding checks, so
    // --help alone succeeds without a --bind.
    if (c->help)
        return 0;
    if (c->bindings.empty()) {
        snprintf(error, size, "nothing to bind: give --bind at least once");
        return -1;
    }
    // Compares each binding with those before it. Both names must be unique, because the
    // identifiers are hashed from them and a repeat would make two bindings share keys.
    for (size_t i = 0; i < c->bindings.size(); i++)
        for (size_t j = 0; j < i; j++)
            if (c->bindings[i].lower == c->bindings[j].lower ||
                c->bindings[i].tap == c->bindings[j].tap) {
                snprintf(error, size, "%s is bound twice", c->bindings[i].lower.c_str());
                return -1;
            }
    return 0;
}

void host_name_bindings(host_config *c)
{
    for (size_t i = 0; i < c->bindings.size(); i++) {
        host_binding &b = c->bindings[i];
        // The "lower:" and "tap:" prefixes keep the two identifiers apart even when an interface
        // and an upper device have the same name.
        b.guid = guid_of("lower:" + b.lower);
        b.upper = guid_of("tap:" + b.tap);
        b.device = "\\DEVICE\\" + b.guid;
        b.section = PROTOCOL_KEY + b.guid;
        // The position counts from 1 and matters only for names without a usable trailing number,
        // so reordering the --bind options changes the short names of those bindings.
        // host_fastpath_attach later finds the driver's binding by this short name.
        service_and_instance(b.lower, i + 1, &b.service, &b.instance);
        b.short_name = b.service + std::to_string(b.instance);
    }
}

namespace
{

/* The keys of one binding's values. */
struct binding_keys {
    std::string pnp, network, connection, enum_key, tcpip;
};

// Both the writing and the removal take their paths from here, so what is removed matches what was
// written.
binding_keys keys_of(const host_binding &b)
{
    binding_keys k;
    k.pnp = "OLVANE\\NET\\" + b.lower;
    k.network = std::string(OVDRV_REG_NETWORK "\\") + b.guid;
    k.connection = k.network + "\\Connection";
    k.enum_key = std::string(OVDRV_REG_ENUM "\\") + k.pnp;
    k.tcpip = std::string(OVDRV_REG_SERVICES OVDRV_REG_TCPIP_INTERFACES) + b.guid;
    return k;
}

} // namespace

void host_remove_registry(const host_config &c)
{
    for (const host_binding &b : c.bindings) {
        const binding_keys k = keys_of(b);
        // The connection key is not in the list because it lies beneath the network key. Results
        // are ignored, so one key that cannot be deleted does not keep the others.
        for (const std::string *key : {&b.section, &k.network, &k.enum_key, &k.tcpip})
            kr_delete_key(KR_ROOT_MACHINE, key->c_str(), true);
    }
}

// Stops at the first value that cannot be written and leaves the earlier ones in place. Needs the
// names host_name_bindings sets.
int host_write_registry(const host_config &c, char *error, size_t size)
{
    for (const host_binding &b : c.bindings) {
        const binding_keys k = keys_of(b);
        const std::string &pnp = k.pnp, &connection = k.connection, &enum_key = k.enum_key,
                          &tcpip = k.tcpip;
        char driver[64];
        snprintf(driver, sizeof driver, "%s\\%04u", OVDRV_NET_CLASS_GUID, b.instance);
        if (set_string(b.section, OVDRV_UPPER_BINDINGS, b.upper, error, size) != 0 ||
            set_string(connection, "PnpInstanceID", pnp, error, size) != 0 ||
            set_string(connection, "Name", b.lower, error, size) != 0 ||
            set_string(enum_key, "Service", b.service, error, size) != 0 ||
            set_string(enum_key, "Driver", driver, error, size) != 0)
            return -1;
        // An address of zero stands for none given.
        if (b.ip) {
            char ip[INET_ADDRSTRLEN];
            struct in_addr in;
            in.s_addr = b.ip;
            inet_ntop(AF_INET, &in, ip, sizeof ip);
            uint32_t mask = b.prefix ? htonl(0xFFFFFFFFu << (32 - b.prefix)) : 0;
            char netmask[INET_ADDRSTRLEN];
            in.s_addr = mask;
            inet_ntop(AF_INET, &in, netmask, sizeof netmask);
            std::string ips = std::string(ip) + '\0' + '\0';
            std::string masks = std::string(netmask) + '\0' + '\0';
            if (set_value(tcpip, "IPAddress", KR_MULTI_SZ, ips.data(), (uint32_t)ips.size(), error,
                          size) != 0 ||
                set_value(tcpip, "SubnetMask", KR_MULTI_SZ, masks.data(), (uint32_t)masks.size(),
                          error, size) != 0)
                return -1;
        } else {
            /* an address left from an earlier configuration is not this one's */
            delete_value(tcpip, "IPAddress");
            delete_value(tcpip, "SubnetMask");
        }
    }
    return 0;
}
