/*
 * sharing.cc - connection sharing from the nftables ruleset (the rules of
 * what counts are in sharing.h).
 *
 * nft's JSON listing is read whole (up to SH_MAX_LISTING, and always to its
 * end, so that nft never blocks on a full pipe), parsed, and each rule that
 * holds a masquerade statement is judged by its matches.  nft writes a
 * match as {"match": {"op": ..., "left": ..., "right": ...}} with the left
 * side {"payload": {"protocol": "ip", "field": "saddr"}} or
 * {"meta": {"key": "oifname"}}, and the right side a value, a
 * {"prefix": ...}, a {"range": [...]}, an anonymous {"set": [...]} or
 * "@name" for a set that the listing gives as an object of its own.  What
 * this reader cannot make out rules nothing out, so an unknown form errs
 * towards "shared".  The program override is set only by tests, before any
 * thread calls; it is guarded by a mutex all the same.
 */
#include "platform/sharing/sharing.h"
#include "platform/proc/proc.h"
#include "platform/sharing/json.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ifaddrs.h>
#include <map>
#include <mutex>
#include <net/if.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

std::mutex override_lock;
std::string override_program;

using shjson::value;

/* An inclusive range of host-order addresses. */
struct span {
    uint32_t low, high;
};

/* The listing's judge: the scope, and the named sets by family, table and
 * name. */
struct judge {
    const sh_scope *scope;
    std::vector<std::string> externals;
    std::map<std::string, const value *> sets;

    static std::string set_key(const value &owner, const std::string &name)
    {
        const value *family = owner.get("family");
        const value *table = owner.get("table");
        return (family && family->is_string() ? family->text : "") + "/" +
               (table && table->is_string() ? table->text : "") + "/" + name;
    }
};

bool dotted(const std::string &text, uint32_t *address)
{
    in_addr a;
    if (inet_pton(AF_INET, text.c_str(), &a) != 1)
        return false;
    *address = ntohl(a.s_addr);
    return true;
}

/* One element of an address set; false when it is of no form known here. */
bool address_span(const value &e, span *out)
{
    if (e.is_string()) {
        uint32_t a = 0;
        if (!dotted(e.text, &a))
            return false;
        *out = {a, a};
        return true;
    }
    if (const value *wrapped = e.get("elem")) /* an element with options */
        return wrapped->get("val") && address_span(*wrapped->get("val"), out);
    if (const value *prefix = e.get("prefix")) {
        const value *addr = prefix->get("addr");
        const value *len = prefix->get("len");
        uint32_t a = 0;
        if (!addr || !addr->is_string() || !dotted(addr->text, &a) || !len ||
            len->kind != value::number)
            return false;
        long n = strtol(len->text.c_str(), nullptr, 10);
        if (n < 0 || n > 32)
            return false;
        uint32_t mask = n == 0 ? 0 : 0xFFFFFFFFu << (32 - n);
        *out = {a & mask, (a & mask) | ~mask};
        return true;
    }
    if (const value *range = e.get("range")) {
        uint32_t a = 0, b = 0;
        if (range->kind != value::array || range->items.size() != 2 ||
            !range->items[0].is_string() || !range->items[1].is_string() ||
            !dotted(range->items[0].text, &a) || !dotted(range->items[1].text, &b))
            return false;
        *out = {a, b};
        return true;
    }
    return false;
}

/* The elements of a match's right side: an anonymous set's, a named set's
 * ("@name"), or the value itself.  False when a named set is unknown. */
bool elements_of(const judge &j, const value &rule, const value &right,
                 std::vector<const value *> *out)
{
    const value *list = nullptr;
    if (right.is_string() && !right.text.empty() && right.text[0] == '@') {
        auto it = j.sets.find(judge::set_key(rule, right.text.substr(1)));
        if (it == j.sets.end())
            return false;
        list = it->second;
        if (!list) /* a set without elements */
            return true;
    } else if (const value *set = right.get("set")) {
        list = set;
    }
    if (!list) {
        out->push_back(&right);
        return true;
    }
    if (list->kind != value::array) {
        out->push_back(list);
        return true;
    }
    for (const value &e : list->items)
        out->push_back(&e);
    return true;
}

bool name_matches(const std::string &pattern, const std::string &name)
{
    if (!pattern.empty() && pattern.back() == '*')
        return name.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
    return pattern == name;
}

/* Whether an ip saddr match rules out every client network. */
bool saddr_excludes(const judge &j, const std::string &op,
                    const std::vector<const value *> &elements)
{
    const sh_scope *s = j.scope;
    if (!s || s->client_count == 0)
        return false;
    std::vector<span> spans;
    for (const value *e : elements) {
        span sp;
        if (!address_span(*e, &sp))
            return false;
        spans.push_back(sp);
    }
    for (size_t i = 0; i < s->client_count; i++) {
        uint32_t low = s->clients[i].address & s->clients[i].mask;
        uint32_t high = low | ~s->clients[i].mask;
        bool overlaps = false, inside = false;
        for (const span &sp : spans) {
            overlaps = overlaps || (sp.low <= high && low <= sp.high);
            inside = inside || (sp.low <= low && high <= sp.high);
        }
        if (op == "!=" ? !inside : overlaps)
            return false; /* this client network's traffic passes */
    }
    return true;
}

/* Whether an interface match rules out leaving (out) or arriving from the
 * client side (!out) through every external interface. */
bool interface_excludes(const judge &j, bool out, const std::string &op,
                        const std::vector<const value *> &elements)
{
    if (j.externals.empty())
        return false;
    for (const value *e : elements)
        if (!e->is_string())
            return false;
    if (!out) {
        /* clients come in on internal interfaces: a rule for traffic that
         * came in on external ones only is not theirs */
        if (op == "!=")
            return false;
        for (const value *e : elements) {
            bool external = false;
            for (const std::string &x : j.externals)
                external = external || (!e->text.empty() && e->text.back() != '*' && e->text == x);
            if (!external)
                return false;
        }
        return true;
    }
    for (const std::string &x : j.externals) {
        bool matched = false;
        for (const value *e : elements)
            matched = matched || name_matches(e->text, x);
        if (op == "!=" ? !matched : matched)
            return false; /* traffic can leave through x */
    }
    return true;
}

/* Whether one match rules out the scope's traffic. */
bool match_excludes(const judge &j, const value &rule, const value &m)
{
    const value *op = m.get("op");
    const value *left = m.get("left");
    const value *right = m.get("right");
    if (!op || !op->is_string() || !left || !right)
        return false;
    std::string o = op->text == "in" ? "==" : op->text;
    if (o != "==" && o != "!=")
        return false;
    if (const value *payload = left->get("payload")) {
        const value *protocol = payload->get("protocol");
        const value *field = payload->get("field");
        if (protocol && protocol->is_string() && protocol->text == "ip6")
            return true; /* IPv6 only */
        if (!protocol || !protocol->is_string() || protocol->text != "ip" || !field ||
            !field->is_string() || field->text != "saddr")
            return false;
        std::vector<const value *> elements;
        return elements_of(j, rule, *right, &elements) && saddr_excludes(j, o, elements);
    }
    const value *meta = left->get("meta");
    const value *key = meta ? meta->get("key") : nullptr;
    if (!key || !key->is_string())
        return false;
    if (key->text == "nfproto" && right->is_string())
        return (o == "==" && right->text == "ipv6") || (o == "!=" && right->text == "ipv4");
    bool out = key->text == "oifname" || key->text == "oif";
    bool in = key->text == "iifname" || key->text == "iif";
    if (!out && !in)
        return false;
    std::vector<const value *> elements;
    return elements_of(j, rule, *right, &elements) && interface_excludes(j, out, o, elements);
}

/* Whether a rule masquerades the scope's traffic. */
bool rule_counts(const judge &j, const value &rule)
{
    const value *expr = rule.get("expr");
    if (!expr || expr->kind != value::array)
        return false;
    bool masquerade = false;
    for (const value &e : expr->items)
        masquerade = masquerade || e.get("masquerade") != nullptr;
    if (!masquerade)
        return false;
    const value *family = rule.get("family");
    if (family && family->is_string() && family->text == "ip6")
        return false;
    for (const value &e : expr->items) {
        const value *m = e.get("match");
        if (m && match_excludes(j, rule, *m))
            return false;
    }
    return true;
}

/* Reads fd to its end into *text; false when it holds more than
 * SH_MAX_LISTING bytes. */
bool read_listing(int fd, std::string *text)
{
    char buf[65536];
    bool fits = true;
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        if (fits && text->size() + (size_t)n > SH_MAX_LISTING) {
            fits = false;
            text->clear();
            text->shrink_to_fit();
        }
        if (fits)
            text->append(buf, (size_t)n);
    }
    return fits;
}

int judge_listing(const std::string &text, judge *j)
{
    value root;
    if (!shjson::parse(text.data(), text.size(), &root))
        return -1;
    const value *list = root.get("nftables");
    if (!list || list->kind != value::array)
        return -1;
    for (const value &o : list->items)
        if (const value *set = o.get("set")) {
            const value *name = set->get("name");
            if (name && name->is_string())
                j->sets[judge::set_key(*set, name->text)] = set->get("elem");
        }
    for (const value &o : list->items)
        if (const value *rule = o.get("rule"))
            if (rule_counts(*j, *rule))
                return 1;
    return 0;
}

int scan(int fd, const sh_scope *scope, const std::vector<std::string> &more_names)
{
    std::string text;
    if (!read_listing(fd, &text))
        return -1;
    judge j;
    j.scope = scope;
    for (size_t i = 0; scope && i < scope->external_name_count; i++)
        if (scope->external_names[i] && scope->external_names[i][0])
            j.externals.push_back(scope->external_names[i]);
    j.externals.insert(j.externals.end(), more_names.begin(), more_names.end());
    return judge_listing(text, &j);
}

/* The names of the namespace's interfaces that hold one of the scope's
 * external addresses. */
std::vector<std::string> names_of_addresses(const sh_scope *scope)
{
    std::vector<std::string> names;
    if (!scope || scope->external_address_count == 0)
        return names;
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return names;
    for (ifaddrs *a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_name)
            continue;
        uint32_t held = ntohl(reinterpret_cast<sockaddr_in *>(a->ifa_addr)->sin_addr.s_addr);
        for (size_t i = 0; i < scope->external_address_count; i++)
            if (scope->external_addresses[i] != 0 && scope->external_addresses[i] == held)
                names.push_back(a->ifa_name);
    }
    freeifaddrs(list);
    return names;
}

} // namespace

int sh_scan_listing(int fd, const sh_scope *scope)
{
    return scan(fd, scope, {});
}

void sh_set_nft_program(const char *path)
{
    std::lock_guard<std::mutex> g(override_lock);
    override_program = path != nullptr ? path : "";
}

int sh_masquerade_active(const sh_scope *scope)
{
    char program[4096];
    {
        std::lock_guard<std::mutex> g(override_lock);
        if (!override_program.empty())
            snprintf(program, sizeof program, "%s", override_program.c_str());
        else if (pr_find_program("nft", program, sizeof program) != 0)
            return -1;
    }
    std::vector<std::string> names = names_of_addresses(scope);
    int out[2];
    if (pr_create_pipe(out) != 0)
        return -1;
    const char *argv[] = {program, "-j", "list", "ruleset", nullptr};
    pr_startup st = {-1, out[1], -1};
    uint32_t pid = 0;
    int rc = pr_create_process(argv, &st, &pid);
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        return -1;
    }
    int result = scan(out[0], scope, names);
    close(out[0]);
    int status = 0;
    if (pr_wait_child(pid, &status) != 0)
        status = errno == ECHILD ? 0 : -1; /* reaped by a SIGCHLD the caller ignores */
    return status == 0 ? result : -1;
}
