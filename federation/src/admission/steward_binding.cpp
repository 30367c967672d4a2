#include "admission/steward_binding.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <utility>

#include "fenra/base/json/value.hpp"
#include "fenra/federation/admission/steward_readers.hpp"
#include "fenra/federation/admission/withdraws_rule.hpp"
#include "fenra/records/identity_occurrence_revocation.hpp"
#include "fenra/records/key_role_rules.hpp"
#include "fenra/records/record_peek.hpp"

namespace fenra::federation::admission {
namespace {

using records::Attestation;

constexpr std::string_view kWitnessPrefix = "age_assurance:";
constexpr std::string_view kSelfDeclaredPrefix = "age_self_declared:";
constexpr int kAdultBand = 3;

// The dimension an age row speaks to: the envelope's `dimension` text for a "scores" row, the
// attestation type itself for any other row; none when a "scores" row carries no such text.
std::optional<std::string_view> age_dimension(const Attestation& row) {
  if (row.attestation_type != "scores") return std::string_view(row.attestation_type);
  if (!row.attestation_envelope.is_object()) return std::nullopt;
  const base::json::Value* dimension = row.attestation_envelope.find("dimension");
  if (dimension == nullptr || !dimension->is_string()) return std::nullopt;
  return std::string_view(dimension->as_string());
}

int type_rank(std::string_view type) {
  if (type == "recants") return 3;
  if (type == "withdraws") return 2;
  if (type == "supersedes") return 1;
  return 0;
}

// Whether statement `a` governs over `b` within one group.
bool governs_over(const Attestation& a, const Attestation& b) {
  const int ra = type_rank(a.attestation_type);
  const int rb = type_rank(b.attestation_type);
  if (ra != rb) return ra > rb;
  if (a.asserted_at != b.asserted_at) return a.asserted_at > b.asserted_at;
  return a.attestation_id < b.attestation_id;
}

bool is_retraction(std::string_view type) { return type == "recants" || type == "withdraws"; }

// The types the steward walk reads about a key: its "delegates_to" edges and the retractions
// that withdraw one. A "supersedes" statement ranks below both retractions, so it never governs
// where one stands and never withdraws alone: leaving those rows out (a node's settings are
// "supersedes" rows, one per write) gives the withdrawn set of the edges a full listing gives.
const std::vector<std::string>& binding_statement_types() {
  static const std::vector<std::string> types = {"delegates_to", "withdraws", "recants"};
  return types;
}

// The steward walk's verdict on one attester U of an edge naming `key_id`: U must be a stored
// user-role key that never issued a "recants" or "withdraws" naming `key_id`. A retraction
// counts whatever its own age, expiry or envelope.
bool attester_is_live_steward(const FederationDirectory& directory, const std::string& attester,
                              std::string_view key_id, const IssuedRows& known) {
  const std::optional<records::KeyRecord> record = directory.lookup_public_key(attester);
  if (!record || !is_user_role(*record)) return false;
  const bool in_hand = known.rows != nullptr && known.key_id == attester;
  const std::vector<Attestation> listed =
      in_hand ? std::vector<Attestation>{} : directory.list_attestations_by(attester);
  const std::vector<Attestation>& issued = in_hand ? *known.rows : listed;
  return std::none_of(issued.begin(), issued.end(), [&](const Attestation& row) {
    return is_retraction(row.attestation_type) && row.attested_key_id == key_id;
  });
}

}  // namespace

std::optional<int> parse_age_band(std::string_view dimension) {
  static constexpr std::array<std::pair<std::string_view, int>, 5> kTokens{{
      {"minor", 0},
      {"under_13", 0},
      {"13_15", 1},
      {"16_17", 2},
      {"adult", kAdultBand},
  }};
  std::optional<int> found;
  std::size_t start = 0;
  while (start <= dimension.size()) {
    std::size_t end = dimension.find(':', start);
    if (end == std::string_view::npos) end = dimension.size();
    const std::string_view segment = dimension.substr(start, end - start);
    for (const auto& [token, band] : kTokens) {
      if (segment != token) continue;
      if (found && *found != band) return std::nullopt;  // two bands: ambiguous
      found = band;
    }
    start = end + 1;
  }
  return found;
}

namespace {

// What the key's live age rows say, walked newest first: the band of the newest witness row
// that names one (which decides alone), and the youngest sub-adult band any self-declaration
// names.
struct AgeEvidence {
  std::optional<int> witness;
  std::optional<int> youngest_declared;
};

AgeEvidence age_evidence(const FederationDirectory& directory, std::string_view key_id) {
  const base::Instant now = base::Instant::now();
  std::vector<Attestation> rows = directory.list_attestations_for(key_id);
  // Newest first; rows with one instant keep the store's order.
  std::stable_sort(rows.begin(), rows.end(), [](const Attestation& a, const Attestation& b) {
    return a.asserted_at > b.asserted_at;
  });
  AgeEvidence evidence;
  for (const Attestation& row : rows) {
    if (row.expires_at && !(now < *row.expires_at)) continue;
    const std::optional<std::string_view> dimension = age_dimension(row);
    if (!dimension) continue;
    if (dimension->starts_with(kWitnessPrefix)) {
      // A self-attested assurance is neither a witness nor a declaration.
      if (row.attesting_key_id == row.attested_key_id) continue;
      if (const std::optional<int> band = parse_age_band(*dimension)) {
        evidence.witness = band;
        return evidence;
      }
    } else if (dimension->starts_with(kSelfDeclaredPrefix)) {
      // One-way: a declaration can lower the band, never raise it.
      const std::optional<int> band = parse_age_band(*dimension);
      if (band && *band != kAdultBand &&
          (!evidence.youngest_declared || *band < *evidence.youngest_declared)) {
        evidence.youngest_declared = band;
      }
    }
  }
  return evidence;
}

}  // namespace

AgeBand age_band(const FederationDirectory& directory, std::string_view key_id) {
  const AgeEvidence evidence = age_evidence(directory, key_id);
  if (evidence.witness) return *evidence.witness == kAdultBand ? AgeBand::adult : AgeBand::minor;
  return evidence.youngest_declared ? AgeBand::minor : AgeBand::unknown;
}

AgeBandFine age_band_fine(const FederationDirectory& directory, std::string_view key_id) {
  const AgeEvidence evidence = age_evidence(directory, key_id);
  const std::optional<int> band = evidence.witness ? evidence.witness : evidence.youngest_declared;
  return band ? static_cast<AgeBandFine>(*band) : AgeBandFine::unknown;
}

std::string_view age_band_of(const FederationDirectory& directory, std::string_view key_id) {
  switch (age_band(directory, key_id)) {
    case AgeBand::minor:
      return "minor";
    case AgeBand::adult:
      return "adult";
    case AgeBand::unknown:
      break;
  }
  return "unknown";
}

std::string_view age_band_fine_of(const FederationDirectory& directory, std::string_view key_id) {
  switch (age_band_fine(directory, key_id)) {
    case AgeBandFine::under_13:
      return "under_13";
    case AgeBandFine::from_13_to_15:
      return "13_15";
    case AgeBandFine::from_16_to_17:
      return "16_17";
    case AgeBandFine::adult:
      return "adult";
    case AgeBandFine::unknown:
      break;
  }
  return "unknown";
}

bool is_user_role(const records::KeyRecord& record) {
  return records::identity_type_set_has(record.identity_type, "user");
}

bool is_node_role(const records::KeyRecord& record) {
  return records::identity_type_set_has(record.identity_type, "node");
}

bool requires_owner_binding(const FederationDirectory& directory, std::string_view key_id) {
  // Only a key that speaks for itself is bound by an owner; the one self-sovereign test decides.
  return is_self_sovereign(directory, key_id);
}

bool envelope_valid_until_passed(const base::json::Value& envelope, const base::Instant& now) {
  if (!envelope.is_object()) return false;
  const base::json::Value* valid_until = envelope.find("valid_until");
  if (valid_until == nullptr || !valid_until->is_string()) return false;
  try {
    return now >= base::parse_rfc3339_strict(valid_until->as_string());
  } catch (const base::InstantParseError&) {
    return false;
  }
}

std::set<std::string> withdrawn_attestation_ids(std::span<const Attestation> rows) {
  // Two rows of one id: the later one is the row a retraction is checked against.
  std::map<std::string_view, const Attestation*> by_id;
  for (const Attestation& row : rows) by_id[row.attestation_id] = &row;

  std::map<std::string, const Attestation*> governing;  // referenced id -> governing statement
  for (const Attestation& statement : rows) {
    if (type_rank(statement.attestation_type) == 0) continue;
    const base::json::Value* referenced =
        statement.attestation_envelope.is_object()
            ? statement.attestation_envelope.find("references_attestation_id")
            : nullptr;
    if (referenced == nullptr || !referenced->is_string()) continue;
    const std::string& target_id = referenced->as_string();
    if (is_retraction(statement.attestation_type) && !statement.withdraws_admission_rule) {
      // Only the referenced row's own attester or one of its subjects may retract it.
      const auto target = by_id.find(target_id);
      if (target == by_id.end()) continue;
      const Attestation& row = *target->second;
      const bool entitled = statement.attesting_key_id == row.attesting_key_id ||
                            std::find(row.subject_key_ids.begin(), row.subject_key_ids.end(),
                                      statement.attesting_key_id) != row.subject_key_ids.end();
      if (!entitled) continue;
    }
    const Attestation*& current = governing[target_id];
    if (current == nullptr || governs_over(statement, *current)) current = &statement;
  }

  std::set<std::string> withdrawn;
  for (const auto& [target_id, statement] : governing) {
    if (is_retraction(statement->attestation_type)) withdrawn.insert(target_id);
  }
  return withdrawn;
}

bool is_retraction_type(std::string_view attestation_type) {
  return type_rank(attestation_type) != 0;
}

bool is_same_retraction(const Attestation& a, const Attestation& b) {
  if (!is_retraction_type(b.attestation_type) || a.attestation_type != b.attestation_type ||
      a.attesting_key_id != b.attesting_key_id) {
    return false;
  }
  const auto reference = [](const Attestation& row) -> const base::json::Value* {
    const base::json::Value* named = row.attestation_envelope.is_object()
                                         ? row.attestation_envelope.find("references_attestation_id")
                                         : nullptr;
    return named != nullptr && named->is_string() ? named : nullptr;
  };
  const base::json::Value* ra = reference(a);
  const base::json::Value* rb = reference(b);
  return ra != nullptr && rb != nullptr && ra->as_string() == rb->as_string();
}

const Attestation* governing_attestation(std::span<const Attestation> rows) {
  const Attestation* governing = nullptr;
  for (const Attestation& row : rows) {
    if (governing == nullptr || governs_over(row, *governing)) governing = &row;
  }
  return governing;
}

std::vector<records::IdentityOccurrence> list_identity_occurrences_active(
    const FederationDirectory& directory, std::string_view identity_key_id) {
  std::vector<records::IdentityOccurrence> occurrences =
      directory.list_identity_occurrences_for(identity_key_id);
  const base::Instant now = base::Instant::now();
  const std::vector<records::IdentityOccurrenceRevocation> revocations =
      directory.list_identity_occurrence_revocations_for(identity_key_id);
  std::erase_if(occurrences, [&](const records::IdentityOccurrence& occurrence) {
    return std::any_of(revocations.begin(), revocations.end(),
                       [&](const records::IdentityOccurrenceRevocation& revocation) {
                         return revocation.occurrence_key_id == occurrence.occurrence_key_id &&
                                revocation.effective_at >= occurrence.asserted_at &&
                                revocation.effective_at <= now;
                       });
  });
  return occurrences;
}

std::set<std::string> resolve_steward_bindings(const FederationDirectory& directory,
                                               std::string_view key_id, bool owner_bindings_only,
                                               const IssuedRows& known) {
  const base::Instant now = base::Instant::now();
  // Only the edges and the statements that may withdraw one of them: the rest of what is said
  // about the key (a node's own settings, one row per write) cannot change a verdict here.
  const std::vector<Attestation> incoming =
      directory.list_attestations_for_of_types(key_id, binding_statement_types());
  const std::set<std::string> withdrawn = withdrawn_attestation_ids(incoming);

  std::map<std::string, bool, std::less<>> verdicts;  // attester -> live steward of key_id
  std::set<std::string> stewards;
  for (const Attestation& edge : incoming) {
    if (edge.attestation_type != "delegates_to") continue;
    if (owner_bindings_only && !records::is_owner_binding_envelope(edge.attestation_envelope)) {
      continue;
    }
    if (withdrawn.contains(edge.attestation_id)) continue;
    if (edge.expires_at && !(now < *edge.expires_at)) continue;  // dead at its expiry instant
    if (envelope_valid_until_passed(edge.attestation_envelope, now)) continue;
    const std::string& attester = edge.attesting_key_id;
    if (stewards.contains(attester) || verdicts.contains(attester)) continue;
    const bool live = attester_is_live_steward(directory, attester, key_id, known);
    verdicts.emplace(attester, live);
    if (live) stewards.insert(attester);
  }
  return stewards;
}

std::set<std::string> owner_bindings_of(const FederationDirectory& directory,
                                        std::string_view key_id) {
  return resolve_steward_bindings(directory, key_id, /*owner_bindings_only=*/true);
}

std::set<std::string> occurrence_anchors_of(const FederationDirectory& directory,
                                            std::string_view key_id) {
  std::set<std::string> anchors;
  for (const records::IdentityOccurrence& row :
       directory.list_identity_occurrences_by_occurrence_key(key_id)) {
    const std::string& identity = row.identity_key_id;
    if (identity == key_id) continue;  // a key is not its own anchor
    const std::optional<records::KeyRecord> record = directory.lookup_public_key(identity);
    if (!record || !is_user_role(*record)) continue;
    const std::vector<records::IdentityOccurrence> active =
        list_identity_occurrences_active(directory, identity);
    const bool listed = std::any_of(
        active.begin(), active.end(),
        [&](const records::IdentityOccurrence& a) { return a.occurrence_key_id == key_id; });
    if (listed) anchors.insert(identity);
  }
  return anchors;
}

namespace {

// Whether the key's own record is a user-role record (the self-anchor test).
bool self_anchors_as_user(const FederationDirectory& directory, std::string_view key_id) {
  const std::optional<records::KeyRecord> record = directory.lookup_public_key(key_id);
  return record && is_user_role(*record);
}

std::set<std::string> delegated_stewards(const FederationDirectory& directory,
                                         std::string_view key_id) {
  const bool owner_only = requires_owner_binding(directory, key_id);
  return resolve_steward_bindings(directory, key_id, owner_only);
}

}  // namespace

bool is_steward_bound(const FederationDirectory& directory, std::string_view key_id) {
  if (age_band(directory, key_id) != AgeBand::minor) {
    if (self_anchors_as_user(directory, key_id)) return true;
    if (!occurrence_anchors_of(directory, key_id).empty()) return true;
  }
  return !delegated_stewards(directory, key_id).empty();
}

std::vector<std::string> steward_bindings_of(const FederationDirectory& directory,
                                             std::string_view key_id) {
  std::set<std::string> bindings;
  if (age_band(directory, key_id) != AgeBand::minor) {
    if (self_anchors_as_user(directory, key_id)) bindings.emplace(key_id);
    bindings.merge(occurrence_anchors_of(directory, key_id));
  }
  bindings.merge(delegated_stewards(directory, key_id));
  return {bindings.begin(), bindings.end()};
}

std::vector<std::string> steward_binding_chain(const FederationDirectory& directory,
                                               std::string_view key_id) {
  const std::string key(key_id);
  if (age_band(directory, key_id) != AgeBand::minor) {
    if (self_anchors_as_user(directory, key_id)) return {key};
    const std::set<std::string> anchors = occurrence_anchors_of(directory, key_id);
    if (!anchors.empty()) return {*anchors.begin(), key};
  }
  const std::set<std::string> stewards = delegated_stewards(directory, key_id);
  if (stewards.empty()) return {};
  return {*stewards.begin(), key};
}

}  // namespace fenra::federation::admission
