#pragma once
// The co-signed change of a quorum household: the envelope that writes the change down, each
// member's co-signature made on that member's own node, and the assembly that verifies the
// quorum and applies the change. The signature list travels with the caller from node to
// node; no route here keeps state between requests.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fenra/base/json/value.hpp"
#include "fenra/records/roster.hpp"
#include "routes/families/caller.hpp"
#include "fenra/server/http/router.hpp"

namespace fenra::server::routes::families {

struct RowSignature {
  std::string kind;  // "widening" or "revocation"
  std::string member_key_id;
  std::string authority_key_id;
  std::string scrub_signature_classical;
  std::optional<std::string> scrub_signature_pqc;
};

// A member's share of a quorum signature with the signatures of the rows the change writes.
struct MemberSignature {
  records::ThresholdSignature signature;
  std::vector<RowSignature> row_signatures;
};

// Throws std::runtime_error naming the missing or mistyped member.
MemberSignature read_member_signature(const base::json::Value& value);
base::json::Value member_signature_value(const MemberSignature& signature);
std::vector<records::ThresholdSignature> threshold_signatures(
    const std::vector<MemberSignature>& signatures);

// The row co-signatures of one row: entries of `kind` about `subject` by authorities other
// than the author, the first of each authority, in the order met. Verifies nothing.
std::vector<records::RosterCosignature> collect_row_cosignatures(
    const std::vector<MemberSignature>& signatures, std::string_view author_key_id,
    std::string_view kind, std::string_view subject_key_id);

// The action word of the envelope, or the 409 "family.bad_change" refusal.
std::variant<std::string, http::Response> envelope_binding_check(const records::Family& family,
                                                                 const base::json::Value& envelope);

// A failed quorum verification: 409 quorum_pending when the text says the quorum is not met,
// else 403 not_authorized with `context` in front.
http::Response quorum_refusal(std::string_view error_text, std::string_view context);

// POST /v1/families/{id}/changes/{envelope,cosign,assemble} on `router`.
void add_household_change_routes(http::Router& router,
                                 std::shared_ptr<const HouseholdContext> context);

}  // namespace fenra::server::routes::families
