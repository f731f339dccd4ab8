/*
 * Who makes way past a server's cap (the redirect servers and the staging
 * loops): the client address that holds the most of the server's
 * connections, so that a flood from a few addresses makes way for itself
 * and a client that holds fewer never pays for it, however fast the flood
 * comes back.
 *
 * SourceCounts keeps each address's count, by the address's low 16 bits:
 * exact for a client network of a /16 or smaller (addresses 65536 apart
 * share a count, and only their share is then the smaller).  Lock-free:
 * the counts are atomics and the heaviest slot is a hint, set when a count
 * grows past the one it names (it may name one that has shrunk since, until
 * another grows past it).  256 KB a server, in zeroed memory.
 *
 * WayChoice picks, of the candidates a loop holds (each list scanned oldest
 * first), one of the address that holds the most, and of that address's the
 * lowest rank, the oldest first.
 */
#ifndef KIVSOAP_SOURCES_H
#define KIVSOAP_SOURCES_H

#include <atomic>
#include <stdint.h>

class SourceCounts
{
  public:
    static constexpr unsigned kSlots = 1u << 16;
    /* ip: an IPv4 address in host order (0 for another family) */
    static unsigned slot(uint32_t ip) { return ip & (kSlots - 1); }

    int held(uint32_t ip) const { return held_[slot(ip)].load(std::memory_order_relaxed); }
    void add(uint32_t ip)
    {
        grew(slot(ip), held_[slot(ip)].fetch_add(1, std::memory_order_relaxed) + 1);
    }
    /* adds ip unless it holds limit already (false): of the loops that try
     * at once for an address's last one, one takes it */
    bool add_below(uint32_t ip, int limit)
    {
        std::atomic<int> &n = held_[slot(ip)];
        for (int now = n.load(std::memory_order_relaxed); now < limit;)
            if (n.compare_exchange_weak(now, now + 1, std::memory_order_relaxed)) {
                grew(slot(ip), now + 1);
                return true;
            }
        return false;
    }
    void remove(uint32_t ip) { held_[slot(ip)].fetch_sub(1, std::memory_order_relaxed); }
    /* what the heaviest address holds */
    int most() const
    {
        return held_[heaviest_.load(std::memory_order_relaxed)].load(std::memory_order_relaxed);
    }
    /*
     * Whether an address that holds `held` is near enough the heaviest to
     * make way (within an eighth of its count): one of a lighter address
     * is left while a loop holds some of the heaviest's.  Several flooding
     * addresses of about the same count all qualify; a client whose
     * connections come at the rate of its requests holds well under theirs.
     */
    bool near_most(int held) const { return held * 8 >= most() * 7; }

  private:
    void grew(unsigned s, int n)
    {
        unsigned top = heaviest_.load(std::memory_order_relaxed);
        if (top != s && n > held_[top].load(std::memory_order_relaxed))
            heaviest_.store(s, std::memory_order_relaxed);
    }
    std::atomic<int> held_[kSlots] = {};
    std::atomic<unsigned> heaviest_{0};
};

template <class Conn> class WayChoice
{
  public:
    explicit WayChoice(const SourceCounts &counts) : counts_(counts) {}

    /* c, of address ip (host order) and rank (lower makes way first) */
    void consider(Conn *c, uint32_t ip, int rank)
    {
        int held = counts_.held(ip);
        /* only a strictly better one replaces the one found (another loop
         * may change an address's count meanwhile: one address's are
         * ranked by their kind alone) */
        bool same = best_ && SourceCounts::slot(best_ip_) == SourceCounts::slot(ip);
        if (!best_ || (same && rank < rank_) || (!same && held > held_) ||
            (!same && held == held_ && rank < rank_)) {
            best_ = c;
            best_ip_ = ip;
            held_ = held;
            rank_ = rank;
        }
    }
    /* the one found, whatever its address's count; null when none */
    Conn *best() const { return best_; }
    /* the one found when its address holds near the most, else null */
    Conn *near_most() const { return best_ && counts_.near_most(held_) ? best_ : nullptr; }

  private:
    const SourceCounts &counts_;
    Conn *best_ = nullptr;
    uint32_t best_ip_ = 0;
    int held_ = 0, rank_ = 0;
};

#endif
