#pragma once

// The node's in-memory ledger of the trace batches its HTTP ingest accepted and refused, which
// the ingest writes and the trace-plane reading shows. Threads: every field is read and written
// with the ledger's mutex held, for its field updates and the window operation only.

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "fenra/base/instant.hpp"

namespace fenra::server::routes::traces {

// The refusal ledger of this process's HTTP ingest. Every field is read and written only with
// `mutex` held.
struct IngestRefusals {
  struct Entry {
    std::optional<std::string> signer_key_id;  // only for verify_unknown_key, <= 128 bytes
    std::string kind;
    base::Instant at;
  };
  static constexpr std::int64_t kWindowSeconds = 3600;
  static constexpr std::size_t kCap = 4096;
  static constexpr std::size_t kKeyIdLimit = 128;

  explicit IngestRefusals(base::Instant observed_since) : observed_since(observed_since) {}

  mutable std::mutex mutex;
  std::deque<Entry> refusals;  // oldest first
  std::uint64_t accepted_total = 0;
  std::uint64_t refused_total = 0;
  base::Instant observed_since;
  std::optional<base::Instant> cap_at;

  // The window operation, `mutex` held by the caller: drops entries older than now - 3600 s
  // (one exactly at the window start stays), then the oldest past 4096, stamping `cap_at`.
  // Returns the window start.
  base::Instant prune(base::Instant now);
  // Counts one refusal and appends it, then prunes; takes the mutex itself.
  void record_refusal(std::string kind, std::optional<std::string> signer_key_id,
                      base::Instant now);
  void record_accepted();
};

// The longest prefix of `text` of at most `limit` bytes that ends on a UTF-8 character boundary.
std::string cut_utf8(std::string_view text, std::size_t limit);

}  // namespace fenra::server::routes::traces
