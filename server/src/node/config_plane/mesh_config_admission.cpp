// The mesh-config row admission gate.

#include "node/config_plane/mesh_config_admission.hpp"

#include <algorithm>
#include <map>

#include "fenra/federation/admission/attestation_gate.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/trust_root/family_quorum.hpp"
#include "fenra/federation/trust_root/trusted_roots.hpp"
#include "fenra/records/family.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::server::node::config_plane {

namespace {

namespace json = base::json;
using R = MeshConfigRefusal;
// Judges one mesh-config row by a fixed sequence of rules and files it when none is broken. Rules
// that need only the row and the baseline run first, then trust and delegation are read from the
// directory, then the signatures are verified, and last the row is compared with those already
// filed under its root. Reordering the checks changes which token a row with two faults receives.
// An exception from these directory steps becomes CouldNotJudge with its error text, which keeps a
// bad row distinct from a failed read or write.
constexpr std::string_view kPrefix = "mesh_config:";
constexpr std::string_view kSuffix = ":v1";
// 72 hours in seconds, the same figure as kMaxTtlSeconds in mesh_config.hpp; the two must change
// together.
constexpr std::int64_t kMaxWindowSecs = 259'200;

AdmissionVerdict refused(R token) { return {AdmissionVerdict::Kind::Refused, token, {}}; }
AdmissionVerdict unjudged(const std::exception& e) {
  return {AdmissionVerdict::Kind::CouldNotJudge, R::DimensionMismatch, e.what()};
}

const json::Value* member(const json::Value& object, std::string_view name) {
  return object.is_object() ? object.find(name) : nullptr;
}
// Missing members, members that are not strings and non-object values all give null, so a caller
// cannot tell them apart. The pointer refers into `object` and is good only while that value
// lives.
const std::string* text(const json::Value& object, std::string_view name) {
  const json::Value* v = member(object, name);
  return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
}

}  // namespace

// Only statements and targets both present in `rows` are matched, so the result depends on which
// list the caller fetched. A statement that is itself withdrawn still counts, because statements
// are not checked against the result set.
std::set<std::string> withdrawn_row_ids(const std::vector<records::Attestation>& rows) {
  std::map<std::string, const records::Attestation*> by_id;
  // The map holds pointers into `rows`, and emplace keeps the first row when an id occurs twice.
  for (const records::Attestation& row : rows) by_id.emplace(row.attestation_id, &row);
  std::set<std::string> out;
  for (const records::Attestation& statement : rows) {
    const std::string& type = statement.attestation_type;
    if (type != "withdraws" && type != "recants" && type != "supersedes") continue;
    const std::string* target_id = text(statement.attestation_envelope, "references_attestation_id");
    if (target_id == nullptr) continue;
    const auto target = by_id.find(*target_id);
    if (target == by_id.end()) continue;
    const records::Attestation& referenced = *target->second;
    // A statement by anyone other than the attester or a co-signer is ignored, so a stranger
    // cannot cancel a row by naming its id.
    bool entitled = statement.attesting_key_id == referenced.attesting_key_id;
    for (const records::ScrubSig& co : referenced.additional_scrubs) {
      entitled = entitled || statement.attesting_key_id == co.scrub_key_id;
    }
    if (entitled) out.insert(*target_id);
  }
  return out;
}

// Tries `root` as a family first and falls back to treating it as a single key. Both branches
// count signers over the same envelope and signature list.
bool meets_root_quorum(const federation::FederationDirectory& directory, const std::string& root,
                       const records::Attestation& row) {
  namespace tr = federation::trust_root;
  const std::vector<records::ScrubSig> signatures = tr::delegation_path(row);
  if (const std::optional<records::Family> family = tr::lookup_family_if_supported(directory, root)) {
    const tr::CharterQuorumSigners count =
        tr::count_family_signers(directory, row.attestation_envelope, signatures, *family);
    // The test for a positive requirement matters: with required at 0, a row with no valid signer
    // would otherwise pass as 0 >= 0. With required at 2, two distinct holders are needed.
    return count.quorum.required > 0 && count.quorum.distinct_holders >= count.quorum.required;
  }
  // A key root's quorum is the root itself.
  const tr::CharterQuorumSigners count = tr::count_roster_signers(
      {root}, directory, row.attestation_envelope, signatures, records::Family{});
  // The roster is just the root and the Family passed is empty, so the answer comes from the
  // signer set and not from the quorum numbers.
  return count.signers.contains(root);
}

// `now` decides only trust and delegation; the relief window and the renewal rule use the row's
// own asserted_at. The caller supplies the baseline, which is not read again here.
AdmissionVerdict admit_mesh_config_row(const records::Attestation& row,
                                       const ConsentBaseline& baseline,
                                       const federation::FederationDirectory& directory,
                                       base::Instant now) {
  const json::Value& envelope = row.attestation_envelope;
  // 1. The envelope's shape.
  const std::string* dimension = text(envelope, "dimension");
  if (!envelope.is_object() || dimension == nullptr || !dimension->starts_with(kPrefix)) {
    return refused(R::DimensionMismatch);
  }
  // The length test keeps the subtraction below from wrapping. "mesh_config:v1" has 14 bytes and
  // both starts with the prefix and ends with the suffix, because they share a colon; the key
  // length would be 14 - 12 - 3. At 15 bytes the key is empty and goes on to the registry lookup.
  if (dimension->size() < kPrefix.size() + 3 || !dimension->ends_with(kSuffix)) {
    return refused(R::UnknownKey);
  }
  const std::string key_text =
      dimension->substr(kPrefix.size(), dimension->size() - kPrefix.size() - kSuffix.size());
  const std::optional<std::size_t> key = mesh_config_key_index(key_text);
  if (!key) return refused(R::UnknownKey);
  const std::string* key_member = text(envelope, "mesh_config_key");
  if (key_member == nullptr) return refused(R::MalformedEnvelope);
  // The key is stated twice, in the dimension and in its own member, and the two must agree
  // exactly.
  if (*key_member != key_text) return refused(R::UnknownKey);
  const std::optional<std::int64_t> value = mesh_config_integer(member(envelope, "value"));
  if (!value) return refused(R::MalformedEnvelope);
  if (!mesh_config_value_in_bounds(*key, *value)) return refused(R::ValueOutOfDomain);
  const std::string* root_ref = text(envelope, "root_ref");
  if (root_ref == nullptr) return refused(R::MalformedEnvelope);
  const std::string* form_text = text(envelope, "form");
  const std::optional<MeshConfigForm> form =
      parse_mesh_config_form(form_text ? std::optional<std::string>(*form_text) : std::nullopt);
  if (!form) return refused(R::MalformedEnvelope);
  std::optional<base::Instant> valid_until;
  // An explicit null counts as absent. A value that is present must parse whatever the form, so a
  // durable row with a bad timestamp is refused as well.
  if (const json::Value* until = member(envelope, "valid_until"); until && !until->is_null()) {
    if (!until->is_string()) return refused(R::MalformedEnvelope);
    try {
      valid_until = base::parse_rfc3339_strict(until->as_string());
    } catch (const std::exception&) {
      return refused(R::MalformedEnvelope);
    }
  }
  const std::string* delegation_id = text(envelope, "delegation_id");
  // The id must be present even when the root is the author, though its value is compared with
  // real delegations only for other authors.
  if (delegation_id == nullptr) return refused(R::Unattributed);
  if (row.attested_key_id != *root_ref) return refused(R::NotFiledAgainstRoot);

  // 2. The window of a relief row, measured from its signing instant.
  if (*form == MeshConfigForm::Emergency) {
    if (!valid_until) return refused(R::TtlMissing);
    const __int128 window = valid_until->unix_nanos() - row.asserted_at.unix_nanos();
    // Exactly 72 hours passes and one nanosecond more is refused. A window that ends at or before
    // the signing instant gets the same TtlTooLong token.
    if (window <= 0 || window > static_cast<__int128>(kMaxWindowSecs) * 1'000'000'000) {
      return refused(R::TtlTooLong);
    }
  }

  // 3. A row only ever relieves the node.
  if (more_flow(*key, *value, baseline_value(baseline, *key))) return refused(R::ExpandsBeyondConsent);

  const std::string& author = row.attesting_key_id;
  try {
    // 4. The root must be one the author trusts.
    const std::vector<std::string> roots =
        federation::trust_root::trusted_roots_of(directory, author, now);
    if (std::find(roots.begin(), roots.end(), *root_ref) == roots.end()) {
      return refused(R::RootNotTrusted);
    }
    // 5. An author other than the root acts under a conferral of the root.
    if (author != *root_ref) {
      const std::vector<records::Attestation> issued = directory.list_attestations_by(*root_ref);
      // Withdrawn delegations are passed as the excluded set, so they cannot confer authority. An
      // empty result and a result lacking the named id are refused with different tokens.
      const std::vector<std::string> conferring =
          conferring_delegations(issued, author, withdrawn_row_ids(issued), now);
      if (conferring.empty()) return refused(R::AuthorNotRootAuthorized);
      if (std::find(conferring.begin(), conferring.end(), *delegation_id) == conferring.end()) {
        return refused(R::DelegationIdNotConferring);
      }
    }
  } catch (const std::exception& e) {
    return unjudged(e);
  }

  // 6. The signatures, against the keys the directory holds.
  try {
    federation::admission::verify_row_content_hash(directory, row);
  } catch (const records::FederationError& e) {
    // Only these two kinds are a verdict on the signature. Other federation errors leave the
    // question open and must not be reported as a refusal.
    if (e.kind() == records::FederationError::Kind::FederationTierUnverified ||
        e.kind() == records::FederationError::Kind::SignatureInvalid) {
      return refused(R::UnverifiableSignature);
    }
    return unjudged(e);
  } catch (const std::exception& e) {
    return unjudged(e);
  }

  try {
    // 7. The rows already filed under the root for the same key.
    struct Filed {
      std::string id;
      std::string author;
      MeshConfigEntry entry;
    };
    std::vector<Filed> filed;
    for (const records::Attestation& other : directory.list_attestations_for(*root_ref)) {
      const std::optional<MeshConfigEntry> entry = parse_mesh_config_row(other);
      // Rows that do not parse as mesh-config entries are skipped, so unrelated attestations about
      // the root do not block admission.
      if (!entry || entry->key != *key || entry->root_ref != *root_ref) continue;
      filed.push_back({other.attestation_id, other.attesting_key_id, *entry});
    }
    if (*form == MeshConfigForm::Durable) {
      // 8. A durable row ratifies a relief of the same value, or carries the root's quorum.
      if (const std::string* ratifies = text(envelope, "ratifies_row_id")) {
        const bool ratified = std::any_of(filed.begin(), filed.end(), [&](const Filed& f) {
          return f.id == *ratifies && f.entry.form == MeshConfigForm::Emergency &&
                 f.entry.value == *value;
        });
        if (!ratified) return refused(R::DurableUnratified);
      } else if (!meets_root_quorum(directory, *root_ref, row)) {
        return refused(R::DurableWithoutRootQuorum);
      }
    } else {
      // 9. No relief renews another of the same author that is still open.
      const bool open = std::any_of(filed.begin(), filed.end(), [&](const Filed& f) {
        // The row's own id is left out so that submitting it again does not collide with its filed
        // copy. A filed relief ending at 12:00 blocks a row signed at 11:59 but not one signed at
        // 12:00; one with no end always blocks.
        return f.id != row.attestation_id && f.author == author &&
               f.entry.form == MeshConfigForm::Emergency &&
               (!f.entry.valid_until || row.asserted_at < *f.entry.valid_until);
      });
      if (open) return refused(R::BackToBackRenewal);
    }
    // 10. The one write.
    directory.put_attestation_authored(records::SignedAttestation{row});
  } catch (const std::exception& e) {
    return unjudged(e);
  }
  // The default verdict is Admitted, and it is reached only after the write has returned.
  return {};
}

}  // namespace fenra::server::node::config_plane
