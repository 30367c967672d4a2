#pragma once

// The routing engine. It performs no input or output and owns no thread, lock or timer: the
// driver hands it each received frame with its interface, and takes from it two queues, the
// frames to send (`action_queue`) and the packets and decisions for the node layer
// (`event_queue`). Every operation takes the engine exclusively; the driver holds the node
// core's lock around each call and drains both queues afterwards.
//
// Times are unsigned milliseconds of the engine's monotonic clock since `start_instant`;
// additions to them saturate.

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "bravindle/core/announce.hpp"
#include "bravindle/core/error.hpp"
#include "bravindle/core/ifac.hpp"
#include "bravindle/core/packet.hpp"
#include "bravindle/core/result.hpp"
#include "bravindle/core/types.hpp"

namespace bravindle {

struct Link;

using TransportResult = Result<std::monostate, TransportSendError>;
inline TransportResult transport_ok() { return std::monostate{}; }

using PacketHashPrefix = std::array<std::uint8_t, 8>;
inline PacketHashPrefix hash_prefix(const Hash32& hash) {
  PacketHashPrefix p{};
  std::copy_n(hash.begin(), 8, p.begin());
  return p;
}
inline Hash16 truncated_hash(const Hash32& hash) {
  Hash16 t{};
  std::copy_n(hash.begin(), 16, t.begin());
  return t;
}

namespace detail {

// The 16 bytes of a table key that is one, else nullptr.
inline const Hash16* key_bytes16(const Hash16& k) { return &k; }
inline const Hash16* key_bytes16(const DestinationHash& k) { return &k.bytes; }
inline const Hash16* key_bytes16(const LinkId& k) { return &k.bytes; }

template <class K>
concept Bytes16Key = requires(const K& k) {
  { key_bytes16(k) } -> std::same_as<const Hash16*>;
};

inline std::uint64_t big_endian_word(const std::uint8_t* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
  return w;
}

// The order std::less gives 16-byte keys (byte by byte, unsigned), in two word comparisons: a
// table of a few hundred thousand packet hashes compares keys some twenty times a lookup, and
// an out-of-line memcmp per comparison was a tenth of a relay's time.
template <class K>
struct TableKeyLess {
  bool operator()(const K& a, const K& b) const {
    if constexpr (Bytes16Key<K>) {
      const std::uint8_t* x = key_bytes16(a)->data();
      const std::uint8_t* y = key_bytes16(b)->data();
      const std::uint64_t x0 = big_endian_word(x);
      const std::uint64_t y0 = big_endian_word(y);
      if (x0 != y0) return x0 < y0;
      return big_endian_word(x + 8) < big_endian_word(y + 8);
    } else {
      return std::less<K>{}(a, b);
    }
  }
};

}  // namespace detail

// A table that never refuses an insert: when full it evicts among its least recently written
// entries. Each write of a key takes a fresh sequence number, so `order_` runs from the least
// to the most recently written key; it holds each key's place in `entries_`, so an eviction or a
// write finds the entry without a search.
//
// With no `KeyHash` the entries are ordered by key, as `entries()` lists them, and a place is a
// map iterator (valid until its own entry goes). With one, they sit in a hash table, for a large
// table of random keys written once each (the reverse table's packet hashes), where a tree's
// lookup walked some twenty cache misses per packet; a place is then the element's address,
// which a rehash keeps where it would invalidate an iterator, and `entries()` lists them in no
// defined order.
template <class K, class V, class KeyHash = void>
class BoundedTable {
  static constexpr bool kHashed = !std::is_void_v<KeyHash>;
  // The hasher's type, or a stand-in that names no hash for an ordered table.
  using Hasher = std::conditional_t<kHashed, KeyHash, std::monostate>;
  using Entries =
      std::conditional_t<kHashed, std::unordered_map<K, std::pair<std::uint64_t, V>, Hasher>,
                         std::map<K, std::pair<std::uint64_t, V>, detail::TableKeyLess<K>>>;
  using Place = std::conditional_t<kHashed, typename Entries::value_type*,
                                   typename Entries::iterator>;

 public:
  // A bound of 0 is raised to 1: a table always holds at least its newest entry.
  explicit BoundedTable(std::size_t max_entries = 1)
    requires(!kHashed)
      : max_entries_(max_entries == 0 ? 1 : max_entries) {}
  BoundedTable(std::size_t max_entries, Hasher hash)
    requires(kHashed)
      : entries_(0, std::move(hash)), max_entries_(max_entries == 0 ? 1 : max_entries) {}
  // A copy's places point into its own entries. A move keeps the nodes, and the places with them.
  BoundedTable(const BoundedTable& other)
      : entries_(other.entries_), next_seq_(other.next_seq_), max_entries_(other.max_entries_) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      order_.emplace(it->second.first, place_of(it));
  }
  BoundedTable& operator=(const BoundedTable& other) {
    if (this != &other) *this = BoundedTable(other);
    return *this;
  }
  BoundedTable(BoundedTable&&) noexcept = default;
  BoundedTable& operator=(BoundedTable&&) noexcept = default;

  const V* get(const K& key) const {
    const auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second.second;
  }
  // In-place change; the entry keeps its place in the eviction order.
  V* get_mut(const K& key) {
    const auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second.second;
  }
  bool contains(const K& key) const { return entries_.contains(key); }

  // Evicts, when the table is full and `key` is new, the first of the (at most 64) oldest
  // entries that `evictable` accepts, else the oldest of all.
  template <class Pred>
  void insert(const K& key, V value, Pred evictable) {
    const std::uint64_t s = next_seq_++;
    // One search of the keys: `at` is where `key` is or (ordered) would go. Sequence numbers
    // only grow, so every new place in `order_` is at its end.
    auto at = [&] {
      if constexpr (kHashed)
        return entries_.find(key);
      else
        return entries_.lower_bound(key);
    }();
    const bool present = [&] {
      if constexpr (kHashed)
        return at != entries_.end();
      else
        return at != entries_.end() && !entries_.key_comp()(key, at->first);
    }();
    if (present) {
      order_.erase(at->second.first);
      at->second = {s, std::move(value)};
      order_.emplace_hint(order_.end(), s, place_of(at));
      return;
    }
    if (entries_.size() >= max_entries_ && !order_.empty()) {
      auto victim = order_.begin();
      auto look = order_.begin();
      for (int n = 0; n < kEvictionScan && look != order_.end(); ++n, ++look) {
        if (evictable(look->second->second.second)) {
          victim = look;
          break;
        }
      }
      const Place gone = victim->second;
      order_.erase(victim);
      if constexpr (kHashed) {
        entries_.erase(gone->first);
      } else if (gone == at) {
        at = entries_.erase(gone);
      } else {
        entries_.erase(gone);
      }
    }
    const auto placed = [&] {
      if constexpr (kHashed)
        return entries_.emplace(key, std::pair<std::uint64_t, V>{s, std::move(value)}).first;
      else
        return entries_.emplace_hint(at, key, std::pair<std::uint64_t, V>{s, std::move(value)});
    }();
    order_.emplace_hint(order_.end(), s, place_of(placed));
  }
  void insert(const K& key, V value) {
    insert(key, std::move(value), [](const V&) { return true; });
  }

  bool remove(const K& key) {
    const auto it = entries_.find(key);
    if (it == entries_.end()) return false;
    order_.erase(it->second.first);
    entries_.erase(it);
    return true;
  }

  // Removes every entry whose key and value `pred` accepts; returns how many went.
  template <class Pred>
  std::size_t remove_if(Pred pred) {
    std::size_t n = 0;
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (pred(it->first, it->second.second)) {
        order_.erase(it->second.first);
        it = entries_.erase(it);
        ++n;
      } else {
        ++it;
      }
    }
    return n;
  }

  // Removes entries from the least recently written on, while `pred` accepts the key and value;
  // returns how many went. Only the removed entries and the first kept one are looked at, so an
  // expiry by write age costs what it removes, where remove_if visits the whole table (a full
  // reverse table of 200,000 entries took some 36 ms a pass, stalling a busy relay's loop).
  template <class Pred>
  std::size_t remove_oldest_while(Pred pred) {
    std::size_t n = 0;
    while (!order_.empty()) {
      const Place at = order_.begin()->second;
      if (!pred(at->first, at->second.second)) break;
      order_.erase(order_.begin());
      if constexpr (kHashed)
        entries_.erase(at->first);
      else
        entries_.erase(at);
      ++n;
    }
    return n;
  }

  // The key written longest ago: the next one a full table evicts.
  const K* oldest() const { return order_.empty() ? nullptr : &order_.begin()->second->first; }

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::size_t max_entries() const { return max_entries_; }
  // Keys from the least to the most recently written.
  std::vector<K> keys_by_age() const {
    std::vector<K> out;
    for (const auto& [seq, at] : order_) out.push_back(at->first);
    return out;
  }
  const Entries& entries() const { return entries_; }

 private:
  static Place place_of(typename Entries::iterator it) {
    if constexpr (kHashed)
      return &*it;
    else
      return it;
  }

  static constexpr int kEvictionScan = 64;
  Entries entries_;
  std::map<std::uint64_t, Place> order_;
  std::uint64_t next_seq_ = 0;
  std::size_t max_entries_;
};

using RandomBlob = std::array<std::uint8_t, 10>;

struct PathEntry {
  std::vector<RandomBlob> random_blobs;
  std::uint64_t expires = 0;
  InterfaceId interface = 0;
  std::optional<Hash16> next_hop;
  std::optional<Hash16> via_peer;
  std::uint8_t hops = 0;
};

struct LinkEntry {
  DestinationHash destination_hash;
  std::uint64_t timestamp = 0;
  InterfaceId next_hop_interface = 0;
  InterfaceId receiving_interface = 0;
  std::uint64_t proof_timeout = 0;
  std::uint8_t remaining_hops = 0;
  std::uint8_t hops = 0;
  std::optional<std::array<std::uint8_t, 32>> destination_signing_key;
  bool validated = false;
};

struct ReverseEntry {
  std::uint64_t timestamp = 0;
  InterfaceId receiving_interface = 0;
  InterfaceId outbound_interface = 0;
};

struct AnnounceEntry {
  std::optional<std::uint64_t> retransmit_timeout;
  std::optional<InterfaceId> attached_interface;
  std::vector<std::uint8_t> raw;
  std::uint64_t received_at = 0;
  InterfaceId receiving_interface = 0;
  bool block_rebroadcasts = false;
  std::uint8_t hops = 0;
  std::uint8_t retries = 0;
  std::uint8_t local_rebroadcasts = 0;
};

// The drop reasons; the value is the index of the reason's counter.
enum class DropReason : std::uint8_t {
  OverheardTransportId,
  InvalidAnnounce,
  PlainGroupMultihop,
  NoPath,
  Ifac,
  Duplicate,
  AnnounceOverMaxHops,
  AnnounceReplay,
  AnnounceRateLimited,
  IngressBurstAnnounce,
  LrproofInvalid,
  LinkRepeatEcho,
  ForwardMaxHops,
  BlackholedAnnounce,
  SingleDecryptFail,
  GroupDecryptFail,
  UnknownContext,
  NoSuchInterface,
};
inline constexpr std::size_t kDropReasonCount = 18;
// "overheard-transport-id", ..., "no-such-interface".
const char* to_string(DropReason reason) noexcept;

enum class RelayOutcome : std::uint8_t { Forwarded = 0, NoPath = 1, Duplicate = 2, MaxHops = 3 };

struct DeliverLocal {
  std::unique_ptr<Packet> packet;
  DestinationHash destination_hash;
  InterfaceId receiving_interface = 0;
  std::optional<Hash32> packet_hash;
};
struct ProofCandidate {
  Hash32 packet_hash{};
  DestinationHash destination_hash;
  InterfaceId receiving_interface = 0;
  std::optional<Hash16> via_peer;
};
struct RelayDecided {
  std::optional<InterfaceId> interface_out;
  DestinationHash destination_hash;
  PacketHashPrefix packet_hash_prefix{};
  RelayOutcome outcome = RelayOutcome::Forwarded;
  std::uint8_t hops = 0;
};
struct PathFound {
  DestinationHash destination_hash;
  std::uint8_t hops = 0;
  InterfaceId receiving_interface = 0;
};
struct AnnounceReceived {
  ReceivedAnnounce announce;
  InterfaceId receiving_interface = 0;
};
// What closed the relay of an announce that was learned but not passed on: it answered a path
// request, the per-destination rate limit blocked it, or its interface's limit held it back.
// Trace words: "path_response", "rate_blocked", "rate_limited".
enum class RelayClosedBy : std::uint8_t { PathResponse, RateBlocked, RateLimited };
// The discovery path request pending for the announced destination, if any: none, one still
// open, or one whose deadline has passed. Trace words: "none", "open", "expired".
enum class DiscoveryState : std::uint8_t { None, Open, Expired };
const char* to_string(RelayClosedBy closed) noexcept;
const char* to_string(DiscoveryState discovery) noexcept;
const char* debug_name(RelayClosedBy closed) noexcept;
const char* debug_name(DiscoveryState discovery) noexcept;

// Why an accepted announce was learned but neither rebroadcast nor relayed.
struct AnnounceLearnedNotRelayed {
  DestinationHash destination_hash;
  RelayClosedBy closed = RelayClosedBy::PathResponse;
  DiscoveryState discovery = DiscoveryState::None;
};
// A proof for one of this node's receipts, always in the explicit 96-byte form; the node
// layer verifies it.
struct ReceiptProof {
  std::array<std::uint8_t, 96> proof{};
  Hash16 receipt_key{};
  DestinationHash destination_hash;
  Hash32 packet_hash{};
};
// Why an announce went out: 0 "transit", 1 "local", 2 "uncapped", 3 "path-response".
enum class AnnounceOccasion : std::uint8_t { Transit, Local, Uncapped, PathResponse };
const char* to_string(AnnounceOccasion occasion) noexcept;
struct AnnounceTransmitted {
  std::optional<InterfaceId> interface_out;  // none for a broadcast to all interfaces
  DestinationHash destination_hash;
  AnnounceOccasion occasion = AnnounceOccasion::Transit;
  std::uint8_t hops = 0;
};
// A path that expired in the maintenance pass.
struct PathLost {
  DestinationHash destination_hash;
};
// A receipt that timed out unproven, or was culled from a full receipt table.
struct DeliveryFailed {
  Hash16 packet_hash{};  // the receipt's key
};
// A path request for one of this node's own destinations; the node answers it with a fresh
// announce, marked as a path response, on the interface.
struct LocalPathRequest {
  DestinationHash destination_hash;
  InterfaceId interface = 0;
};
using TransportEvent =
    std::variant<DeliverLocal, ProofCandidate, RelayDecided, PathFound, AnnounceReceived,
                 AnnounceLearnedNotRelayed, ReceiptProof, AnnounceTransmitted, PathLost,
                 DeliveryFailed, LocalPathRequest>;

struct SendOnInterface {
  std::vector<std::uint8_t> frame;
  InterfaceId interface = 0;
  std::optional<Hash16> via_peer;
};
struct Broadcast {
  std::optional<InterfaceId> exclude;
  std::vector<std::uint8_t> frame;
  std::vector<InterfaceId> skip;
  std::optional<Hash16> via_peer;
};
using TransportAction = std::variant<SendOnInterface, Broadcast>;

// Settings fixed when the node builder makes the engine.
struct TransportSettings {
  bool enable_transport = false;
  std::uint8_t max_hops = 128;
  std::uint64_t path_expiry_secs = 604800;
  bool lrproof_hop_rewrite = false;
  std::uint64_t announce_echo_window_ms = 0;
  std::uint64_t announce_queue_max = 0;
  std::size_t max_random_blobs = 64;
  Hash16 transport_identity_hash{};
  // Whether the maintenance pass reports every path every five minutes.
  bool path_entries_dump = false;
};

// The nine bounds of the engine's tables, chosen by the node builder from a preset and the
// configuration's cap keys. Which tables each one bounds: see TransportStorage.
struct StorageCaps {
  std::uint64_t packet_cache = 1000000;       // c0, both generations together
  std::uint64_t known_identities = 50000;     // c1
  std::uint64_t paths = 32768;                // c2, `path_table_cap`
  std::uint64_t reverse_entries = 200000;     // c3, `reverse_table_cap`
  std::uint64_t link_entries = 8192;          // c4, `link_table_cap`
  std::uint64_t announce_entries = 16384;     // c5, `announce_table_cap`
  std::uint64_t destinations = 50000;         // c6, `destination_cap`
  std::uint64_t local_client_entries = 4096;  // c7
  std::uint64_t receipts = 1024;              // c8

  static StorageCaps defaults() { return {}; }
  static StorageCaps compact() { return {10000, 1000, 8192, 16384, 1024, 2048, 4096, 1024, 1024}; }
};
// The caps for a `[reticulum]` section: the compact preset when `storage_profile` is exactly
// "compact", else the default one, then each cap key that is present.
struct StorageCapKeys {
  std::optional<std::string> storage_profile;
  std::optional<std::uint64_t> path_table_cap;
  std::optional<std::uint64_t> reverse_table_cap;
  std::optional<std::uint64_t> link_table_cap;
  std::optional<std::uint64_t> announce_table_cap;
  std::optional<std::uint64_t> destination_cap;
};
StorageCaps choose_storage_caps(const StorageCapKeys& keys);

// One of this node's outstanding packet receipts, as the engine sees it.
struct Receipt {
  Hash32 packet_hash{};
  DestinationHash destination_hash;
  std::uint64_t sent_at = 0;
  std::uint64_t timeout_ms = 0;
  // Proven or otherwise settled; such a receipt lingers 30 s past its timeout, unreported.
  bool concluded = false;
};
// Whether a destination's cached announce has been used to answer for it; mark 1 keeps the
// cached announce when its path is gone.
struct KnownDestUse {
  std::uint64_t time = 0;
  std::uint8_t mark = 0;
};
// A seen path request: the destination hash followed by the request tag.
using PathRequestKey = std::array<std::uint8_t, 32>;

// Announce bookkeeping records.
struct AnnounceRate {
  std::uint64_t last_announce_at = 0;
  std::uint64_t blocked_until = 0;
  std::uint8_t rate_violations = 0;
};
// An interface's per-destination announce rate settings; seconds, violations.
struct AnnounceRateConfig {
  std::optional<std::uint64_t> target;
  std::optional<std::uint64_t> penalty;
  std::optional<std::uint64_t> grace;
};
// A path request waiting for an answer: who asked, and until when.
struct PendingPathRequest {
  InterfaceId interface = 0;
  std::uint64_t deadline = 0;
};
struct HeldAnnounce {
  std::vector<std::uint8_t> frame;
  std::uint8_t hops = 0;
};
// One interface's burst record, shared by the announce and the path-request burst tests.
struct BurstState {
  std::uint64_t created_at = 0;
  bool ingress_active = false;
  std::uint64_t ingress_activated_at = 0;
  std::uint64_t ingress_release_at = 0;
  bool path_request_active = false;
  std::uint64_t path_request_activated_at = 0;
};
struct KnownDozizoz {
  std::array<std::uint8_t, 32> public_key{};
  std::uint64_t received_at = 0;
};
// An identity whose announces are refused, as a management request recorded it.
struct BlackholeEntry {
  std::optional<double> until;  // wall-clock seconds, as the request gave them
  std::optional<std::string> reason;
  Hash16 source{};  // the transport identity of the node that recorded it
};
// A path remembered by a tunnel; the tunnel's interface stands for the path's.
struct TunnelPath {
  std::vector<RandomBlob> random_blobs;
  std::uint64_t expires = 0;
  std::uint64_t associated_at = 0;
  std::optional<Hash16> next_hop;
  std::uint8_t hops = 0;
};
// The paths learned over one peer's side of an interface, kept by the peer's tunnel id.
struct TunnelEntry {
  std::optional<InterfaceId> interface;  // none while voided
  std::map<DestinationHash, TunnelPath> paths;
  std::uint64_t expires = 0;
};

// An announce waiting for an interface's airtime.
struct QueuedAnnounce {
  std::vector<std::uint8_t> frame;
  DestinationHash destination_hash;
  std::uint64_t queued_at = 0;
  std::uint64_t emitted_at = 0;  // seconds; 0 when the announce did not parse
  std::uint8_t hops = 0;
};
// The share of an interface's bitrate that announces may use.
struct AnnounceAirtime {
  std::deque<QueuedAnnounce> announce_queue;
  std::uint64_t next_announce_at = 0;
  std::uint32_t bitrate = 0;       // bits per second
  std::uint32_t announce_cap = 2;  // percent
};

// What a radio interface advertises of its transmit timing, in milliseconds, and its link speed
// in bits per second; written by the driver's interface registration.
struct RadioTimingRecord {
  std::optional<std::uint64_t> tx_jitter_max;
  std::optional<std::uint64_t> tx_acquisition_max;
  std::optional<std::uint64_t> tx_acquisition_frame_slots;  // with an acquisition maximum only
  std::optional<std::uint64_t> bitrate;
};

// The last trusted wall-clock reading learned from an announce.
struct TimeAnchor {
  std::uint64_t wall_secs = 0;
  std::uint64_t taken_at_ms = 0;
};

// The engine's clock: milliseconds since `start` on the monotonic clock, 0 while `start` lies
// ahead. Tests replace `now` to drive time.
struct EngineClock {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
  // Whole seconds since the Unix epoch; none when the clock stands before the epoch.
  std::function<std::optional<std::uint64_t>()> wall_secs = system_wall_secs;
  static std::optional<std::uint64_t> system_wall_secs();
};
std::uint64_t clock_now_ms(std::chrono::steady_clock::time_point start,
                           std::chrono::steady_clock::time_point now);

// A per-engine randomly keyed hash of packet hashes for the cache sets, and of truncated packet
// hashes for the reverse table.
struct PacketHashSeeded {
  std::uint64_t seed;
  PacketHashSeeded();
  std::size_t operator()(const Hash32& h) const noexcept;
  std::size_t operator()(const Hash16& h) const noexcept;
};

// The engine's 21 bounded tables, in census order. Each bound is fixed when the node is built.
// Bounded maps evict the entry written longest ago; the rings and the packet cache keep their
// own bounds by the rules of their writers.
struct TransportStorage {
  explicit TransportStorage(const StorageCaps& caps = {});

  // Two generations of packet hashes; the current one rotates into the previous one when it
  // grows past half of `packet_cache_capacity`.
  std::unordered_set<Hash32, PacketHashSeeded> packet_cache;
  std::unordered_set<Hash32, PacketHashSeeded> packet_cache_prev;
  // The generation a rotation dropped, freed a few hashes per later insert: no lookup reads it.
  // Freeing half a million hashes at once held the core for some 45 ms, long enough for a busy
  // relay's sockets to overflow.
  std::unordered_set<Hash32, PacketHashSeeded> packet_cache_retiring;
  std::uint64_t packet_cache_capacity = 0;
  BoundedTable<DestinationHash, PathEntry> path_table;
  BoundedTable<DestinationHash, std::uint8_t> path_states;  // 0 unknown, 1 unresponsive
  BoundedTable<Hash16, ReverseEntry, PacketHashSeeded> reverse_table;  // truncated hash
  BoundedTable<LinkId, LinkEntry> link_table;
  BoundedTable<DestinationHash, AnnounceEntry> announce_table;
  BoundedTable<DestinationHash, std::vector<std::uint8_t>> announce_cache;
  BoundedTable<DestinationHash, AnnounceRate> announce_rate_table;
  BoundedTable<Hash16, Receipt> receipts;  // truncated packet hash
  std::deque<Receipt> culled_receipts;     // oldest first, at most `culled_receipts_bound`
  std::uint64_t culled_receipts_bound = 0;
  BoundedTable<DestinationHash, std::uint64_t> path_requests;  // when last asked for
  std::deque<PathRequestKey> path_request_tags;                // oldest first
  std::set<PathRequestKey> path_request_tag_set;
  BoundedTable<DestinationHash, PublicKeyBytes> known_identities;
  BoundedTable<DestinationHash, KnownDozizoz> known_dozizozs;
  BoundedTable<DestinationHash, InterfaceId> local_client_dest_map;
  BoundedTable<DestinationHash, std::uint64_t> local_client_known_dests;  // last seen
  BoundedTable<DestinationHash, PendingPathRequest> discovery_path_requests;
  BoundedTable<DestinationHash, std::vector<std::uint8_t>> dest_dozizoz_keys;
  BoundedTable<DestinationHash, KnownDestUse> known_dest_use;
};
inline constexpr std::size_t kPathRequestTagBound = 32000;

TransportStorage build_transport_storage(const StorageCaps& caps);

struct TableSize {
  const char* name = "";
  std::uint64_t count = 0;
  std::optional<std::uint64_t> bound;
};
// The 21 tables with their entry counts and bounds, in census order.
std::vector<TableSize> table_sizes(const TransportStorage& storage);

// Every field is engine state read or written by the operations below; the node layer and
// the driver fill the per-interface maps and `local_destinations`.
struct TransportEngine : TransportStorage {
  explicit TransportEngine(TransportSettings s = {}, const StorageCaps& caps = {});

  TransportSettings settings;
  EngineClock clock;
  DestinationHash path_request_destination;
  DestinationHash tunnel_synthesize_destination;

  // Per-interface knowledge, filled at interface registration.
  InterfaceNames interface_names;
  std::map<InterfaceId, InterfaceMode> interface_modes;  // Full is never stored
  std::map<InterfaceId, bool> interface_transit;
  std::map<InterfaceId, std::uint32_t> interface_hw_mtu;
  std::map<InterfaceId, IfacConfig> interface_ifac;
  std::set<InterfaceId> local_client_interfaces;
  std::optional<InterfaceId> shared_instance_interface;
  std::map<InterfaceId, std::uint8_t> egress_control;    // 1: relayed path requests limited
  std::map<InterfaceId, std::uint64_t> interface_peers;  // peers connected, kept by the driver
  // Written by the driver's interface registration: the interface hash of interfaces on which
  // tunnels are synthesized, and the class code of the interface's type.
  std::map<InterfaceId, Hash32> interface_hashes;
  std::map<InterfaceId, std::uint8_t> interface_classes;
  std::map<InterfaceId, RadioTimingRecord> interface_radio_timing;
  // Destination names whose path the driver asks a peer for when it comes up on an interface.
  std::vector<std::string> peer_pull_names;

  // Outbound routing: interfaces that are down, and the engine time before which nothing may
  // be sent on an interface. Kept current by the driver.
  std::set<InterfaceId> offline_interfaces;
  std::map<InterfaceId, std::uint64_t> pacing_ready_at;

  std::optional<Hash16> via_peer;  // never set by the engine itself
  std::set<Hash16> local_destinations;
  // Passed with every broadcast of a relayed path request; none unless the driver sets one.
  std::optional<Hash16> broadcast_context;

  bool packet_cache_dirty = false;
  std::uint64_t packet_cache_inserts = 0;

  // Path requests: the last 48 times per interface that requests arrived and were sent,
  // requests of local clients waiting for their answer, and discovery bookkeeping.
  std::map<InterfaceId, std::deque<std::uint64_t>> incoming_pr_times;
  std::map<InterfaceId, std::deque<std::uint64_t>> outgoing_pr_times;
  std::map<DestinationHash, PendingPathRequest> pending_local_path_requests;
  std::map<DestinationHash, Hash16> discovery_contexts;
  std::set<DestinationHash> reoriginated_destinations;

  // Maintenance: the times of the last path-table reports.
  std::uint64_t last_path_table_dump_ms = 0;
  std::uint64_t last_path_entries_dump_ms = 0;
  // Deletes the stored copy of a known dozizoz that aged out; set by the node, which owns the
  // storage. Called under the core lock.
  std::function<void(const DestinationHash&)> forget_stored_dozizoz;
  // Stores a dozizoz just learned (key, receive time in core milliseconds); set by the node
  // like the one above. Called under the core lock.
  std::function<void(const DestinationHash&, const KnownDozizoz&)> store_dozizoz;

  // Announce reception.
  std::map<Hash16, BlackholeEntry> blackholed_identities;
  std::map<InterfaceId, AnnounceRateConfig> announce_rate_configs;
  std::map<InterfaceId, std::uint64_t> interface_delay_figures;  // ms
  // Ingress burst limiter, per interface.
  std::map<InterfaceId, bool> ingress_control;  // false switches the limiter off
  std::map<InterfaceId, std::deque<std::uint64_t>> announce_arrivals;
  std::map<InterfaceId, BurstState> burst_states;
  std::map<InterfaceId, std::map<DestinationHash, HeldAnnounce>> held_announces;
  // Tunnels, keyed by the SHA-256 of a peer's public key and interface hash.
  std::map<Hash32, TunnelEntry> tunnels;
  std::map<InterfaceId, Hash32> interface_tunnels;
  std::map<InterfaceId, Hash32> synthesized_tunnels;  // written by the driver
  // Announce emission.
  std::map<DestinationHash, AnnounceEntry> announce_stash;
  std::map<InterfaceId, std::deque<std::uint64_t>> outgoing_announce_times;
  std::map<InterfaceId, AnnounceAirtime> announce_airtime;
  // Announce timestamp clock.
  bool wall_clock_warned = false;
  std::optional<TimeAnchor> time_anchor;
  bool time_learned = false;

  std::vector<TransportAction> action_queue;
  std::vector<TransportEvent> event_queue;

  std::uint64_t frames_received = 0;
  std::uint64_t drops_total = 0;
  std::array<std::uint64_t, kDropReasonCount> drops_by_reason{};
  std::uint64_t announces_accepted = 0;
  std::uint64_t packets_forwarded = 0;
  std::uint64_t packet_tx_count = 0;

  std::uint64_t now_ms() const { return clock_now_ms(clock.start, clock.now()); }
};

// --- tables and packet cache ---
bool is_known_packet(const TransportEngine& engine, const Hash32& packet_hash);
void cache_packet_hash(TransportEngine& engine, const Hash32& packet_hash);
// Largest 40-bit big-endian timebase (bytes 5..9) of the blobs; 0 for none.
std::uint64_t newest_blob_timebase(std::span<const RandomBlob> random_blobs);
// `history` with `item` appended, keeping at most `maximum` items: the newest (maximum - 1) of
// the old ones in their order, then `item`; none at all for a maximum of 0.
std::vector<RandomBlob> push_bounded(std::span<const RandomBlob> history, const RandomBlob& item,
                                     std::size_t maximum);
void mark_path_unknown(TransportEngine& engine, const DestinationHash& destination);
std::optional<PathEntry> get_path_entry(const TransportEngine& engine,
                                        const DestinationHash& destination);
std::optional<std::vector<std::uint8_t>> get_cached_announce(const TransportEngine& engine,
                                                             const DestinationHash& destination);
// Registers one of this node's receipts. When `receipts` is full the receipt written longest
// ago moves to `culled_receipts` (whose oldest falls off at its bound), so that the next
// maintenance pass reports its delivery as failed.
void add_receipt(TransportEngine& engine, const Hash16& key, Receipt receipt);
// Inserts into `link_table`, preferring an unvalidated entry as the victim when full.
void insert_link_entry(TransportEngine& engine, const LinkId& id, LinkEntry entry);

// --- drops and packet traces ---
// Whether DEBUG of the packet trace target is on; the trace hash is computed only then.
bool packet_trace_enabled();
// Adds one drop under the reason; emits nothing.
void count_drop(TransportEngine& engine, DropReason reason);
// Emits PKT_DROP for a dropped packet whose hash is known; counts nothing.
void log_drop(const TransportEngine& engine, const Hash32& packet_hash, const Packet& packet,
              InterfaceId interface, DropReason reason);
// Emits PKT_DROP with the reason's word; counts nothing.
void emit_pkt_drop(const TransportEngine& engine, const PacketHashPrefix& prefix,
                   const Packet& packet, InterfaceId interface, DropReason reason);
// Reports a duplicate packet relayed through this node to the node layer.
void note_duplicate_relay(TransportEngine& engine, const Packet& packet,
                          const PacketHashPrefix& prefix);
// Counts and emits PKT_DROP (`ph` "local" without a hash).
void record_drop(TransportEngine& engine, const std::optional<Hash32>& packet_hash,
                 const Packet& packet, InterfaceId interface, DropReason reason);
// The periodic PKT_DROP_SUMMARY event.
void emit_drop_summary(const TransportEngine& engine);

// --- upkeep ---
// The timed upkeep of the engine's tables, run first in every tick with the core locked:
// path, reverse-table and receipt expiry, the announce table, the dependent tables, the
// ingress burst states and the periodic path-table report. Never fails.
void transport_maintenance(TransportEngine& engine);
// Sends, per interface whose announce share allows it again, the queued announce with the
// fewest hops (then the longest queued), and holds the interface for its air time.
void release_announce_queues(TransportEngine& engine, std::uint64_t now_ms);
// Lets one held announce per calmed interface (the fewest hops, under 128) back into announce
// handling, at most one per interface every 5 s while it has a burst record.
void release_held_announces(TransportEngine& engine);
// Forgets relayed links that were never proven in time or fell idle (15 min), and asks again
// for the path behind an unproven one when the path looks broken.
void expire_link_table(TransportEngine& engine, std::uint64_t now_ms);
// The engine's part of losing an interface, for the node's interface_down: forgets the paths
// through it (one PathLost each, in destination order), the relayed links and reverse entries
// on either side, its tunnel association and every per-interface entry but its transit flag
// and delay figure. Returns how many paths went.
std::size_t forget_interface(TransportEngine& engine, InterfaceId interface);
// Removes every path whose next hop lies behind the interface; the destinations in order.
std::vector<DestinationHash> remove_paths_via_interface(TransportEngine& engine,
                                                        InterfaceId interface);
// The periodic PATH_TABLE / PATH_TABLE_ENTRY / PKT_DROP_SUMMARY report; due every 10 s, the
// entry listing (when `path_entries_dump` is set) every 5 min.
void dump_path_table(TransportEngine& engine, std::uint64_t now_ms);

// --- path requests ---
// How long a path learned on the interface lives: a day on an access point, six hours when
// roaming, else the configured path lifetime.
std::uint64_t path_lifetime_ms(const TransportEngine& engine, InterfaceId interface);
// A path request for `destination`: PLAIN DATA to the path-request destination, hops 0,
// carrying the destination, this node's transport id when transport is on, and the tag.
Result<std::vector<std::uint8_t>, PacketError> build_path_request_packet(
    const TransportEngine& engine, const DestinationHash& destination, const Hash16& tag);
// The tag of a request this node makes on its own account: the node time (big-endian) and
// the first 8 bytes of the destination.
Hash16 own_path_request_tag(std::uint64_t now_ms, const DestinationHash& destination);
// Appends now to the interface's ring of path-request sends (at most 48 kept).
void note_outgoing_path_request(TransportEngine& engine, InterfaceId interface);
// Appends now to the send ring of every registered interface but `interface` (when
// `skip_one`) and those in `excluded`.
void note_pr_egress_all(TransportEngine& engine, bool skip_one, InterfaceId interface,
                        std::span<const InterfaceId> excluded);
// The interfaces other than `excluded` with egress control on that sent path requests faster
// than 5 per second over their remembered span (6 sends at least), ascending. May forget one
// stale send time of each interface it looks at.
std::vector<InterfaceId> egress_limited_interfaces(TransportEngine& engine, InterfaceId excluded);
// Asks the network for a path, on one interface or all, at most once per 20 s per
// destination; marks the known path unresponsive when its interface is offline.
TransportResult request_path(TransportEngine& engine, const DestinationHash& destination,
                             std::optional<InterfaceId> interface, const Hash16& tag);
// A received path request (a DATA packet to the path-request destination).
TransportResult handle_path_request(TransportEngine& engine, Packet packet, InterfaceId interface);
// The interfaces a path request that arrived on `arrival` is asked again on, ascending: every
// interface of the table but the arrival one, the local clients, the offline ones, those with no
// connected peer (no count, or zero) and those in `excluded`.
std::vector<InterfaceId> reorigination_interfaces(const TransportEngine& engine,
                                                  InterfaceId arrival,
                                                  std::span<const InterfaceId> excluded);
// Asks again, under this node's name, for a path a requester wanted and this node cannot
// give, remembering the requester as a discovery request. Transport nodes only.
TransportResult reoriginate_path_request(TransportEngine& engine,
                                         const DestinationHash& destination,
                                         InterfaceId received_on);
// An announce arrived for a destination with a pending discovery request: sent, while the
// request is open, as a path response to the interface that asked; the request ends.
void answer_discovery_path_request(TransportEngine& engine, const DestinationHash& destination,
                                   std::uint8_t hops, std::span<const std::uint8_t> announce);
// Best-effort path request for a relayed packet that found no path. Transport nodes only.
void solicit_path(TransportEngine& engine, const DestinationHash& destination,
                  InterfaceId received_on);
// The tick's re-sends of pending discovery requests, at most once per 5 s (the gate time is
// the node core's and is advanced here when a sweep found requests): each open request that
// this node did not re-originate goes out again under a fresh random tag, everywhere but the
// requesting interface and the egress-limited ones.
void retry_discovery_path_requests(TransportEngine& engine, std::uint64_t now_ms,
                                   std::uint64_t& last_discovery_retry_ms);
// Records that the destination's cached announce was used to answer for it.
void mark_destination_used(TransportEngine& engine, const DestinationHash& destination,
                           std::uint64_t now_ms);

// --- inbound ---
// The single entry for a received frame. A drop is success; a frame that does not parse gives
// PacketError; handler errors pass through.
TransportResult handle_inbound_packet(TransportEngine& engine, InterfaceId interface,
                                      std::span<const std::uint8_t> frame,
                                      std::optional<Hash32>& known_hash,
                                      bool signature_preverified);
TransportResult handle_data_packet(TransportEngine& engine, Packet packet, InterfaceId interface,
                                   const Hash32& packet_hash, const Hash16& truncated);

// A link request accepted by the intake: delivered locally, relayed with its link-table and
// reverse-table entries, or dropped.
TransportResult handle_link_request(TransportEngine& engine, Packet packet, InterfaceId interface,
                                    std::span<const std::uint8_t> frame, const Hash32& packet_hash);

// --- proofs ---
// A proof accepted by the intake: to a receipt, a local destination, through the link table,
// back along the reverse table, or to the link layer.
TransportResult handle_proof(TransportEngine& engine, Packet packet, InterfaceId interface,
                             const Hash32& packet_hash);
// Proves a received packet: an explicit proof (hash, signature) on the given interface.
// NoPath when the identity cannot sign.
TransportResult prove_packet(TransportEngine& engine, const Hash32& packet_hash,
                             const DestinationHash& destination, const Identity& signing_identity,
                             InterfaceId interface, const std::optional<Hash16>& via_peer);

// --- announces ---
// Announce reception; reached from the intake through handle_announce_timed.
TransportResult handle_announce(TransportEngine& engine, Packet packet, InterfaceId interface,
                                std::span<const std::uint8_t> frame, bool from_held,
                                bool signature_preverified);
// Runs handle_announce and reports ANN_SLOW when it took 100 ms or more.
TransportResult handle_announce_timed(TransportEngine& engine, Packet packet, InterfaceId interface,
                                      std::span<const std::uint8_t> frame, bool from_held,
                                      bool signature_preverified);
// The announce transmission pass over `announce_table`: finished entries go (their stashed
// entry comes back), paced ones wait, due ones are sent and rescheduled.
void emit_announce(TransportEngine& engine, std::uint64_t now_ms);
// Appends the engine time to the interface's ring of its last 48 announce transmissions.
void record_announce_transmission(TransportEngine& engine, InterfaceId interface);
// Keeps the destination's current announce entry before a path response displaces it.
void stash_announce_entry(TransportEngine& engine, const DestinationHash& destination);
// The emission time this node writes into its own announces (40 bits of seconds).
std::uint64_t announce_timestamp_secs(TransportEngine& engine, std::uint64_t now_ms);
// Moves the time anchor from a received announce's emission time, when the wall clock fails.
void learn_time_from_announce(TransportEngine& engine, std::uint64_t emission_secs,
                              std::uint64_t now_ms);
// Records the dozizoz a destination announced, with the node time it was seen.
void remember_known_dozizoz(TransportEngine& engine, const DestinationHash& destination,
                            const std::array<std::uint8_t, 32>& dozizoz, std::uint64_t now_ms);
// Remembers a validated announce's arrival time on the interface (the last 48 are kept).
void record_announce_arrival(TransportEngine& engine, InterfaceId interface, std::uint64_t now);
// True while the interface is in an ingress burst; may age its samples and end the burst.
bool should_ingress_limit(TransportEngine& engine, InterfaceId interface);
// True while path requests arrive on the interface in a burst; may age its samples and end
// the burst.
bool path_request_burst_active(TransportEngine& engine, InterfaceId interface);
bool hold_announce(TransportEngine& engine, InterfaceId interface,
                   const DestinationHash& destination, std::span<const std::uint8_t> frame,
                   std::uint8_t hops);
// True when the destination's announces on this interface are over their rate.
bool check_announce_rate(TransportEngine& engine, InterfaceId interface,
                         const DestinationHash& destination, std::uint64_t now_ms);
std::uint64_t rebroadcast_jitter_window(const TransportEngine& engine);
std::uint64_t rebroadcast_delay(const TransportEngine& engine, const DestinationHash& destination,
                                std::span<const std::uint8_t> frame, std::uint8_t attempt,
                                std::uint64_t window);
bool interface_transit_allowed(const TransportEngine& engine, InterfaceId interface);

// --- tunnels ---
// A data packet to `tunnel_synthesize_destination`: establishes the peer's tunnel, or on its
// reappearance restores the paths it remembers. Drops are traced only.
void handle_tunnel_synthesize(TransportEngine& engine, const Packet& packet, InterfaceId interface);
// Remembers a path just stored from an announce with the tunnel of its interface, if any.
void associate_tunnel_path(TransportEngine& engine, InterfaceId interface,
                           const DestinationHash& destination, const PathEntry& path,
                           std::uint64_t now_ms);
// The 176-byte data a node sends to prove its side of an interface: public key, interface
// hash, random bytes and its signature over them.
// NoPrivateKey for an identity that cannot sign.
Result<std::vector<std::uint8_t>, CoreCryptoError> synthesize_tunnel(
    const Identity& identity, std::span<const std::uint8_t, 32> interface_hash,
    std::span<const std::uint8_t, 16> random);
// synthesize_tunnel's payload; empty for an identity that cannot sign.
std::vector<std::uint8_t> build_tunnel_synthesize_data(
    const Identity& identity, std::span<const std::uint8_t, 32> interface_hash,
    std::span<const std::uint8_t, 16> random);

// --- links and driver helpers ---
// Rebuilds a link's request with its current (fresh) keys, Header2 toward `next_hop` when one
// is given, else direct; stores the new LinkId and, routed, the expected hop count. None when
// the link holds no Ed25519 key.
std::optional<std::vector<std::uint8_t>> link_request_retry_frame(
    Link& link, const std::optional<Hash16>& next_hop, std::uint8_t hops,
    std::optional<std::uint32_t> mtu);
// The text without carriage returns and line feeds, trimmed of Unicode white space at both
// ends.
std::string single_line_text(std::string_view text);

// --- management views ---
struct PathRow {
  DestinationHash destination;
  std::uint64_t expires = 0;
  InterfaceId interface = 0;
  std::uint64_t learned_at = 0;       // expires minus the interface's path lifetime
  std::uint64_t newest_emission = 0;  // seconds
  std::uint8_t hops = 0;
  std::optional<Hash16> next_hop;
};
// Every path in destination order; with `max_hops`, rows of more hops are left out (a negative
// limit leaves every row out).
std::vector<PathRow> path_table_rows(const TransportEngine& engine,
                                     std::optional<std::int64_t> max_hops = std::nullopt);
std::optional<PathEntry> drop_path(TransportEngine& engine, const DestinationHash& destination);
std::size_t drop_all_via(TransportEngine& engine, const Hash16& transport_id);
// The destination's cached announce, parsed; none when it is not cached or does not parse as
// an announce.
std::optional<ReceivedAnnounce> cached_announce(const TransportEngine& engine,
                                                const DestinationHash& destination);
// The identity behind a destination, from its cached announce.
std::optional<Hash16> announced_identity_hash(const TransportEngine& engine,
                                              const DestinationHash& destination);
// Snapshots of the tables an operator lists: the reverse table by key (it is hashed, so sorted
// here), the relayed links by link id, the announce rate table by destination.
std::vector<std::pair<Hash16, ReverseEntry>> reverse_table_rows(const TransportEngine& engine);
std::vector<std::pair<LinkId, LinkEntry>> link_table_rows(const TransportEngine& engine);
std::vector<std::pair<DestinationHash, AnnounceRate>> rate_table_rows(
    const TransportEngine& engine);
// The destinations of the announce cache and of the announce table, ascending.
std::vector<DestinationHash> announce_cache_hashes(const TransportEngine& engine);
std::vector<DestinationHash> announce_table_hashes(const TransportEngine& engine);
bool blackhole_identity(TransportEngine& engine, const Hash16& identity,
                        std::optional<double> until, std::optional<std::string> reason);
bool unblackhole_identity(TransportEngine& engine, const Hash16& identity);
std::size_t drop_blackholed_paths(TransportEngine& engine);
// A hash parameter of a management request: none below 16 bytes, else its first 16.
std::optional<Hash16> management_hash_parameter(std::span<const std::uint8_t> bytes);
// The announce cache's usage registry: a destination retained (its cached announce kept beyond
// its path) or used at a time. Setting a state moves the destination to the registry's newest
// end.
struct DestinationUsage {
  bool retained = false;
  std::uint64_t used_at_ms = 0;  // when not retained
};
void set_destination_usage(TransportEngine& engine, const DestinationHash& destination,
                           DestinationUsage usage);
// A management request's use of a cached announce: false, and no change, when the destination
// is not cached or is retained; else used at now.
bool mark_cached_destination_used(TransportEngine& engine, const DestinationHash& destination,
                                  std::uint64_t now_ms);
// False when the destination is not cached; else retained, respectively used at now.
bool retain_destination(TransportEngine& engine, const DestinationHash& destination);
bool unretain_destination(TransportEngine& engine, const DestinationHash& destination,
                          std::uint64_t now_ms);

// --- sends ---
void send_on_interface(TransportEngine& engine, InterfaceId interface,
                       std::vector<std::uint8_t> frame,
                       const std::optional<PacketHashPrefix>& prefix,
                       const std::optional<Hash16>& via_peer);
TransportResult send_raw_on_interface(TransportEngine& engine, InterfaceId interface,
                                      std::span<const std::uint8_t> raw,
                                      const std::optional<Hash16>& via_peer);
void broadcast_packet(TransportEngine& engine, std::span<const std::uint8_t> raw);
void queue_broadcast(TransportEngine& engine, std::vector<std::uint8_t> frame,
                     std::optional<InterfaceId> exclude, const std::optional<Hash16>& via_peer,
                     std::vector<InterfaceId> skip, const PacketHashPrefix& prefix);
void broadcast_raw_packet(TransportEngine& engine, std::optional<InterfaceId> exclude,
                          const std::optional<Hash16>& via_peer, std::vector<InterfaceId> skip,
                          std::span<const std::uint8_t> raw,
                          const std::optional<Hash32>& known_hash);
// Interfaces on which an announce of `destination` must not go out (mode and transit rules).
std::vector<InterfaceId> announce_skip_list(const TransportEngine& engine,
                                            const DestinationHash& destination, bool is_local);

// --- outbound routing ---
// Routes a frame this node originated by `path_table`: NoPath without a path or with its
// interface offline, PacingDelay while the interface must wait; else one SendOnInterface.
TransportResult send_to_destination(TransportEngine& engine, const DestinationHash& destination,
                                    std::span<const std::uint8_t> frame);
// What the node layer knows of one of its links.
struct LinkRoute {
  std::optional<InterfaceId> attached_interface;
  DestinationHash destination_hash;
};
// Sends link bytes on the link's interface, else by its destination; none for an unknown link.
void send_link_packet(TransportEngine& engine, const std::optional<LinkRoute>& link,
                      std::span<const std::uint8_t> frame);

// --- forwarding ---
TransportResult pack_and_send(TransportEngine& engine, InterfaceId interface, Packet packet,
                              const std::optional<PacketHashPrefix>& prefix,
                              const std::optional<Hash16>& via_peer);
TransportResult forward_step(TransportEngine& engine, InterfaceId interface_out,
                             InterfaceId interface_in, Packet packet,
                             const PacketHashPrefix& prefix, const std::optional<Hash16>& via_peer);
// Forwards by `path_table`: rewrites the header for the next hop, records the reverse entry
// and hands the packet to forward_step.
TransportResult forward_packet(TransportEngine& engine, Packet packet, InterfaceId interface,
                               const Hash16& truncated);

}  // namespace bravindle
