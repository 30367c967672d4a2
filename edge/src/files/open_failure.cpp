/*
 * Turns a failure kind into a fixed word and back through one table indexed by the kind's numeric
 * value, so the table must keep the enum's order.
 */
#include "fenra/edge/files/open_failure.hpp"

#include <array>

namespace fenra::edge::files {
namespace {

constexpr std::array<std::string_view, 9> kWords = {
    "not_fetched", "not_granted",   "awaiting_key", "evicted",   "withdrawn",
    "seal_mismatch", "malformed_row", "not_text",   "substrate",
};

}  // namespace

std::string_view OpenFailure::word(Kind kind) noexcept {
  return kWords[static_cast<std::size_t>(kind)];
}

std::optional<OpenFailure::Kind> OpenFailure::kind_of_word(std::string_view word) noexcept {
  for (std::size_t i = 0; i < kWords.size(); ++i) {
    if (kWords[i] == word) return static_cast<Kind>(i);
  }
  // An unknown word is reported as no kind, never as a default one.
  return std::nullopt;
}

std::string OpenFailure::text() const {
  std::string out(word(kind));
  out += ": ";
  out += detail;
  return out;
}

}  // namespace fenra::edge::files
