#pragma once

// Fountain holding claims as the edge receives them: the claim body (who holds which repair
// symbols of a content unit) and the edge's bounded table of the latest claim per content and
// holder. The table keeps a symbol count, not the symbols; the swarm runtime keeps whole claims.
//
// Threads: the table is behind one mutex held only for an in-memory update; any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fenra::edge {

struct HoldingClaim {
  std::string peer_id;     // key id of the node that holds the symbols
  std::string content_id;  // the content unit
  std::vector<std::uint32_t> symbol_ids;
  std::uint64_t observed_at_unix_ms = 0;
  std::uint32_t claim_version = 0;
  // Stored as received; empty when absent.
  std::string signature;
  std::string signature_ml_dsa_65;
  std::string pqc_key_id;
  bool operator==(const HoldingClaim&) const = default;
};

// Reads a claim body: one JSON object (only whitespace after it) with the five claim members and
// the three optional signature members as strings (null refused); other members are skipped.
// Throws base::json::ParseError: "duplicate field `x`", "missing field `x`", or the reader's own
// type and syntax texts.
HoldingClaim read_holding_claim_text(std::string_view text);

class HoldingClaimTable {
 public:
  static constexpr std::size_t kCapacity = 20000;
  using Clock = std::chrono::steady_clock;

  struct Entry {
    Clock::time_point at;
    std::uint32_t symbol_count = 0;  // saturated
    bool operator==(const Entry&) const = default;
  };

  // A known (content, holder) pair takes the new time and count, full table or not; a new pair
  // is inserted while there is room, else counted as left out.
  void record(const HoldingClaim& claim, Clock::time_point now);

  std::optional<Entry> entry(std::string_view content_id, std::string_view peer_id) const;
  std::size_t size() const;
  // Claims of new pairs left out for lack of room; stops at its largest value.
  std::uint64_t left_out() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Entry, std::less<>> entries_;  // guarded
  std::uint64_t left_out_ = 0;                                                 // guarded
};

}  // namespace fenra::edge
