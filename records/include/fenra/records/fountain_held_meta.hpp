#pragma once

// One fountain-coded content unit held for a publisher, as the publisher's listing shows it: the
// manifest essentials and the unit's degradation state, without symbol bytes.

#include <cstdint>
#include <optional>
#include <string>

namespace fenra::records {

struct FountainHeldMeta {
  std::string content_id;
  std::string corpus_kind;
  std::string pqc_key_id;  // the publisher key
  std::uint64_t original_content_length = 0;
  std::uint32_t n_source = 0;
  std::uint32_t k_repair = 0;
  std::uint32_t min_viable_symbols = 0;
  std::uint32_t symbol_size = 0;
  std::uint32_t held_symbols = 0;
  std::uint64_t content_bytes = 0;  // held_symbols x symbol_size
  // The manifest envelope's `cohort_scope` text, none when the envelope carries none.
  std::optional<std::string> cohort_scope;
  bool recoverable = false;  // held_symbols >= min_viable_symbols
  std::string admitted_at;   // text as stored, not parsed

  bool operator==(const FountainHeldMeta&) const = default;
};

}  // namespace fenra::records
