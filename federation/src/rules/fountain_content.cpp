/*
 * Works out how many symbols a storage tier keeps, and turns signed 64-bit columns into the
 * narrower unsigned fields of the records. The two conversions treat bad values differently: the
 * summary of held content replaces an out-of-range number with zero, while the manifest coding
 * throws an error that names the column.
 */
#include "fenra/federation/rules/fountain_content.hpp"

#include <algorithm>
#include <limits>

#include "fenra/base/error.hpp"

namespace fenra::federation::rules {

namespace {

// Kept as a signed 64-bit value so that it compares with the columns without a sign conversion.
constexpr std::int64_t kU32 = std::numeric_limits<std::uint32_t>::max();

std::uint32_t u32_or_zero(std::int64_t value) {
  return value < 0 || value > kU32 ? 0 : static_cast<std::uint32_t>(value);
}

std::uint32_t u32_or_throw(std::int64_t value, const char* text) {
  if (value < 0 || value > kU32) throw base::Error(text);
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::uint64_t fountain_symbols_kept(records::FountainTier tier, std::uint32_t n_source,
                                    std::uint32_t k_repair, std::uint32_t min_viable_symbols) {
  // Widened so that `n + k_repair` cannot wrap.
  const std::uint64_t n = n_source;
  const std::uint64_t m = min_viable_symbols;
  switch (tier) {
    case records::FountainTier::Full:
      return n + k_repair;
    case records::FountainTier::T2:
      return n;
    case records::FountainTier::T3:
      // Below this line T3 drops half the gap between source and minimum. With n = 10 and m = 4 it
      // keeps 10 - 6 / 2 = 7. With n = 5 and m = 4 the half rounds down to 0, so the limit n - 1
      // makes it keep 4; at least one symbol is dropped whenever m < n.
      if (m >= n) return n;
      // m < n, so n >= 1 and n - 1 does not wrap.
      return std::max(m, std::min(n - 1, n - (n - m) / 2));
    case records::FountainTier::T4:
      // A minimum above the source count is cut to the source count.
      return std::min(n, m);
    case records::FountainTier::T5:
      return 0;
  }
  return 0;
}

records::FountainHeldMeta fountain_held_meta(const FountainHeldColumns& columns) {
  records::FountainHeldMeta meta;
  meta.content_id = columns.content_id;
  meta.corpus_kind = columns.corpus_kind;
  meta.pqc_key_id = columns.pqc_key_id;
  meta.original_content_length =
      columns.original_content_length < 0
          ? 0
          : static_cast<std::uint64_t>(columns.original_content_length);
  meta.n_source = u32_or_zero(columns.n_source);
  meta.k_repair = u32_or_zero(columns.k_repair);
  meta.min_viable_symbols = u32_or_zero(columns.min_viable_symbols);
  meta.symbol_size = u32_or_zero(columns.symbol_size);
  meta.held_symbols = u32_or_zero(columns.held);
  // Taken from the column again because `held_symbols` becomes zero for a count beyond 32 bits.
  // Three held symbols of 1024 bytes give 3072.
  const std::uint64_t held = columns.held < 0 ? 0 : static_cast<std::uint64_t>(columns.held);
  meta.content_bytes = held * meta.symbol_size;
  if (columns.envelope && columns.envelope->is_object()) {
    if (const base::json::Value* scope = columns.envelope->find("cohort_scope");
        scope != nullptr && scope->is_string()) {
      meta.cohort_scope = scope->as_string();
    }
  }
  // Compares the raw columns, not the converted fields: a minimum of 5,000,000,000 shows as 0 in
  // `min_viable_symbols`, yet 3 held symbols are still not recoverable.
  meta.recoverable = columns.held >= columns.min_viable_symbols;
  meta.admitted_at = columns.admitted_at;
  return meta;
}

FountainCoding fountain_manifest_coding(std::int64_t manifest_version, std::int64_t n_source,
                                        std::int64_t k_repair, std::int64_t symbol_size,
                                        std::int64_t original_content_length,
                                        std::int64_t min_viable_symbols) {
  if (manifest_version < 0 || manifest_version > std::numeric_limits<std::uint16_t>::max()) {
    throw base::Error("manifest_version out of u16 range");
  }
  FountainCoding coding;
  coding.n_source = u32_or_throw(n_source, "n_source out of u32 range");
  coding.k_repair = u32_or_throw(k_repair, "k_repair out of u32 range");
  // The result is dropped on purpose: `symbol_size` is range-checked here but not carried in the
  // returned coding.
  u32_or_throw(symbol_size, "symbol_size out of u32 range");
  // No upper test is needed, since each non-negative signed 64-bit value fits in an unsigned one.
  if (original_content_length < 0) throw base::Error("original_content_length out of u64 range");
  coding.min_viable_symbols = u32_or_throw(min_viable_symbols, "min_viable_symbols out of u32 range");
  return coding;
}

}  // namespace fenra::federation::rules
