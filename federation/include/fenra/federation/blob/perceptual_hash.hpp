#pragma once

// The perceptual-hash gate: the one place that asks an operator's known-bad matcher about
// plaintext before it is stored or sealed. A store holds at most one matcher (its slot, read
// through BlobStorage::perceptual_hash_matcher); a store without one passes every body silently.
//
// Threads: the matcher is shared by reference count and called from any number of writes at
// once; the slot's lock is held only to copy the handle, never across check(), so replacing the
// matcher leaves checks already running on the old one undisturbed.

#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "fenra/federation/blob_storage.hpp"

namespace fenra::federation::blob {

enum class PerceptualHashMode { AlertOnly, Enforce };

struct PerceptualHashHit {
  HashDatabaseId database;
  double score = 0.0;      // the matcher decides what counts as a hit; the gate never compares
  double threshold = 0.0;  // these two, it passes them on
  bool operator==(const PerceptualHashHit&) const = default;
};

namespace perceptual_hash_verdict {
struct Clean {};
struct Hit {
  PerceptualHashHit hit;
};
struct Rejected {
  std::string reason;
};
struct Unreachable {
  std::string detail;
};
}  // namespace perceptual_hash_verdict
using PerceptualHashVerdict =
    std::variant<perceptual_hash_verdict::Clean, perceptual_hash_verdict::Hit,
                 perceptual_hash_verdict::Rejected, perceptual_hash_verdict::Unreachable>;

// An operator's matcher. check() may block (a remote service); it must be thread-safe.
class PerceptualHashMatcher {
 public:
  virtual ~PerceptualHashMatcher() = default;
  virtual PerceptualHashVerdict check(const BlobHash& declared_sha256,
                                      std::span<const std::uint8_t> body) const = 0;
  virtual PerceptualHashMode mode() const = 0;
  // True: bodies pass (with a warning) while the matcher cannot be reached.
  virtual bool fails_open() const = 0;
};

// The log target of the gate's warnings.
inline constexpr std::string_view kBlobsLogTarget = "fenra_persist::federation::blobs";

// Passes, or throws: InvalidArgument "perceptual_hash matcher rejected body: {reason}"; Backend
// "perceptual_hash matcher unreachable (fail-closed): {detail}"; HashMatchedKnownBad for a hit
// in an enforcing mode. An alert-only hit and a fail-open unreachable pass with a warning.
// Stores nothing.
void check_perceptual_hash(const BlobStorage& store, const BlobHash& declared_sha256,
                           std::span<const std::uint8_t> body);

}  // namespace fenra::federation::blob
