#pragma once

// Column binding of the operational-data rows (partner records here): the signatures of such a
// row cover its `signed_envelope` only, so every typed column that has a member of the same name
// in the envelope must equal it before the row is admitted; otherwise the column would be
// authored by whoever wrote the row, not by whoever signed it.
//
// Each binder takes the parsed envelope, the plane ("partner_record", ...) and the row id (the
// row's attestation_id) for the refusal, the member name and the column's value. It returns when
// the column is bound and throws records::FederationError (OperationalEnvelopeUnbound) with the
// first difference otherwise. Members are looked up by exact key; an envelope that is not an
// object has no members. Numbers are compared through their source text, never a double.
//
// Pure: no state, no clock, no lock. Every store backend runs the same binders in its admission.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/records/partner_record.hpp"

namespace fenra::federation::operational {

void bind_text_column(const base::json::Value& envelope, std::string_view plane,
                      std::string_view row_id, std::string_view field, std::string_view column);
void bind_optional_text_column(const base::json::Value& envelope, std::string_view plane,
                               std::string_view row_id, std::string_view field,
                               const std::optional<std::string>& column);
void bind_instant_column(const base::json::Value& envelope, std::string_view plane,
                         std::string_view row_id, std::string_view field, base::Instant column);
void bind_optional_instant_column(const base::json::Value& envelope, std::string_view plane,
                                  std::string_view row_id, std::string_view field,
                                  const std::optional<base::Instant>& column);
void bind_unsigned_column(const base::json::Value& envelope, std::string_view plane,
                          std::string_view row_id, std::string_view field, std::uint64_t column);
void bind_bool_column(const base::json::Value& envelope, std::string_view plane,
                      std::string_view row_id, std::string_view field, bool column);

// The envelope's instant text in UTC: RFC 3339 with any offset, whole microseconds at most (a
// finer instant could not survive a microsecond store and would fail its own binding later).
base::Instant parse_envelope_instant(std::string_view text, std::string_view plane,
                                     std::string_view row_id, std::string_view field);

// The partner record's sixteen bindings, in order, the first refusal winning; `threshold` is
// the wrapper's.
void bind_partner_record_columns(const records::SignedPartnerRecord& record);

// An instant as the binders show it: RFC 3339, offset "+00:00", fraction of 3, 6 or 9 digits
// only when non-zero.
std::string binding_instant_text(base::Instant instant);

}  // namespace fenra::federation::operational
