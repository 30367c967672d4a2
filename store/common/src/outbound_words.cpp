#include "fenra/store/common/outbound_words.hpp"

namespace fenra::store {

std::string_view outbound_status_word(records::OutboundStatus status) {
  for (const auto& [value, word] : kOutboundStatusWords) {
    if (value == status) return word;
  }
  return {};
}

std::optional<records::OutboundStatus> parse_outbound_status(std::string_view word) {
  for (const auto& [value, stored] : kOutboundStatusWords) {
    if (stored == word) return value;
  }
  return std::nullopt;
}

std::string_view abandoned_reason_word(federation::AbandonedReason reason) {
  for (const auto& [value, word] : kAbandonedReasonWords) {
    if (value == reason) return word;
  }
  return {};
}

bool outbound_row_expired(base::Instant now, std::string_view enqueued_at,
                          std::int64_t ttl_seconds) {
  base::Instant enqueued;
  try {
    enqueued = base::parse_rfc3339_strict(enqueued_at);
  } catch (const base::InstantParseError&) {
    return false;
  }
  // In 128 bits both the age and any 64-bit count of seconds are exact, so no TTL is out of
  // range here: one too large to be reached simply never expires.
  const __int128 age = now.unix_nanos() - enqueued.unix_nanos();
  return age > static_cast<__int128>(ttl_seconds) * 1'000'000'000;
}

}  // namespace fenra::store
