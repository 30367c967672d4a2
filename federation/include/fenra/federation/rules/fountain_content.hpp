#pragma once

// What every store computes the same way over fountain-coded content: how many symbols a
// retention tier keeps, the lenient summary of one held unit as its publisher's listing shows
// it, and the strict reading of a stored manifest's coding parameters that an eviction relies
// on. The stores keep the rows and run the deletes; these rules hold no state.
//
// Threads: pure functions.

#include <cstdint>
#include <optional>
#include <string>

#include "fenra/base/json/value.hpp"
#include "fenra/records/fountain_held_meta.hpp"
#include "fenra/records/fountain_tier.hpp"

namespace fenra::federation::rules {

// The number of symbols `tier` keeps of a unit with `n_source` source symbols, `k_repair`
// repair symbols and `min_viable_symbols` needed to rebuild it, in 64-bit arithmetic: full
// N + K, t2 N, t3 N when M >= N and otherwise max(M, min(N - 1, N - floor((N - M) / 2))) (the
// midpoint between M and N rounded up, never all N), t4 min(N, M), t5 0.
std::uint64_t fountain_symbols_kept(records::FountainTier tier, std::uint32_t n_source,
                                    std::uint32_t k_repair, std::uint32_t min_viable_symbols);

// The columns of one held-content row as a store reads them, the integers unnarrowed.
// `envelope` is none when the stored envelope is not JSON.
struct FountainHeldColumns {
  std::string content_id;
  std::string corpus_kind;
  std::string pqc_key_id;
  std::int64_t original_content_length = 0;
  std::int64_t n_source = 0;
  std::int64_t k_repair = 0;
  std::int64_t min_viable_symbols = 0;
  std::int64_t symbol_size = 0;
  std::int64_t held = 0;  // the unit's symbol rows, counted by content_id alone
  std::optional<base::json::Value> envelope;
  std::string admitted_at;
};

// The summary of one unit, leniently: a 32-bit field outside 0..4294967295 reads as 0, a
// negative length as 0; content_bytes is the held count (0 when negative) times the narrowed
// symbol size; recoverable compares the raw held count with the raw minimum; the cohort scope
// is the envelope's `cohort_scope` member when the envelope is an object and the member a text.
// Never fails.
records::FountainHeldMeta fountain_held_meta(const FountainHeldColumns& columns);

// The coding parameters a stored manifest gives an eviction.
struct FountainCoding {
  std::uint32_t n_source = 0;
  std::uint32_t k_repair = 0;
  std::uint32_t min_viable_symbols = 0;
};

// The manifest's integers narrowed strictly, in this order, the first that does not fit
// throwing base::Error with its text: "manifest_version out of u16 range", "n_source out of u32
// range", "k_repair out of u32 range", "symbol_size out of u32 range",
// "original_content_length out of u64 range" (a negative value), "min_viable_symbols out of
// u32 range".
FountainCoding fountain_manifest_coding(std::int64_t manifest_version, std::int64_t n_source,
                                        std::int64_t k_repair, std::int64_t symbol_size,
                                        std::int64_t original_content_length,
                                        std::int64_t min_viable_symbols);

}  // namespace fenra::federation::rules
