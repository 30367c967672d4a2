#pragma once

// Why stored content could not be opened for a reader: a kind and a detail, displayed
// "{kind word}: {detail}". File reads show it unchanged.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fenra::edge::files {

struct OpenFailure {
  // Declaration order is the kinds' order.
  enum class Kind : std::uint8_t {
    NotFetched,
    NotGranted,
    AwaitingKey,
    Evicted,
    Withdrawn,
    SealMismatch,
    MalformedRow,
    NotText,
    Substrate,
  };
  Kind kind = Kind::Substrate;
  std::string detail;

  // "not_fetched", "not_granted", "awaiting_key", "evicted", "withdrawn", "seal_mismatch",
  // "malformed_row", "not_text", "substrate".
  static std::string_view word(Kind kind) noexcept;
  static std::optional<Kind> kind_of_word(std::string_view word) noexcept;
  std::string text() const;
  bool operator==(const OpenFailure&) const = default;
};

}  // namespace fenra::edge::files
