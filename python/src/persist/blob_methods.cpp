// The engine's scoped blob write doors and the self/family viewer read. The writes store through
// the at-rest write door as this node's LocalSigner (a community write through the community
// cascade, with this node as the epoch's minter) and then emit the write's key grant set, so the
// wrapped keys can follow the bytes; the read opens a self or family blob for a viewer that
// holds a grant on it. Each call opens the store's directory and blob sides over the engine's
// backend; nothing is kept between calls.

#include <memory>
#include <string>

#include "fenra/base/encoding.hpp"
#include "fenra/base/error.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/codecs/blob_wires.hpp"
#include "fenra/crypto/uuid.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/engine/hold_decisions.hpp"
#include "fenra/engine/key_grant_emission.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/federation/at_rest/self_family_read.hpp"
#include "fenra/federation/at_rest/write_door.hpp"
#include "fenra/federation/blob/attested_write.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/federation/community_dek/seal.hpp"
#include "fenra/records/local_signer.hpp"
#include "persist/engine_methods.hpp"
#include "persist/engine_store.hpp"

namespace fenra::py::persist_engine {

namespace at_rest = federation::at_rest;
namespace json = base::json;

namespace {

engine::EngineError invalid(std::string text) {
  return engine::EngineError(engine::EngineError::Kind::kInvalidArgument, std::move(text));
}

}  // namespace

void emit_write_key_grant(const engine::EngineHandle& h, const EngineStore& store,
                          const federation::key_grants::KeyGrantAxis& axis) {
  const std::shared_ptr<const records::LocalSigner>& signer = h.parts().local_signer;
  if (!signer) {
    throw federation::BlobError::attestation_emission_failed(
        "the key_grant set for this write cannot be emitted: this engine has no LocalSigner to "
        "hybrid-sign it (BLOB_REPLICATION.md \u00a714); the bytes are stored and the key cannot "
        "follow them");
  }
  engine::require_attester_signer(*signer, local_derived_key_id(h, KeyIdFailure::kInvalidArgument));
  // Construction resolved the minter sentinel before the engine served any call.
  const engine::KeyGrantEmitter emitter{store.services, *store.storage, {}, {}, signer.get()};
  engine::emit_key_grant_set(emitter, axis);
}

json::Value roster_json(const at_rest::GrantReport& report) {
  json::Array roster_granted;
  for (const at_rest::RosterGranted& member : report.roster_granted) {
    json::Object entry;
    entry.push_back("member_key_id", member.member_key_id);
    entry.push_back("occurrence_key_ids", id_list(member.occurrence_key_ids));
    roster_granted.emplace_back(std::move(entry));
  }
  json::Object roster;
  roster.push_back("absent", id_list(report.roster_absent));
  roster.push_back("excluded", id_list(report.roster_excluded));
  roster.push_back("granted", std::move(roster_granted));
  return json::Value(std::move(roster));
}

namespace {

enum class Report { kScoped, kCommunity, kSelfFamily };

// The write's report, members in byte order of their names: `epoch` and `tier` for a scoped
// write, `epoch` alone for a community write, neither for a self or family write.
std::string outcome_json(const at_rest::ScopedWriteOutcome& outcome, Report form) {
  const bool with_epoch = form != Report::kSelfFamily;
  const bool with_tier = form == Report::kScoped;
  const at_rest::GrantReport& report = outcome.report;
  json::Object out;
  out.push_back("at_rest_sha256", base::hex_encode(outcome.at_rest_sha256));
  if (with_epoch) {
    out.push_back("epoch", outcome.epoch ? json::Value(*outcome.epoch) : json::Value(nullptr));
  }
  out.push_back("excluded", id_list(report.excluded));
  out.push_back("granted", id_list(report.granted));
  out.push_back("readable_by_nobody", outcome.readable_by_nobody());
  out.push_back("roster", roster_json(report));
  if (with_tier) {
    out.push_back("tier", std::string(federation::crypto_tier_label(outcome.tier)));
  }
  return json::write_compact(json::Value(std::move(out)));
}

}  // namespace

void put_blob_signing(engine::EngineHandle& h, const std::string& sha256_hex,
                      const std::optional<std::string>& body_inline_b64,
                      const std::optional<std::string>& external_ref_json,
                      const std::optional<std::string>& media_type,
                      const std::string& attesting_key_id, const std::string& now_iso,
                      const std::string& attestation_id_uuid) {
  federation::blob::AttestedBlobWrite write;
  write.sha256 = parse_sha256_hex(sha256_hex);
  if (body_inline_b64 && external_ref_json) {
    throw invalid("put_blob_signing: pass either body_inline_b64 or external_ref_json, not both");
  }
  if (body_inline_b64) {
    write.body = federation::blob_body::Inline{
        decode_b64(*body_inline_b64, "put_blob_signing inline base64")};
  } else if (external_ref_json) {
    records::ExternalRef ref;
    try {
      ref = codecs::read_external_ref_text(*external_ref_json);
    } catch (const base::Error& error) {
      throw invalid(std::string("put_blob_signing external_ref_json decode: ") + error.what());
    }
    write.body = federation::blob_body::External{ref.uri, ref.size_bytes, ref.media_type};
  } else {
    throw invalid("put_blob_signing: one of body_inline_b64 / external_ref_json required");
  }
  try {
    write.now = base::parse_rfc3339_strict(now_iso);
  } catch (const base::InstantParseError& error) {
    throw invalid(std::string("put_blob_signing now_iso parse: ") + error.what());
  }
  std::string reason;
  std::optional<std::string> id_text = crypto::read_uuid_text(attestation_id_uuid, reason);
  if (!id_text) throw invalid("put_blob_signing attestation_id_uuid parse: " + reason);
  std::erase(*id_text, '-');
  const std::vector<std::uint8_t> id_bytes = base::hex_decode(*id_text);
  std::copy(id_bytes.begin(), id_bytes.end(), write.attestation_id.begin());

  // The hold decision on content this node claims as its own commons, then the node identity
  // and its hybrid signer; nothing is written before the attested write itself.
  engine::engine_would_hold(*adopt_engine_of(h), {attesting_key_id, "federation", std::nullopt});
  const records::LocalSigner& signer =
      announcing_signer(h, local_derived_key_id(h, KeyIdFailure::kInvalidArgument));

  write.media_type = media_type;
  write.author_key_id = attesting_key_id;
  write.attesting_key_id = attesting_key_id;
  write.cohort_scope = "federation";
  write.tier = federation::CryptoTier::Plaintext;
  federation::blob::put_blob_attested(*engine_blob_storage(h), signer, write);
}

std::string put_blob_scoped(engine::EngineHandle& h, const std::string& cohort_scope,
                            const std::string& plaintext_b64,
                            const std::optional<std::string>& community_key_id,
                            const std::optional<std::string>& media_type,
                            const std::optional<std::string>& aad_b64) {
  at_rest::ScopedWrite write;
  write.cohort_scope = cohort_scope;
  write.plaintext = decode_b64(plaintext_b64, "put_blob_scoped plaintext_b64");
  if (aad_b64) write.associated_data = decode_b64(*aad_b64, "put_blob_scoped aad_b64");
  write.community_key_id = community_key_id;
  write.media_type = media_type;

  // A plaintext write announces this node's holds-bytes claim and every sealed write owes a key
  // grant set: both need the hybrid node identity, so the gate runs before anything is stored,
  // whatever the tier.
  const records::LocalSigner& signer =
      announcing_signer(h, local_derived_key_id(h, KeyIdFailure::kInvalidArgument));

  const EngineStore store = engine_store(h);
  const at_rest::ScopedWriteOutcome outcome =
      at_rest::put_blob_scoped(*store.storage, *store.services.directory, signer, write);
  if (outcome.axis) emit_write_key_grant(h, store, *outcome.axis);
  return outcome_json(outcome, Report::kScoped);
}

std::string put_blob_encrypted_community(engine::EngineHandle& h,
                                         const std::string& community_key_id,
                                         const std::string& plaintext_b64,
                                         const std::optional<std::string>& media_type) {
  const federation::BlobBytes plaintext =
      decode_b64(plaintext_b64, "put_blob_encrypted_community plaintext_b64");
  // This node mints the epoch the write seals under; no LocalSigner is needed for the write
  // itself, only for the key grant set that follows it.
  const std::string minter = local_derived_key_id(h, KeyIdFailure::kInvalidArgument);
  const EngineStore store = engine_store(h);
  const federation::community_dek::CommunitySealOutcome sealed =
      federation::community_dek::seal_community_blob(*store.storage, *store.services.directory,
                                                     "community", community_key_id, plaintext,
                                                     media_type, std::nullopt, minter);
  at_rest::ScopedWriteOutcome outcome;
  outcome.at_rest_sha256 = sealed.at_rest_sha256;
  outcome.tier = federation::CryptoTier::CommunityDek;
  outcome.epoch = sealed.epoch;
  outcome.report = at_rest::report_of(sealed.grant_report);
  if (sealed.emission_due) {
    outcome.axis = federation::key_grants::key_grant_axis::Epoch{
        community_key_id, sealed.minter_key_id, sealed.epoch};
  }
  if (outcome.axis) emit_write_key_grant(h, store, *outcome.axis);
  return outcome_json(outcome, Report::kCommunity);
}

std::string put_blob_encrypted_self_family(engine::EngineHandle& h, const std::string& cohort_scope,
                                           const std::string& owner_or_family_key_id,
                                           const std::string& plaintext_b64,
                                           const std::optional<std::string>& media_type) {
  at_rest::ScopedWrite write;
  write.plaintext = decode_b64(plaintext_b64, "put_blob_encrypted_self_family plaintext_b64");
  // Only the two invisible-encrypted scopes: the write door would store any other scope at its
  // own tier, in clear for the commons.
  if (cohort_scope != "self" && cohort_scope != "family") {
    throw federation::BlobError::invalid_argument(
        "put_blob_encrypted_self_family: cohort_scope \"" + cohort_scope +
        "\" is neither self nor family");
  }
  write.cohort_scope = cohort_scope;
  write.community_key_id = owner_or_family_key_id;
  write.media_type = media_type;
  const std::shared_ptr<const records::LocalSigner>& signer = h.parts().local_signer;
  if (!signer) {
    // The seal's author is this node's derived key id, which only a LocalSigner yields.
    throw invalid(
        "local derived key id: Engine has no LocalSigner \u2014 the at-rest cascade signs as the "
        "engine's own derived key id");
  }
  const EngineStore store = engine_store(h);
  const at_rest::ScopedWriteOutcome outcome =
      at_rest::put_blob_scoped(*store.storage, *store.services.directory, *signer, write);
  if (outcome.axis) emit_write_key_grant(h, store, *outcome.axis);
  return outcome_json(outcome, Report::kSelfFamily);
}

std::string get_blob_for_viewer(engine::EngineHandle& h, const std::string& at_rest_sha256_hex,
                                const std::string& viewer_key_id) {
  const federation::BlobHash sha = parse_sha256_hex(at_rest_sha256_hex);
  const EngineStore store = engine_store(h);
  return base::base64_encode(at_rest::get_blob_for_viewer(*store.storage, sha, viewer_key_id));
}

}  // namespace fenra::py::persist_engine
