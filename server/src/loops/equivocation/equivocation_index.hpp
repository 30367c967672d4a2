#pragma once

// The equivocation detector's memory: where its walk of the attestation table stands, which
// pass and cycle it is in, and an index of every federation-tier row it has digested, grouped
// by (signing key, subject key, dimension). Over the index it finds the pairs of rows that
// contradict each other. In-memory logic only, no reads or writes. The detector's task owns one
// state for its life and lends it to one pass at a time, so it needs no lock.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/records/local_attestation.hpp"

namespace fenra::server::loops::equivocation {

// Ordered by the three texts in turn, each as bytes (a prefix sorts first).
struct IndexCoordinate {
  std::string attesting_key_id;
  std::string attested_key_id;
  std::string dimension;
  auto operator<=>(const IndexCoordinate&) const = default;
};

struct IndexEntry {
  std::string attestation_id;
  std::string original_content_hash;
  // Lowercase hex SHA-256 of the RFC 8785 bytes of the envelope's identity view; none when the
  // view has no canonical form.
  std::optional<std::string> content_digest;
  std::uint64_t last_seen_pass = 0;
  // The `asserted_at` the signer put inside the envelope, in UTC; none when absent or unreadable.
  std::optional<base::Instant> signed_asserted_at;
};

// What the page digest hands over for one kept row.
struct PageDigest {
  IndexCoordinate coordinate;
  std::string attestation_id;
  std::string original_content_hash;
  std::optional<std::string> content_digest;
  std::uint64_t pass = 0;
  std::optional<base::Instant> signed_asserted_at;
};

struct CandidatePair {
  IndexCoordinate coordinate;
  std::string row_a;  // the smaller attestation id in byte order
  std::string row_b;
  base::Instant instant;
};

struct CandidateSearch {
  std::vector<CandidatePair> candidates;  // index order
  std::uint64_t pairs = 0;
  std::uint64_t no_signed_instant = 0;
};

class EquivocationState {
 public:
  // No window, pass 0, cycle start 0, an empty index.
  EquivocationState() = default;

  // The number of the new pass (passes count from 1).
  std::uint64_t begin_pass() { return ++pass_; }
  std::uint64_t pass() const { return pass_; }
  std::uint64_t cycle_start() const { return cycle_start_; }

  // The walk's continuation position, left empty while a page query holds it.
  std::optional<records::AttestationCursor> take_window();
  void set_window(records::AttestationCursor position) { window_ = std::move(position); }
  bool has_window() const { return window_.has_value(); }

  // One page's digests in page order: a row already indexed under its coordinate is updated in
  // place (its place in the list kept); any other is appended.
  void merge_page(const std::vector<PageDigest>& digests);

  // The walk reached the table's end in pass `last_pass`: drops every entry that no pass of the
  // cycle produced, then the coordinates left empty, starts the next cycle with the next pass
  // and clears the window. Returns the number of entries dropped.
  std::uint64_t end_cycle(std::uint64_t last_pass);

  // Every pair of entries of one coordinate that are different claims at one signed instant.
  CandidateSearch find_candidates() const;

  std::uint64_t index_rows() const { return index_rows_; }
  std::uint64_t index_coordinates() const { return index_.size(); }
  const std::map<IndexCoordinate, std::vector<IndexEntry>>& index() const { return index_; }

 private:
  std::optional<records::AttestationCursor> window_;
  std::uint64_t pass_ = 0;
  std::uint64_t cycle_start_ = 0;
  std::map<IndexCoordinate, std::vector<IndexEntry>> index_;
  std::uint64_t index_rows_ = 0;
};

}  // namespace fenra::server::loops::equivocation
