#pragma once

// The pieces FederationError's texts are made of. The per-variant texts are generated from
// federation_error.tsv into generated/federation_error_{display,debug}.cpp and call the value
// renderings below; federation_error.cpp writes those renderings, the names of the enumerations
// and the texts of the records a variant carries, which are no one row of the table.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/base/instant.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::records::federation_error_text {

// ---- display renderings ----

// The parts joined in order.
std::string cat(std::initializer_list<std::string_view> parts);
// Quoted with escapes, as the debug form quotes a text.
std::string quoted(std::string_view text);
// "YYYY-MM-DD HH:MM:SS[.fff] UTC", the fraction as long as the instant needs.
std::string display_instant(const base::Instant& at);
// The shortest decimal that reads back as the same number, never with an exponent.
std::string display_double(double value);
// ["a", "b"], each item quoted.
std::string quoted_list(const std::vector<std::string>& items);
// Some("a") or None.
std::string optional_quoted(const std::optional<std::string>& text);
std::string dec(std::uint64_t value);
std::string dec(std::int64_t value);
std::string count(const std::vector<std::string>& items);
std::string_view flag_text(bool value);

// The display name of each enumeration a variant carries, and the whole text of each record.
std::string_view display_text(RateLimitReason reason);
std::string_view display_text(AdminAttributionReason reason);
std::string_view display_text(RevocationBoundReason reason);
std::string_view display_text(ConstitutionalLeg leg);
std::string_view display_text(ReclaimRefusalReason reason);
std::string_view display_text(StandingBasis basis);
std::string display_text(const ConsentGateRefused& refusal);
std::string display_text(const WriteScopeRefusal& refusal);
std::string display_text(const WitnessAdmitError& error);
// The ceremony step at which a reclaim refuses.
std::string display_step(ReclaimRefusalReason reason);
// The member of the row that names the foreign party.
std::string_view display_member(StandingBasis basis);

// ---- the debug form ----

// Renders values the way the debug form prints them; `alternate` spreads the fields of a
// structure, tuple or list one per line, nested values one level deeper.
class Debug {
 public:
  explicit Debug(bool alternate) : alternate_(alternate) {}

  std::string text(std::string_view v) const { return quoted(v); }
  std::string number(std::uint64_t v) const { return std::to_string(v); }
  std::string number(std::int64_t v) const { return std::to_string(v); }
  std::string flag(bool v) const { return std::string(flag_text(v)); }
  std::string instant(const base::Instant& v) const { return base::format_rfc3339(v); }
  // A float keeps a fractional part, so a whole number prints as "1.0".
  std::string real(double v) const;
  std::string list(const std::vector<std::string>& items) const;
  std::string optional(const std::optional<std::string>& v) const;

  // Name(v, ...), or the bare name without values.
  std::string tuple(std::string_view name, std::vector<std::string> values) const;
  // Name { field: v, ... }, or the bare name without fields.
  std::string structure(std::string_view name,
                        std::vector<std::pair<std::string_view, std::string>> fields) const;

 private:
  std::string enclose(std::string_view open, const std::vector<std::string>& values,
                      std::string_view close) const;

  bool alternate_;
};

// The debug name of each enumeration a variant carries, and the debug form of each record.
std::string debug_text(const Debug& d, RateLimitReason reason);
std::string debug_text(const Debug& d, AdminAttributionReason reason);
std::string debug_text(const Debug& d, RevocationBoundReason reason);
std::string debug_text(const Debug& d, ConstitutionalLeg leg);
std::string debug_text(const Debug& d, ReclaimRefusalReason reason);
std::string debug_text(const Debug& d, StandingBasis basis);
std::string debug_text(const Debug& d, const ConsentGateRefused& refusal);
std::string debug_text(const Debug& d, const WriteScopeRefusal& refusal);
std::string debug_text(const Debug& d, const WitnessAdmitError& error);

// ---- generated from the table ----

std::string_view variant_token(FederationError::Kind kind) noexcept;
std::string display_message(const FederationError::Payload& payload);
std::string debug_payload(const FederationError::Payload& payload, bool alternate);
// The one text of the variants that carry a single unnamed text, else null.
const std::string* single_text(const FederationError::Payload& payload);

}  // namespace fenra::records::federation_error_text
