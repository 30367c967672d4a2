#pragma once

// The parked-DAG key register: a sealed chunk-DAG pull that waits on a key grant parks its row
// here with what it waits for, and the grant's apply wakes it; the puller's tick takes the
// woken rows and pulls them again. Bounded: when full, the entry parked longest ago is dropped.
//
// Threads: one mutex over all of the register's state, held only for map work.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "fenra/records/attestation.hpp"
#include "fenra/records/content_bodies.hpp"

namespace fenra::federation::key_grants {
struct KeyGrantAdmission;
}

namespace fenra::edge::blob_swarm {

// What a parked pull waits for.
namespace key_wait {
struct Content {
  std::vector<records::Digest32> addresses;
};
struct StreamEpochs {
  std::vector<std::pair<std::string, std::uint64_t>> epochs;
};
struct CommunityEpoch {
  std::optional<std::uint64_t> epoch;
};
}  // namespace key_wait
using KeyWait = std::variant<key_wait::Content, key_wait::StreamEpochs, key_wait::CommunityEpoch>;

// The axis of an admitted key-grant set.
namespace grant_axis {
struct CommunityEpoch {
  std::uint64_t epoch = 0;
};
struct ContentAddress {
  std::string hex;  // 64 hexadecimal characters, either case
};
struct StreamEpoch {
  std::string stream_id;
  std::uint64_t epoch = 0;
};
}  // namespace grant_axis
using GrantAxis =
    std::variant<grant_axis::CommunityEpoch, grant_axis::ContentAddress, grant_axis::StreamEpoch>;

class ParkedDagKeyRegister {
 public:
  explicit ParkedDagKeyRegister(std::uint64_t capacity = 256) : capacity_(capacity) {}

  void park(const records::Digest32& dag, const records::Attestation& row, KeyWait wait);
  void forget(const records::Digest32& dag);
  // A grant set that wrote `wraps_for_this_node` wraps for this node wakes what waits on it.
  void wake_for_grant(const GrantAxis& axis, std::uint64_t wraps_for_this_node);
  // The woken entries whose blob is not in flight, their woken flag cleared; they stay parked.
  std::vector<std::pair<records::Digest32, records::Attestation>> take_woken(
      const std::set<records::Digest32>& in_flight);
  std::size_t size() const;

 private:
  struct ParkedDag {
    records::Attestation row;
    KeyWait wait;
    std::uint64_t seq = 0;
    bool woken = false;
  };
  void unindex(const records::Digest32& dag, const KeyWait& wait);  // mutex_ held

  const std::uint64_t capacity_;
  mutable std::mutex mutex_;
  // All guarded by mutex_.
  std::map<records::Digest32, ParkedDag> parked_;
  std::map<records::Digest32, records::Digest32> by_content_;
  std::map<std::pair<std::string, std::uint64_t>, records::Digest32> by_stream_epoch_;
  std::uint64_t next_seq_ = 0;
};

// What the key-grant apply does once a set is admitted: the set's axis, as the register indexes
// it, wakes what waits on it, when the set wrote a wrap for this node.
GrantAxis grant_axis_of(const federation::key_grants::KeyGrantAdmission& admission);
void wake_for_admitted_set(ParkedDagKeyRegister& reg,
                           const federation::key_grants::KeyGrantAdmission& admission);

}  // namespace fenra::edge::blob_swarm
