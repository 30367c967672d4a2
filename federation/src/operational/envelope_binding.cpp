/*
 * Compares typed row columns with the like-named members of the signed envelope and throws at the
 * first one that does not agree. Each binder takes the same path: find the member, check its JSON
 * kind, compare the values, and on failure hand a description to one shared function that throws.
 * The required binders refuse a missing member, while the optional ones read a missing or null
 * member as "no value" and expect the column to be empty too. The partner record function applies
 * them to one whole record.
 */
#include "operational/envelope_binding.hpp"

#include <charconv>

#include "fenra/base/text.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::operational {

namespace {

namespace json = base::json;
using records::FederationError;

// Must not return: the binders dereference a member pointer straight after a null test whose
// failing branch ends here, without an else.
[[noreturn]] void refuse(std::string_view plane, std::string_view row_id, std::string_view field,
                         std::string detail) {
  throw FederationError(records::federation_error::OperationalEnvelopeUnbound{
      std::string(plane), std::string(row_id), std::string(field), std::move(detail)});
}

const json::Value* member(const json::Value& envelope, std::string_view field) {
  return envelope.is_object() ? envelope.as_object().find(field) : nullptr;
}

std::string quoted(std::string_view text) {
  return base::quoted_debug(text, base::DebugEscapes::kUnicodeControls);
}

// Both arguments are text already prepared for display, and the column comes first. differs("3",
// "5") gives "column is 3, the signed envelope says 5"; since both have the same type, the
// compiler will not notice a swap.
std::string differs(std::string_view column, std::string_view envelope) {
  return "column is " + std::string(column) + ", the signed envelope says " + std::string(envelope);
}

// Expects text that is already quoted. The wrapper keeps an absent value, shown as None, apart
// from a present value whose text happens to be None.
std::string optional_form(const std::optional<std::string>& shown) {
  return shown ? "Some(" + *shown + ")" : std::string("None");
}

// The value of a plain run of decimal digits that fits in 64 bits; none for any other text.
std::optional<std::uint64_t> plain_unsigned(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // JSON numbers such as -1, 5.0 and 1e3 are turned away here, so only a bare run of digits
  // reaches the conversion.
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Overflow ends here: 18446744073709551616, which is 2 to the power 64, passes the digit test,
  // but from_chars reports it as out of range, so it yields no value instead of a wrapped one.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// Relies on the writer ending its text with 'Z', because the last character is dropped without a
// look: a time ending "10:00:00Z" comes out as "10:00:00+00:00". If the writer ever ended
// differently, this would cut off part of the value.
std::string binding_instant_text(base::Instant instant) {
  std::string text = base::format_rfc3339(instant);
  text.pop_back();  // the writer's 'Z'
  text += "+00:00";
  return text;
}

// The comparison is exact, with no trimming or case folding. A member that is present but null
// counts as a non-string value, not as a missing one, so the two cases give different messages.
void bind_text_column(const json::Value& envelope, std::string_view plane, std::string_view row_id,
                      std::string_view field, std::string_view column) {
  const json::Value* value = member(envelope, field);
  if (value == nullptr) {
    refuse(plane, row_id, field,
           "signed envelope carries no `" + std::string(field) +
               "`, so the column is authored by whoever wrote the row rather than by whoever "
               "signed it");
  }
  if (!value->is_string()) {
    refuse(plane, row_id, field, "signed envelope carries a non-string value for this field");
  }
  if (value->as_string() != column) {
    refuse(plane, row_id, field, differs(quoted(column), quoted(value->as_string())));
  }
}

// Missing and null members both leave signed_text empty, and an empty column matches either. A
// column that holds any text, even of zero length, does not equal "no value" and is refused.
void bind_optional_text_column(const json::Value& envelope, std::string_view plane,
                               std::string_view row_id, std::string_view field,
                               const std::optional<std::string>& column) {
  const json::Value* value = member(envelope, field);
  std::optional<std::string> signed_text;
  if (value != nullptr && !value->is_null()) {
    if (!value->is_string()) {
      refuse(plane, row_id, field, "signed envelope carries a non-string value for this field");
    }
    signed_text = value->as_string();
  }
  if (column != signed_text) {
    refuse(
        plane, row_id, field,
        differs(optional_form(column ? std::optional(quoted(*column)) : std::nullopt),
                optional_form(signed_text ? std::optional(quoted(*signed_text)) : std::nullopt)));
  }
}

// The catch block ends in refuse(), so the code after it runs only with a parsed instant.
base::Instant parse_envelope_instant(std::string_view text, std::string_view plane,
                                     std::string_view row_id, std::string_view field) {
  base::Instant instant;
  try {
    instant = base::parse_rfc3339_strict(text);
  } catch (const base::InstantParseError& error) {
    refuse(plane, row_id, field,
           "signed envelope value " + quoted(text) + " is not RFC-3339: " + error.what());
  }
  // Whole microseconds leave no remainder: 2000 nanoseconds passes, while 1500 leaves 500 and is
  // refused.
  if (instant.nanos % 1000 != 0) {
    refuse(plane, row_id, field,
           "signed instant " + binding_instant_text(instant) +
               " carries sub-microsecond precision, which postgres TIMESTAMPTZ cannot store — the "
               "row would fail its own binding after a round-trip. Truncate to microseconds at "
               "the producer");
  }
  return instant;
}

// Compares points in time and not their spelling, so a signed "12:00:00+02:00" binds to a column
// holding 10:00:00 UTC on the same day. A missing member and a member of another kind share one
// refusal.
void bind_instant_column(const json::Value& envelope, std::string_view plane,
                         std::string_view row_id, std::string_view field, base::Instant column) {
  const json::Value* value = member(envelope, field);
  if (value == nullptr || !value->is_string()) {
    refuse(plane, row_id, field,
           "signed envelope carries no RFC-3339 `" + std::string(field) +
               "` string. This column orders the merge, and an unbound ordering key is a replay "
               "waiting to happen");
  }
  const base::Instant signed_instant =
      parse_envelope_instant(value->as_string(), plane, row_id, field);
  // The column's own precision needs no separate test: the signed instant has just been proved to
  // be whole microseconds, so a finer column cannot equal it.
  if (signed_instant != column) {
    refuse(plane, row_id, field,
           differs(binding_instant_text(column), binding_instant_text(signed_instant)));
  }
}

void bind_optional_instant_column(const json::Value& envelope, std::string_view plane,
                                  std::string_view row_id, std::string_view field,
                                  const std::optional<base::Instant>& column) {
  const json::Value* value = member(envelope, field);
  std::optional<base::Instant> signed_instant;
  if (value != nullptr && !value->is_null()) {
    if (!value->is_string()) {
      refuse(plane, row_id, field,
             "signed envelope must carry an RFC-3339 string or nothing at all");
    }
    signed_instant = parse_envelope_instant(value->as_string(), plane, row_id, field);
  }
  // Two empty optionals are equal and pass; one empty side is a difference, and the lambda keeps
  // it empty so that it is shown as None.
  if (column != signed_instant) {
    auto shown = [](const std::optional<base::Instant>& instant) -> std::optional<std::string> {
      if (!instant) return std::nullopt;
      return quoted(binding_instant_text(*instant));
    };
    refuse(plane, row_id, field,
           differs(optional_form(shown(column)), optional_form(shown(signed_instant))));
  }
}

// A missing member, a non-number and a number that is not a plain 64-bit run of digits all
// collapse into an empty signed_value and one refusal. An envelope holding 5.0 is therefore
// refused even when the column is 5.
void bind_unsigned_column(const json::Value& envelope, std::string_view plane,
                          std::string_view row_id, std::string_view field, std::uint64_t column) {
  const json::Value* value = member(envelope, field);
  const std::optional<std::uint64_t> signed_value = value != nullptr && value->is_number()
                                                        ? plain_unsigned(value->as_number().text)
                                                        : std::nullopt;
  if (!signed_value) {
    refuse(plane, row_id, field,
           "signed envelope carries no unsigned-integer `" + std::string(field) +
               "`, so the column is authored by whoever wrote the row rather than by whoever "
               "signed it");
  }
  if (*signed_value != column) {
    refuse(plane, row_id, field, differs(std::to_string(column), std::to_string(*signed_value)));
  }
}

// Only a JSON boolean is accepted; the number 1 or the string "true" is refused for its kind
// before the values are compared.
void bind_bool_column(const json::Value& envelope, std::string_view plane, std::string_view row_id,
                      std::string_view field, bool column) {
  const json::Value* value = member(envelope, field);
  if (value == nullptr || !value->is_bool()) {
    refuse(plane, row_id, field, "signed envelope carries no boolean `" + std::string(field) + "`");
  }
  if (value->as_bool() != column) {
    refuse(plane, row_id, field,
           differs(column ? "true" : "false", value->as_bool() ? "true" : "false"));
  }
}

// The attestation id is bound first, so a refusal from any later line quotes a row id that the
// envelope has already confirmed. A new column needs its own line here, since nothing else in this
// function would notice that it is unbound.
void bind_partner_record_columns(const records::SignedPartnerRecord& record) {
  constexpr std::string_view kPlane = "partner_record";
  const records::PartnerRecord& row = record.partner_record;
  const json::Value& e = row.signed_envelope;
  const std::string_view id = row.attestation_id;
  bind_text_column(e, kPlane, id, "attestation_id", row.attestation_id);
  bind_text_column(e, kPlane, id, "license_id", row.license_id);
  bind_text_column(e, kPlane, id, "partner_id", row.partner_id);
  bind_text_column(e, kPlane, id, "org_id", row.org_id);
  bind_text_column(e, kPlane, id, "license_type", row.license_type);
  bind_text_column(e, kPlane, id, "max_autonomy_tier", row.max_autonomy_tier);
  bind_text_column(e, kPlane, id, "status", row.status);
  bind_bool_column(e, kPlane, id, "requires_supervisor", row.requires_supervisor);
  bind_unsigned_column(e, kPlane, id, "deployment_limit", row.deployment_limit);
  bind_unsigned_column(e, kPlane, id, "offline_grace_hours", row.offline_grace_hours);
  bind_unsigned_column(e, kPlane, id, "revision", row.revision);
  bind_unsigned_column(e, kPlane, id, "threshold", record.threshold);
  bind_instant_column(e, kPlane, id, "issued_at", row.issued_at);
  bind_instant_column(e, kPlane, id, "expires_at", row.expires_at);
  bind_instant_column(e, kPlane, id, "asserted_at", row.asserted_at);
  bind_optional_instant_column(e, kPlane, id, "withdrawn_at", row.withdrawn_at);
}

}  // namespace fenra::federation::operational
