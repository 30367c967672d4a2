#include "fenra/records/local_attestation.hpp"

#include <string>

#include "fenra/records/federation_error.hpp"

namespace fenra::records {
namespace {

using base::InstantParseError;

constexpr std::string_view kIssue = " (FenraPersist#598)";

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
    // RFC 3339 as written: the record reader's leniencies (one-digit fields, UTC, +hhmm) are
    // refused here.
    return base::parse_rfc3339_strict(asserted_at->as_string());
  } catch (const InstantParseError& e) {
    throw FederationError::invalid_argument(
        "local attestation envelope `asserted_at` is not RFC-3339: " + std::string(e.what()) +
        std::string(kIssue));
  }
}

}  // namespace fenra::records
