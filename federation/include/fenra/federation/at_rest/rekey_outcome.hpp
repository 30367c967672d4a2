#pragma once

// What one re-key for newcomers did: how many blobs its cohort could see, the grants written per
// keyed recipient, the recipients left out for want of encryption keys, and the blobs and stream
// epochs whose grant sets grew (their key-grant sets are the caller's to emit).

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fenra/federation/blob_storage.hpp"

namespace fenra::federation::at_rest {

// A stream DEK epoch that received a batch of grants; group_key_id is the self identity or
// family key the stream is sealed for (the owner of its key-grant set).
struct ChangedStream {
  std::string stream_id;
  std::uint64_t epoch = 0;
  std::string group_key_id;
  bool operator==(const ChangedStream&) const = default;
};

struct RekeyOutcome {
  std::uint64_t blobs_scanned = 0;
  // One entry per keyed recipient in input order: blob and stream grants written in this run.
  std::vector<std::pair<std::string, std::uint64_t>> granted;
  // The recipients without usable encryption keys, in input order.
  std::vector<std::string> excluded;
  std::vector<BlobHash> changed_blobs;  // in the order visited
  std::vector<ChangedStream> changed_streams;
  bool operator==(const RekeyOutcome&) const = default;
};

}  // namespace fenra::federation::at_rest
