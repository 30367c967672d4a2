#pragma once

// The refusal backoff: envelopes this node refused, keyed by (kind, SHA-256 of the body as
// received), each kept out of later wants for a window that doubles with every refusal. It also
// files rows refused only because their signer's Key is missing under that signer, so that the
// Key's arrival releases them.
//
// Rows refused for a missing dependency other than a Key are filed the same way, under the key
// id they wait for: an identity occurrence under its signer until an owner binds it, a
// community membership row under its community until the community row lands.
//
// Windows in seconds, s the strikes before the new refusal: terminal and parked
// min(1800 * 2^min(s,16), 21600); transient min(20 * 2^min(s,16), 300). At most 4096 keys; the
// oldest remembered key is forgotten first. Nothing ages out by time.
//
// Threads: any; one plain lock, held for one operation, never across a call out.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fenra/edge/replication/protocol.hpp"

namespace fenra::edge::replication {

class RefusalBackoff {
 public:
  using Clock = std::chrono::steady_clock;
  using Key = std::pair<EnvelopeKind, EnvelopeHash>;
  static constexpr std::size_t kCapacity = 4096;

  bool is_backed_off(EnvelopeKind kind, const EnvelopeHash& hash, Clock::time_point now) const;
  std::uint64_t record_refusal(EnvelopeKind kind, const EnvelopeHash& hash, bool terminal,
                               Clock::time_point now);
  std::uint64_t park_on_signer(EnvelopeKind kind, const EnvelopeHash& hash,
                               const std::string& signer, Clock::time_point now);
  void clear_refusal(EnvelopeKind kind, const EnvelopeHash& hash);
  // Takes the rows parked on `signer` out of the parking table; they stay remembered, so the
  // caller clears each one it wants asked for again. Returns the released keys.
  std::vector<Key> release_parked_rows(const std::string& signer);
  // Files a row already refused here under the key id it waits for (see above), with the peer
  // that sent it (none clears the peer). True when the row was newly filed under `signer`;
  // false when it is not remembered or was filed there already.
  bool index_on_signer(EnvelopeKind kind, const EnvelopeHash& hash, const std::string& signer,
                       const std::optional<std::string>& source_peer);
  // Forgets the rows filed under `signer`, so the next round's want asks for them again.
  // Answers how many were released and, once each in release order, the (kind, peer) pairs
  // that sent them.
  struct Released {
    std::size_t rows = 0;
    std::vector<std::pair<EnvelopeKind, std::string>> pairs;
  };
  Released release_signer(const std::string& signer);
  std::size_t parked_count() const;
  std::size_t remembered_count() const;

 private:
  struct Entry {
    std::optional<std::string> signer;
    std::optional<std::string> source_peer;
    Clock::time_point until;
    std::uint32_t strikes = 0;
    bool terminal = false;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept;
  };

  void evict_for_insert();                                      // mutex_ held
  void unpark(const Key& key, const std::string& signer);       // mutex_ held
  Entry& touch(const Key& key, std::uint32_t& strikes_before);  // mutex_ held

  mutable std::mutex mutex_;
  std::deque<Key> order_;                                     // guarded by mutex_
  std::unordered_map<Key, Entry, KeyHash> entries_;           // guarded by mutex_
  std::map<std::string, std::vector<Key>> parked_by_signer_;  // guarded by mutex_
};

}  // namespace fenra::edge::replication
