#include "fenra/records/local_attestation.hpp"

#include <cstddef>
#include <string>

#include "fenra/records/federation_error.hpp"

namespace fenra::records {
namespace {

using base::InstantParseError;

constexpr std::string_view kIssue = " (FenraPersist#598)";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// RFC 3339 as written, without the codec reader's leniencies: YYYY-MM-DD, T/t/space, hh:mm:ss
// with an optional fraction of one or more digits, then Z/z or +hh:mm/-hh:mm, and nothing after.
// The shape is judged here; field ranges, calendar dates and the offset's size by the instant
// parser, so every refusal carries one of that parser's texts.
base::Instant parse_rfc3339_strict(std::string_view text) {
  std::size_t i = 0;
  auto expect = [&](auto&& accepts) {
    if (i == text.size()) throw InstantParseError(InstantParseError::Kind::TooShort);
    if (!accepts(text[i])) throw InstantParseError(InstantParseError::Kind::Invalid);
    ++i;
  };
  auto digits = [&](int n) {
    for (int k = 0; k < n; ++k) expect(is_digit);
  };
  auto literal = [&](char c) { expect([c](char x) { return x == c; }); };

  digits(4);
  literal('-');
  digits(2);
  literal('-');
  digits(2);
  expect([](char c) { return c == 'T' || c == 't' || c == ' '; });
  digits(2);
  literal(':');
  digits(2);
  literal(':');
  digits(2);
  if (i < text.size() && text[i] == '.') {
    ++i;
    digits(1);
    while (i < text.size() && is_digit(text[i])) ++i;
  }
  if (i == text.size()) throw InstantParseError(InstantParseError::Kind::TooShort);
  if (text[i] == 'Z' || text[i] == 'z') {
    ++i;
  } else if (text[i] == '+' || text[i] == '-') {
    ++i;
    digits(2);
    literal(':');
    digits(2);
  } else {
    throw InstantParseError(InstantParseError::Kind::Invalid);
  }
  if (i != text.size()) throw InstantParseError(InstantParseError::Kind::TooLong);
  return base::parse_rfc3339(text);
}

}  // namespace

base::Instant check_local_envelope_asserted_at(const base::json::Value& envelope,
                                               base::Instant now) {
  const base::json::Value* asserted_at =
      envelope.is_object() ? envelope.find("asserted_at") : nullptr;
  if (asserted_at == nullptr || asserted_at->is_null()) {
    // Cut, never rounded: a row stamped from the clock must not claim a later instant.
    return base::Instant{now.seconds, now.nanos / 1'000'000 * 1'000'000};
  }
  if (!asserted_at->is_string()) {
    throw FederationError::invalid_argument(
        "local attestation envelope `asserted_at` must be an RFC-3339 string or absent" +
        std::string(kIssue));
  }
  try {
    return parse_rfc3339_strict(asserted_at->as_string());
  } catch (const InstantParseError& e) {
    throw FederationError::invalid_argument(
        "local attestation envelope `asserted_at` is not RFC-3339: " + std::string(e.what()) +
        std::string(kIssue));
  }
}

}  // namespace fenra::records
