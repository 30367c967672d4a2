/*
 * Turns signer lists, charter members, resignations and fork evidence into JSON values. Absent
 * optionals are written as an explicit null instead of being left out, so an object's member names
 * do not depend on the data. The two signer lists of family_plane_signers_value go through
 * entries, which hands each element to plane_signer_value. The functions read no directory and
 * keep no state, so the result depends on the argument alone.
 */
#include "fenra/federation/founders/group_value_forms.hpp"

#include <optional>

#include "fenra/base/instant.hpp"

namespace fenra::federation::founders {

namespace json = base::json;

namespace {

// Keeps absent and empty apart: no value gives null, while a present but empty string stays a JSON
// string.
json::Value text_or_null(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

// Order and duplicates are carried over as they stand, and an empty list gives an empty array, not
// null.
json::Value texts(const std::vector<std::string>& list) {
  json::Array out;
  for (const std::string& text : list) out.push_back(json::Value(text));
  return json::Value(std::move(out));
}

json::Value entries(const std::vector<records::RosterSigner>& list) {
  json::Array out;
  for (const records::RosterSigner& entry : list) out.push_back(plane_signer_value(entry));
  return json::Value(std::move(out));
}

}  // namespace

// Members are pushed in name order so the object is already sorted as written.
json::Value plane_signer_value(const PlaneSigner& entry) {
  json::Object out;
  out.push_back("authority_key_id", text_or_null(entry.authority_key_id));
  out.push_back("cosigner_key_ids", texts(entry.cosigner_key_ids));
  out.push_back("effective_at", json::Value(base::format_rfc3339(entry.effective_at)));
  out.push_back("member_key_id", json::Value(entry.member_key_id));
  return json::Value(std::move(out));
}

// Null means the whole group is absent. A present group without signers still gives an object,
// with two empty arrays. A new member has to be pushed at its sorted place, as in
// plane_signer_value.
json::Value family_plane_signers_value(const std::optional<FamilyPlaneSigners>& signers) {
  if (!signers) return json::Value(nullptr);
  json::Object out;
  out.push_back("record_authority_key_id", text_or_null(signers->record_authority_key_id));
  out.push_back("revocation_signers", entries(signers->revocation_signers));
  out.push_back("widening_signers", entries(signers->widening_signers));
  return json::Value(std::move(out));
}

// Members are told apart by position alone, so an absent one holds its slot with null: with only
// the third set to 2 the result is [null, null, 2], never [2].
json::Value charter_members_value(const std::optional<CharterMembers>& triple) {
  if (!triple) return json::Value(nullptr);
  json::Array out;
  out.push_back(triple->first ? json::Value(*triple->first) : json::Value(nullptr));
  out.push_back(triple->second ? json::Value(*triple->second) : json::Value(nullptr));
  out.push_back(triple->third ? json::Value(static_cast<std::uint64_t>(*triple->third))
                              : json::Value(nullptr));
  return json::Value(std::move(out));
}

// Pairs are written as two-element arrays and not as object members, so a repeated first text
// survives: (a, x) and (a, y) give [[a, x], [a, y]].
json::Value resignations_value(
    const std::vector<std::pair<std::string, std::string>>& resignations) {
  json::Array out;
  for (const auto& [first, second] : resignations) {
    json::Array pair;
    pair.push_back(json::Value(first));
    pair.push_back(json::Value(second));
    out.push_back(json::Value(std::move(pair)));
  }
  return json::Value(std::move(out));
}

json::Value lineage_fork_evidence_value(const LineageForkEvidence& evidence) {
  json::Object out;
  out.push_back("competing_head_digest", json::Value(evidence.competing_head_digest));
  out.push_back("competing_witnesses", texts(evidence.competing_witnesses));
  out.push_back("fork_digest", json::Value(evidence.fork_digest));
  out.push_back("held_head_digest", json::Value(evidence.held_head_digest));
  out.push_back("held_witnesses", texts(evidence.held_witnesses));
  return json::Value(std::move(out));
}

}  // namespace fenra::federation::founders
