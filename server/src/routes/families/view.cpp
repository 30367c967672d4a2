/*
 * Renders a household and its active roster as JSON for one viewer. The roster comes ready-made
 * from the caller, so nothing here decides who is a member; only the attester is looked up, in a
 * map built from the directory's signed rows. Callers with many households build that map once and
 * pass it to each view.
 */
#include "routes/families/view.hpp"


#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/served_record.hpp"

namespace fenra::server::routes::families {

namespace json = base::json;

std::string timestamp_text(base::Instant instant) {
  std::string text = base::format_rfc3339(instant);
  // Only the suffix changes: 2024-05-01T10:00:00Z becomes 2024-05-01T10:00:00+00:00. Text without
  // a final Z is returned untouched.
  if (!text.empty() && text.back() == 'Z') {
    text.pop_back();
    text += "+00:00";
  }
  return text;
}

FamilyAttesters family_attesters(const fenra::federation::FederationDirectory& directory) {
  FamilyAttesters attesters;
  try {
    // No starting point and the largest limit ask for the listing in a single call. `emplace`
    // leaves an existing key alone, so the order of the rows decides which attester is kept.
    for (const auto& row : directory.list_signed_families_since(std::nullopt, UINT32_MAX)) {
      // The first row of a household names its attester; later versions do not replace it.
      attesters.emplace(row.family.family.family_key_id, row.family.authority_key_id);
    }
  } catch (const std::exception&) {
    // A listing that fails shows no attester; the views themselves still answer.
    attesters.clear();
  }
  return attesters;
}

// Reads the whole signed listing for this one view, so it suits single households and not loops.
json::Value household_view(const fenra::federation::FederationDirectory& directory,
                           const VisibleHousehold& household, std::string_view viewer_key_id) {
  return household_view(family_attesters(directory), household, viewer_key_id);
}

json::Value household_view(const FamilyAttesters& attesters, const VisibleHousehold& household,
                           std::string_view viewer_key_id) {
  const records::Family& family = household.family;
  json::Array members;
  // Stays empty, and is shown as null, when the viewer has no entry on the roster.
  std::optional<json::Value> my_role;
  for (const auto& entry : household.roster) {
    const std::string role = entry.role.value_or("member");
    // The first matching entry wins. An entry without a role counts as "member", both here and in
    // the member list.
    if (!my_role && entry.key_id == viewer_key_id) my_role = json::Value(role);
    json::Object member;
    member.push_back("joined_at", json::Value(timestamp_text(entry.joined_at)));
    member.push_back("key_id", json::Value(entry.key_id));
    member.push_back("role", json::Value(role));
    members.push_back(json::Value(std::move(member)));
  }
  json::Object envelope;
  // A household absent from the map gets a null attester, and the rest of its view is unaffected.
  const auto attester = attesters.find(family.family_key_id);
  envelope.push_back("attester", attester != attesters.end() ? json::Value(attester->second)
                                                             : json::Value(nullptr));
  envelope.push_back("cohort_scope", json::Value("family"));
  envelope.push_back("dimension", json::Value("family"));
  envelope.push_back("persist_row_hash", json::Value(family.persist_row_hash));
  envelope.push_back("subject", json::Value(family.family_key_id));
  json::Object view;
  view.push_back("consensus_protocol", json::Value(family.consensus_protocol));
  view.push_back("envelope", json::Value(std::move(envelope)));
  view.push_back("family_id", json::Value(family.family_key_id));
  view.push_back("founded_at", json::Value(timestamp_text(family.founded_at)));
  view.push_back("members", json::Value(std::move(members)));
  view.push_back("my_role", my_role ? std::move(*my_role) : json::Value(nullptr));
  view.push_back("name", json::Value(family.family_name));
  return json::Value(std::move(view));
}

}  // namespace fenra::server::routes::families
