// SqliteDirectory: the attestation listings of federation_attestations (and the revocations of
// a subject digest), and the local-tier attestation writes.

#include "store/sqlite/statements/attestations.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/envelope_core.hpp"
#include "fenra/codecs/row_hashes.hpp"
#include "fenra/crypto/uuid.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/local_attestation.hpp"
#include "fenra/records/revocation.hpp"
#include "store/sqlite/directory/sqlite_directory.hpp"
#include "store/sqlite/statements/common.hpp"
#include "store/sqlite/statements/key_reads.hpp"
#include "store/sqlite/trace_rows.hpp"

namespace fenra::persist::store::sqlite {

namespace {

namespace json = base::json;
using records::FederationError;

// Runs `read(Connection&)` on a reader of `backend` and words its SQLite and row-decoding
// failures "<operation>: <what()>" as a backend error; anything else passes unchanged.
template <typename Read>
auto read_listing(SqliteBackend& backend, std::string_view operation, Read&& read) {
  try {
    return backend.run_reader_task(std::forward<Read>(read));
  } catch (const SqliteError& error) {
    throw FederationError::backend(std::string(operation) + ": " + error.what());
  } catch (const RowError& error) {
    throw FederationError::backend(std::string(operation) + ": " + error.what());
  }
}

// ---- Content binding of an envelope (the post-filter of attestations_binding_content) ----

bool is_hex_sha256(const json::Value* value) {
  if (value == nullptr || !value->is_string() || value->as_string().size() != 64) return false;
  const std::string& text = value->as_string();
  return std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return std::isxdigit(c) != 0; });
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_non_negative_integer(const json::Value& value) {
  if (!value.is_number()) return false;
  const std::string& text = value.as_number().text;
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// A pointer's key plane cannot be read: the pointer search fails, which counts as binding so
// that a malformed pointer never hides a row from the content's readers.
bool pointer_is_malformed(const json::Object& pointer) {
  if (!pointer.find("community_key_id")->is_string()) return true;
  if (const json::Value* tier = pointer.find("tier"); tier != nullptr) {
    if (!tier->is_string()) return true;
    const std::string& word = tier->as_string();
    if (word != "plaintext" && word != "invisible_encrypted" && word != "community_dek") {
      return true;
    }
  }
  if (const json::Value* epoch = pointer.find("epoch"); epoch != nullptr) {
    if (!is_non_negative_integer(*epoch)) return true;
  }
  return false;
}

// Whether `envelope` binds the content `hash`: a custody envelope never does; an exact
// evidence_refs entry does; otherwise a content pointer (an object that is a direct member of
// the envelope or an element of one of its array members, carrying a 64-digit hexadecimal
// content_sha256 and a community_key_id) naming the hash in any letter case does, and so does a
// pointer search that fails on a malformed pointer. Two pointers to the hash that disagree on
// their key plane also fail the search, which is binding too, so the answer needs no comparison
// of the planes.
bool envelope_binds_content(const json::Value& envelope, std::string_view hash) {
  if (!envelope.is_object()) return false;
  const json::Object& members = envelope.as_object();
  if (const json::Value* dimension = members.find("dimension");
      dimension != nullptr && dimension->is_string() &&
      dimension->as_string().starts_with("custody:")) {
    return false;
  }
  if (const json::Value* refs = members.find("evidence_refs");
      refs != nullptr && refs->is_array()) {
    for (const json::Value& ref : refs->as_array()) {
      if (ref.is_string() && ref.as_string() == hash) return true;
    }
  }
  const std::string wanted = ascii_lower(hash);
  bool binds = false;
  auto visit = [&](const json::Value& candidate) {
    if (!candidate.is_object()) return;
    const json::Object& pointer = candidate.as_object();
    const json::Value* content = pointer.find("content_sha256");
    if (!is_hex_sha256(content) || pointer.find("community_key_id") == nullptr) return;
    if (pointer_is_malformed(pointer) || ascii_lower(content->as_string()) == wanted) binds = true;
  };
  for (const auto& [name, value] : members) {
    if (value.is_object()) {
      visit(value);
    } else if (value.is_array()) {
      for (const json::Value& element : value.as_array()) visit(element);
    }
    if (binds) return true;
  }
  return false;
}

// ---- The local-tier write ----

constexpr std::string_view kLocalTier = "local";
constexpr std::string_view kSelfScope = "self";
constexpr std::string_view kCapacityPrefix = "capacity:";
constexpr std::string_view kRevokedConsentDimension = "consent:state:revoked";

// The refusals of the local tier, in order; returns whether the row is a subject-side
// revocation (a withdraws row, or a revoked-consent row, whose attester is one of its
// subjects).
bool gate_local_row_type(const records::LocalAttestationInput& input,
                         const std::string& dimension) {
  if (input.cohort_scope != kSelfScope) {
    throw FederationError::invalid_argument(
        "local-tier attestations must be cohort_scope='self' (private to the producing "
        "occurrence until promotion; MRG §10.1.5 tier read-gate, AV-59) — got '" +
        input.cohort_scope + "'");
  }
  const bool capacity_dimension = dimension.starts_with(kCapacityPrefix);
  if (capacity_dimension || input.attestation_type.starts_with(kCapacityPrefix)) {
    throw FederationError::invalid_argument(
        "capacity:* attestations are ineligible for the local tier (MRG §7.5 anti-Goodhart, "
        "AV-62): capacity is third-party-attested — federation-tier, signed, attesting_key_id "
        "!= attested_key_id — got '" +
        (capacity_dimension ? dimension : input.attestation_type) + "'");
  }
  const bool revocation =
      input.attestation_type == "withdraws" || dimension == kRevokedConsentDimension;
  return revocation && std::find(input.subject_key_ids.begin(), input.subject_key_ids.end(),
                                 input.attesting_key_id) != input.subject_key_ids.end();
}

void check_signatures(const records::LocalAttestationInput& input, bool subject_side_revocation) {
  if (subject_side_revocation && !input.scrub_signature_classical) {
    throw FederationError::invalid_argument(
        "a subject-side revocation transiting the local tier requires a bound-hybrid signature "
        "(§10.1.3, AV-61): scrub_signature_classical + scrub_signature_pqc must be present and "
        "verify against the attester's registered pubkeys");
  }
  // A signature stored on a local row is later trusted as verified; this backend cannot verify
  // it yet, so a signed input is refused rather than stored unchecked.
  if (input.scrub_signature_classical || input.scrub_signature_pqc) {
    throw FederationError::invalid_argument(
        "signed local attestation input: hybrid signature verification is not available on "
        "this backend");
  }
}

void check_attester_registered(SqliteBackend& backend, const std::string& attesting_key_id) {
  std::optional<std::string> identity_type;
  try {
    identity_type = backend.run_reader_task([&](Connection& connection) {
      return select_key_identity_type(connection, attesting_key_id);
    });
  } catch (const SqliteError& error) {
    throw FederationError::backend(std::string("lookup attesting identity_type: ") + error.what());
  } catch (const RowError& error) {
    throw FederationError::backend(std::string("lookup attesting identity_type: ") + error.what());
  }
  if (!identity_type) {
    throw FederationError::invalid_argument("attesting_key_id " + attesting_key_id +
                                            " does not exist in federation_keys");
  }
}

// The stored row of an unsigned local input: the attester is its own scrub key, the scrub
// instant is the asserted instant, no post-quantum completion, no content hash.
records::Attestation local_row(const records::LocalAttestationInput& input, json::Value envelope,
                               base::Instant now) {
  records::Attestation row;
  row.asserted_at = records::check_local_envelope_asserted_at(envelope, now);
  row.attestation_id = input.attestation_id.value_or(crypto::random_uuid_v4());
  row.attesting_key_id = input.attesting_key_id;
  row.attested_key_id = input.attested_key_id.value_or(input.attesting_key_id);
  row.attestation_type = input.attestation_type;
  row.weight = input.weight;
  row.expires_at = input.expires_at;
  row.attestation_envelope = std::move(envelope);
  row.scrub_key_id = input.attesting_key_id;
  row.scrub_timestamp = row.asserted_at;
  row.subject_key_ids = input.subject_key_ids;
  row.cohort_scope = input.cohort_scope;
  row.tier = std::string(kLocalTier);
  row.persist_row_hash = codecs::attestation_row_hash(row);
  return row;
}

// Replace mode deletes the attester's earlier local rows of the dimension (and their
// renditions) in the same transaction as the insert, so a failure restores them.
std::string write_local_attestation(SqliteBackend& backend,
                                    const records::LocalAttestationInput& input, bool replace,
                                    std::uint32_t withdraws_depth) {
  const std::optional<std::string>& dimension = input.attestation_envelope.dimension;
  if (!dimension) {
    throw FederationError::invalid_argument(
        "local attestation envelope must carry a \"dimension\" string");
  }
  const bool subject_side_revocation = gate_local_row_type(input, *dimension);
  check_signatures(input, subject_side_revocation);
  check_attester_registered(backend, input.attesting_key_id);

  const records::Attestation row = local_row(
      input, codecs::envelope_core_value(input.attestation_envelope), base::Instant::now());
  const std::string envelope_text = json::write_compact(row.attestation_envelope);
  std::optional<std::int64_t> depth;
  if (row.attestation_type == "withdraws") depth = withdraws_depth;

  try {
    backend.run_writer_task([&](Connection& writer) {
      Transaction transaction(writer);
      if (replace) delete_local_attestations_of_dimension(writer, row.attesting_key_id, *dimension);
      const base::Instant admitted_at =
          select_max_timestamp(writer, "federation_attestations", kAttestationServePosition);
      // An id already stored (of either tier) keeps its row and its projections untouched:
      // writing them for the ignored row would relabel a federation row's subjects as local.
      if (insert_local_attestation_row(writer, row, envelope_text, {}, admitted_at)) {
        write_attestation_subject_rows(writer, row, dimension, kLocalTier);
        if (depth) upsert_withdraws_admission_depth(writer, row.attestation_id, *depth);
      }
      transaction.commit();
    });
  } catch (const SqliteError& error) {
    const std::string text = error.what();
    if (text.find("FOREIGN KEY") != std::string::npos) {
      throw FederationError::invalid_argument(
          "FK constraint violated on local attestation insert (attesting/attested/scrub key "
          "must exist in federation_keys): " +
          text);
    }
    throw FederationError::backend("insert local attestation: " + text);
  }
  return row.attestation_id;
}

}  // namespace

std::string SqliteDirectory::attestation_upsert_local(
    const records::LocalAttestationInput& input) const {
  return write_local_attestation(*backend_, input, true, withdraws_walk_depth());
}

std::string SqliteDirectory::attestation_insert_local(
    const records::LocalAttestationInput& input) const {
  return write_local_attestation(*backend_, input, false, withdraws_walk_depth());
}

std::vector<records::Attestation> SqliteDirectory::list_attestations_referencing(
    std::string_view attestation_id) const {
  const std::string id(attestation_id);
  return read_listing(*backend_, "list_attestations_referencing", [&](Connection& connection) {
    return select_attestations_referencing(connection, id);
  });
}

std::vector<records::Attestation> SqliteDirectory::list_attestations_for(
    std::string_view key_id) const {
  const std::string id(key_id);
  return read_listing(*backend_, "list_attestations_for", [&](Connection& connection) {
    return select_attestations_for(connection, id);
  });
}

std::vector<records::Attestation> SqliteDirectory::list_attestations_by(
    std::string_view key_id) const {
  const std::string id(key_id);
  return read_listing(*backend_, "list_attestations_by", [&](Connection& connection) {
    return select_attestations_by(connection, id);
  });
}

std::vector<records::Attestation> SqliteDirectory::list_local_tier_attestations(
    std::optional<std::string_view> after, std::uint32_t limit) const {
  return read_listing(*backend_, "list_local_tier_attestations", [&](Connection& connection) {
    return select_local_tier_attestations(connection, after, limit);
  });
}

std::vector<records::Attestation> SqliteDirectory::list_widening_candidates(
    std::optional<std::string_view> after, std::uint32_t limit) const {
  return read_listing(*backend_, "list_widening_candidates", [&](Connection& connection) {
    return select_widening_candidates(connection, after, limit);
  });
}

std::vector<records::Attestation> SqliteDirectory::list_attestations_for_migration(
    std::optional<std::string_view> after, std::uint32_t limit) const {
  return read_listing(*backend_, "list_attestations_for_migration", [&](Connection& connection) {
    return select_attestations_for_migration(connection, after, limit);
  });
}

std::vector<std::string> SqliteDirectory::list_expired_attestation_ids(const base::Instant& now,
                                                                       std::uint32_t limit,
                                                                       std::uint32_t offset) const {
  return read_listing(*backend_, "list_expired_attestation_ids", [&](Connection& connection) {
    return select_expired_attestation_ids(connection, now, limit, offset);
  });
}

std::vector<records::Attestation> SqliteDirectory::attestations_binding_content(
    std::string_view content_hash) const {
  const std::string hash(content_hash);
  std::vector<records::Attestation> citing = read_listing(
      *backend_, "attestations_binding_content",
      [&](Connection& connection) { return select_scores_citing_content(connection, hash); });
  std::vector<records::Attestation> binding;
  for (records::Attestation& row : citing) {
    if (envelope_binds_content(row.attestation_envelope, hash)) binding.push_back(std::move(row));
  }
  return binding;
}

std::vector<records::Revocation> SqliteDirectory::revocations_for_subject(
    std::string_view revoked_key_sha256_ed25519_raw) const {
  const std::string digest(revoked_key_sha256_ed25519_raw);
  return read_listing(*backend_, "revocations_for_subject", [&](Connection& connection) {
    return select_revocations_for_subject(connection, digest);
  });
}

}  // namespace fenra::persist::store::sqlite
