#pragma once

// Flat lists out of lists of directory records: the founders' key ids of group records, and the
// transport hints of the canonical servers' key records, each hint paired with the key id of the
// server that carries it. Pure; one thread per iterator.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "fenra/records/community.hpp"
#include "fenra/records/key_record.hpp"

namespace fenra::federation::founders {

// For each version in order, the key ids of its members whose role is exactly "founder", in
// member order (founder_key_ids); repeats across versions are kept, and versions without
// founders add nothing.
std::vector<std::string> founder_key_ids_of_versions(
    std::span<const records::SignedCommunity> versions);

// One way to reach a server, as its key record lists it.
struct TransportHint {
  std::string kind;         // e.g. "reticulum", "ip"
  std::string destination;  // the kind's address text

  bool operator==(const TransportHint&) const = default;
};

// The hints under the registration envelope's `transport_hints`, in list order; an entry that is
// not an object with text `kind` and `destination` is skipped, as is a list that is not an array.
std::vector<TransportHint> transport_hints(const records::KeyRecord& record);

// The same hints as the bootstrap dial set reads them: each entry an object with text `kind`
// and `destination` (other members ignored) or an array of exactly those two texts, kind first.
// One entry of any other shape, like an envelope that holds no such list, yields no hints at all.
std::vector<TransportHint> transport_hints_of(const records::KeyRecord& record);

// Yields (key id, hint) for each hint of each record, records in order, hints in list order,
// every pair with its own copy of the key id. Owns the records: one is released as soon as its
// hints are read, and whatever is not yet yielded is released with the iterator.
class CanonicalTransportHints {
 public:
  explicit CanonicalTransportHints(std::vector<records::KeyRecord> records)
      : records_(std::move(records)) {}

  // The next pair, or none once every record is spent.
  std::optional<std::pair<std::string, TransportHint>> next();

 private:
  std::vector<records::KeyRecord> records_;  // from next_record_ on: not reached yet
  std::size_t next_record_ = 0;
  std::string key_id_;                // of the record whose hints are being yielded
  std::vector<TransportHint> hints_;  // its hints; from next_hint_ on: not yielded yet
  std::size_t next_hint_ = 0;
};

inline CanonicalTransportHints canonical_transport_hints(std::vector<records::KeyRecord> records) {
  return CanonicalTransportHints(std::move(records));
}

}  // namespace fenra::federation::founders
