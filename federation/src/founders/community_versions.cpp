/*
 * Reads signed community versions, lines them up into chains, and refuses those that do not meet
 * the trust-root grade. The readers treat a JSON field that is absent or of the wrong type as
 * missing, so the checks can decide what a missing value means. Chains run from the oldest version
 * to the newest, with each entry's own lineage removed, and the timing helpers depend on that
 * order. The checks report a refusal by throwing, and the amendment check runs the full
 * declaration check on the new version.
 */
#include "fenra/federation/founders/community_versions.hpp"

#include <cstdint>

#include "fenra/base/text.hpp"
#include "fenra/codecs/community.hpp"
#include "fenra/codecs/row_hashes.hpp"
#include "fenra/federation/founders/trust_root_refusal.hpp"
#include "fenra/federation/roster/roster_types.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/federation/rules/consensus_protocol_shape.hpp"
#include "rules/protocol_number.hpp"

namespace fenra::federation::founders {

namespace json = base::json;

namespace {

// Accepting null lets lookups be nested: a missing level anywhere yields null at the end, with no
// test needed between the steps.
const json::Value* member_of(const json::Value* object, std::string_view name) {
  if (object == nullptr || !object->is_object()) return nullptr;
  return object->find(name);
}

std::string quoted(std::string_view text) {
  return base::quoted_debug(text, base::DebugEscapes::kUnicodeControls);
}

bool is_founder(const records::CommunityMember& m) { return m.role && *m.role == "founder"; }

bool names_founder(const records::SignedCommunity& version, std::string_view key_id) {
  for (const records::CommunityMember& m : version.community.members) {
    if (is_founder(m) && m.key_id == key_id) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> founder_key_ids(const records::SignedCommunity& version) {
  std::vector<std::string> ids;
  for (const records::CommunityMember& m : version.community.members) {
    if (is_founder(m)) ids.push_back(m.key_id);
  }
  return ids;
}

// The authority's signature comes first and the cosignatures follow in stored order. Nothing is
// merged, so a key that signed in both places appears twice.
std::vector<records::ScrubSig> version_signatures(const records::SignedCommunity& version) {
  std::vector<records::ScrubSig> out;
  out.push_back({version.authority_key_id, version.scrub_signature_classical,
                 version.scrub_signature_pqc, std::nullopt});
  for (const records::RosterCosignature& c : version.cosignatures) {
    out.push_back({c.authority_key_id, c.scrub_signature_classical, c.scrub_signature_pqc,
                   std::nullopt});
  }
  return out;
}

// A missing field, a value that is not a string and a text that fails strict parsing all give the
// same empty result; the caller decides whether that is an error.
std::optional<base::Instant> envelope_amended_at(const json::Value& envelope) {
  const json::Value* amended = member_of(&envelope, "amended_at");
  if (amended == nullptr || !amended->is_string()) return std::nullopt;
  try {
    return base::parse_rfc3339_strict(amended->as_string());
  } catch (const base::InstantParseError&) {
    return std::nullopt;
  }
}

std::optional<base::Instant> change_envelope_amended_at(const records::SignedCommunity& version) {
  if (!version.supersede_proof) return std::nullopt;
  return envelope_amended_at(version.supersede_proof->change_envelope);
}

// Falls back to the founding instant when there is no proof or its amended_at cannot be read. Such
// a version therefore appears to take effect at the founding and not at some unknown time.
base::Instant version_effective_at(const records::SignedCommunity& version) {
  if (auto at = change_envelope_amended_at(version)) return *at;
  return version.community.founded_at;
}

records::SignedCommunity version_without_lineage(const records::SignedCommunity& version) {
  records::SignedCommunity copy = version;
  copy.lineage.clear();
  return copy;
}

// The lineage is copied in its stored order and the head goes last, so the lineage must already
// run from oldest to newest. Clearing each copy's lineage keeps a version's history from being
// repeated inside every entry.
std::vector<records::SignedCommunity> chain_versions(const records::SignedCommunity& head) {
  std::vector<records::SignedCommunity> chain;
  chain.reserve(head.lineage.size() + 1);
  for (const records::SignedCommunity& v : head.lineage) chain.push_back(version_without_lineage(v));
  chain.push_back(version_without_lineage(head));
  return chain;
}

// Joins the held history to the offered versions that come after the held one. held_at is the held
// version's index in offered, and the returned number is its index in the joined chain. With two
// lineage entries held, the chain starts with three versions and the position is 2; if five are
// offered and held_at is 2, entries 3 and 4 are appended.
std::pair<std::vector<records::SignedCommunity>, std::size_t> extend_held_chain(
    const records::SignedCommunity& held, const std::vector<records::SignedCommunity>& offered,
    std::size_t held_at) {
  std::vector<records::SignedCommunity> chain = chain_versions(held);
  const std::size_t position = chain.size() - 1;
  for (std::size_t i = held_at + 1; i < offered.size(); ++i) chain.push_back(offered[i]);
  return {std::move(chain), position};
}

std::vector<std::pair<std::string, base::Instant>> version_timeline(
    const std::vector<records::SignedCommunity>& chain) {
  std::vector<std::pair<std::string, base::Instant>> timeline;
  timeline.reserve(chain.size());
  for (const records::SignedCommunity& v : chain) {
    // The hash is recomputed from the content, so the timeline does not rely on the hash stored in
    // the row.
    std::string hash = community_persist_row_hash(v.community);
    timeline.emplace_back(std::move(hash), version_effective_at(v));
  }
  return timeline;
}

// The returned view points into the community's policy blob, so it must not outlive that community
// or a change to the blob.
std::optional<std::string_view> policy_blob_str(const records::Community& community,
                                                std::string_view name) {
  if (!community.policy_blob) return std::nullopt;
  const json::Value* member = member_of(&*community.policy_blob, name);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return std::string_view(member->as_string());
}

records::FederationError roster_consensus_refusal(const records::SignedCommunity& version) {
  return roster_consensus_insufficient(version.community.community_key_id,
                                       version.authority_key_id);
}

bool is_infrastructure_community(const records::Community& community) {
  // The canonical community counts as infrastructure whatever its blob says. For others the
  // presence of the constraint is enough; its value is not examined here.
  if (community.community_key_id == kCanonicalCommunityKeyId) return true;
  if (!community.policy_blob) return false;
  const json::Value* payload = member_of(&*community.policy_blob, "cohort_subkind_payload");
  return payload != nullptr && payload->is_object() &&
         payload->find("infrastructure_constraint") != nullptr;
}

bool is_community_protocol_entrenched(const records::Community& community) {
  const json::Value* flag = member_of(community.policy_blob ? &*community.policy_blob : nullptr,
                                      "consensus_protocol_entrenched");
  // Only a JSON boolean true counts. A missing flag, or the string "true", reads as not
  // entrenched.
  return flag != nullptr && flag->is_bool() && flag->as_bool();
}

json::Value community_signing_value(const records::Community& community) {
  json::Value value = codecs::community_value(community);
  // The row hash is removed before signing or verifying, so the signed value does not depend on
  // the hash the row carries.
  value.as_object().erase("persist_row_hash");
  return value;
}

std::string community_persist_row_hash(const records::Community& community) {
  try {
    // Federation errors pass through with their kind intact, while other standard exceptions
    // become backend errors, so callers have one error family to handle.
    return codecs::community_row_hash(community);
  } catch (const records::FederationError&) {
    throw;
  } catch (const std::exception& error) {
    throw records::FederationError::backend(std::string("serialize for hash: ") + error.what());
  }
}

// Finds the start of a key's latest unbroken spell as founder. The result begins at the founding
// instant and moves forward each time the key is a founder in one version but not in the one
// before. A founder in versions 0 and 1, absent in 2 and back in 3 gets version 3's amended_at. A
// re-entry without a proof or a readable amended_at leaves the earlier value in place, and a key
// that is never a founder gets the founding instant.
base::Instant founder_since(const std::vector<records::SignedCommunity>& chain,
                            std::string_view key_id) {
  if (chain.empty()) return roster::earliest_instant();
  base::Instant since = chain.front().community.founded_at;
  for (std::size_t i = 1; i < chain.size(); ++i) {
    if (!names_founder(chain[i], key_id) || names_founder(chain[i - 1], key_id)) continue;
    if (!chain[i].supersede_proof) continue;
    if (auto at = envelope_amended_at(chain[i].supersede_proof->change_envelope)) since = *at;
  }
  return since;
}

// Entries without a string role or key are skipped, not refused. The set drops duplicates and
// order, which lets the caller compare it directly with the founders a version names.
std::set<std::string> envelope_founder_key_ids(const json::Value& envelope) {
  std::set<std::string> ids;
  const json::Value* members = member_of(&envelope, "members");
  if (members == nullptr || !members->is_array()) return ids;
  for (const json::Value& entry : members->as_array()) {
    const json::Value* role = member_of(&entry, "role");
    const json::Value* key = member_of(&entry, "key_id");
    if (role == nullptr || !role->is_string() || role->as_string() != "founder") continue;
    if (key == nullptr || !key->is_string()) continue;
    ids.insert(key->as_string());
  }
  return ids;
}

// Tests run in a fixed order and the first failure is the one reported, each with its own reason
// code. A version with several defects therefore shows just the earliest of them.
void check_trust_root_community_declaration(const records::SignedCommunity& version) {
  const records::Community& c = version.community;
  const std::string_view id = c.community_key_id;
  const json::Value* policy = c.policy_blob ? &*c.policy_blob : nullptr;
  const json::Value* subkind = member_of(policy, "cohort_subkind");
  if (subkind == nullptr || !subkind->is_string() || subkind->as_string() != "infrastructure") {
    throw trust_root_grade_refusal(id, "subkind_not_infrastructure",
                                   "a trust-root community must declare cohort_subkind: "
                                   "infrastructure");
  }
  // Any missing level of the nested policy leaves basis null, which the message below reports as
  // None, as it does a value that is not a string.
  const json::Value* basis = member_of(
      member_of(member_of(policy, "cohort_subkind_payload"), "infrastructure_constraint"),
      "admission_quorum_basis");
  if (basis == nullptr || !basis->is_string() || basis->as_string() != "founders") {
    const std::string got = basis != nullptr && basis->is_string()
                                ? "Some(" + quoted(basis->as_string()) + ")"
                                : std::string("None");
    throw trust_root_grade_refusal(id, "admission_quorum_basis_not_founders",
                                   "infrastructure_constraint.admission_quorum_basis must be " +
                                       quoted("founders") + ", got " + got);
  }
  bool quorum_form = false;
  const std::string_view protocol = c.consensus_protocol;
  // Accepts the form quorum:M/N with 1 <= M <= N. For quorum:3/5 the text after the prefix is 3/5,
  // the slash is at index 1, and M = 3 and N = 5 pass. quorum:0/5, quorum:6/5 and quorum:3 all
  // leave quorum_form false.
  if (protocol.size() >= 7 && protocol.starts_with("quorum:")) {
    const std::string_view numbers = protocol.substr(7);
    const std::size_t slash = numbers.find('/');
    if (slash != std::string_view::npos) {
      const auto m = rules::protocol_number<std::uint64_t>(numbers.substr(0, slash));
      const auto n = rules::protocol_number<std::uint64_t>(numbers.substr(slash + 1));
      quorum_form = m && n && *m >= 1 && *m <= *n;
    }
  }
  if (!quorum_form) {
    throw trust_root_grade_refusal(id, "protocol_not_quorum_m_of_n",
                                   "consensus_protocol must be a quorum:M/N kind (founder_only / "
                                   "unanimous / majority are non-conformant for infrastructure), "
                                   "got " + quoted(protocol));
  }
  if (!is_community_protocol_entrenched(c)) {
    throw trust_root_grade_refusal(id, "protocol_not_entrenched",
                                   "consensus_protocol_entrenched must be true \u2014 the admission "
                                   "door cannot be lowered after founding");
  }
  // At least one member must hold the founder role, because later versions are approved by the
  // founders of the version before them.
  if (founder_key_ids(version).empty()) {
    throw trust_root_grade_refusal(id, "no_founder", "a trust-root community names no founder");
  }
}

void check_trust_root_amendment(const records::SignedCommunity& prior,
                                 const records::SignedCommunity& next) {
  const std::string_view id = next.community.community_key_id;
  // This comes before the declaration check so that dropping the constraint is reported as a
  // change of grade, not as a missing quorum basis.
  if (!is_infrastructure_community(next.community)) {
    throw trust_root_grade_refusal(
        id, "grade_changed", "an amendment cannot drop a trust-root community's "
                             "infrastructure_constraint");
  }
  check_trust_root_community_declaration(next);
  // The protocols are compared as text, so even an equal ratio written differently is refused:
  // quorum:2/3 cannot become quorum:4/6.
  if (prior.community.consensus_protocol != next.community.consensus_protocol) {
    throw trust_root_grade_refusal(id, "grade_changed",
                                   "consensus_protocol is entrenched: " +
                                       quoted(prior.community.consensus_protocol) +
                                       " cannot become " + quoted(next.community.consensus_protocol));
  }
}

void check_liveness_margin_at_founding(const records::SignedCommunity& founding) {
  const std::string_view protocol = founding.community.consensus_protocol;
  const auto numbers = rules::parse_quorum_protocol(protocol);
  // A protocol that does not parse as a quorum is let through here without an opinion; refusing
  // that form belongs to the declaration check.
  if (!numbers) return;
  const std::uint64_t m = numbers->first;
  const std::uint64_t founders = founder_key_ids(founding).size();
  // The founders must outnumber M, so that the quorum can still be reached with one founder gone.
  // For quorum:3/5, three founders are refused and four pass; N plays no part in the comparison.
  if (m >= founders) {
    throw trust_root_grade_refusal(
        founding.community.community_key_id, "liveness_margin_at_founding",
        "consensus_protocol " + quoted(protocol) + " over " + std::to_string(founders) +
            " founder(s): a trust-root-grade community is live only at M + 1 = " +
            std::to_string(m + 1) +
            " active founders (VR 3.2 T7 rc6, FENRAPersist#939); founded at N \u2264 M it is "
            "stalled from birth");
  }
}

}  // namespace fenra::federation::founders
