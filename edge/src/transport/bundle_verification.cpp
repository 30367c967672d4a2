/*
 * Decides whether a peer's build-attestation bundle proves a build, and whether a rooted save may
 * stay rooted on the strength of it. Verification parses the bytes, finds the pipeline key the
 * bundle names, asks the directory for both keys and the pipeline's standing, and only then checks
 * the signatures and the signed row. The save gate sits on top: it takes the registered bundle
 * from the store and reuses a cached verification of the same bytes, but asks for the pipeline's
 * standing again each time it does.
 */
#include "fenra/edge/transport/bundle_verification.hpp"

#include <utility>

#include "bundle_object.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/log.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/edge/transport/peer_bindings.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/trust_root/pipeline_standing.hpp"
#include "fenra/records/hybrid_verify.hpp"
#include "fenra/records/key_record.hpp"

namespace fenra::edge::transport {
namespace {

namespace json = base::json;
namespace log = base::log;

constexpr std::string_view kGateTarget = "fenra_edge::bundle_gate";
constexpr std::string_view kContributionKind = "build_manifest_contribution";
// The build's target is appended to this to form the one dimension accepted, so the row and the
// build must name the same target.
constexpr std::string_view kBuildDimensionPrefix = "provenance:build_manifest:";

// A key as the check sees it: copied from the directory's record, nothing else of it.
struct KeyMaterial {
  std::string key_id;
  std::string ed25519_base64;
  std::optional<std::string> ml_dsa_65_base64;
};

KeyMaterial material_of(const records::KeyRecord& record) {
  return {record.key_id, record.pubkey_ed25519_base64, record.pubkey_ml_dsa_65_base64};
}

// Passes a null or non-object on as null, so lookups can be chained and only the last result needs
// testing.
const json::Value* member(const json::Value* value, std::string_view name) {
  if (value == nullptr || !value->is_object()) return nullptr;
  return value->find(name);
}

// A member of another type reads the same as a missing one. An empty string still counts as
// present, so callers that need text test for that themselves.
std::optional<std::string> text_at(const json::Value* object, std::string_view name) {
  const json::Value* value = member(object, name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->as_string();
}

// body -> manifest_contribution -> body -> signed_envelope -> row -> attesting_key_id.
std::optional<std::string> pipeline_key_of(const verify::SignedMrgObject& bundle) {
  const json::Value* at = &bundle.body;
  // Runs before any signature is checked, so the id found here only selects which key to look up;
  // check_build_bundle later compares the row's id with that key's record.
  for (const std::string_view step : {"manifest_contribution", "body", "signed_envelope", "row"}) {
    at = member(at, step);
    if (at == nullptr || !at->is_object()) return std::nullopt;
  }
  return text_at(at, "attesting_key_id");
}

// Accepts exactly 64 lowercase hex digits, the text of 32 bytes; uppercase A to F is refused, so
// one hash has one spelling.
bool is_sha256_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Whether a hybrid pair by `key` covers the RFC 8785 bytes of `value`: the text of the
// verifier's refusal otherwise. Both halves are required.
std::optional<std::string> hybrid_refusal(const json::Value& value, std::string_view ed25519_sig,
                                          std::string_view ml_dsa_65_sig, const KeyMaterial& key) {
  // An empty result means the signature held. A value that cannot be canonicalized and a failed
  // verification both come back as text, so callers treat them alike.
  try {
    const std::string canonical = json::jcs_canonicalize(value);
    records::verify_hybrid_signature(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(canonical.data()),
                                      canonical.size()),
        ed25519_sig, ml_dsa_65_sig, key.ed25519_base64,
        key.ml_dsa_65_base64 ? std::optional<std::string_view>(*key.ml_dsa_65_base64)
                             : std::nullopt,
        records::HybridPolicy::strict(), std::nullopt);
    return std::nullopt;
  } catch (const json::JcsError& e) {
    return std::string(e.what());
  } catch (const records::HybridVerifyError& e) {
    return std::string(e.what());
  }
}

// The bundle's own check once its keys and the pipeline's standing are known: the presenter's
// signature over the bundle, then the pipeline's statement of the build. The text says what
// failed.
std::variant<BundleVerification, std::string> check_build_bundle(
    const verify::SignedMrgObject& bundle, const KeyMaterial& presenter,
    const KeyMaterial& pipeline, const PipelineStanding& standing) {
  if (bundle.kind != kBuildAttestationBundleKind)
    return "not a build_attestation_bundle (kind = " + bundle.kind + ")";
  if (bundle.key_id != presenter.key_id)
    return "bundle key_id " + bundle.key_id + " is not the presenter " + presenter.key_id;
  // The reader lets signatures be absent, so this must be tested before they are dereferenced
  // below.
  if (!bundle.signatures) return std::string("bundle carries no presenter signatures");
  // The presenter signs the body, which holds the whole contribution, so every bundle field read
  // from here on is covered by this signature.
  if (auto refusal = hybrid_refusal(bundle.body, bundle.signatures->ed25519,
                                    bundle.signatures->ml_dsa_65, presenter))
    return "presenter signature does not verify: " + *refusal;

  const json::Value* contribution = member(&bundle.body, "manifest_contribution");
  const auto malformed = [](std::string_view what) {
    return "malformed manifest contribution: " + std::string(what);
  };
  const auto kind = text_at(contribution, "kind");
  if (!kind) return malformed("kind");
  if (*kind != kContributionKind) return "not a build-manifest contribution: kind " + *kind;
  const json::Value* body = member(contribution, "body");
  const json::Value* envelope = member(body, "signed_envelope");
  if (envelope == nullptr || !envelope->is_object()) return malformed("signed_envelope");
  const auto ed25519_sig = text_at(body, "ed25519_signature_base64");
  if (!ed25519_sig) return malformed("ed25519_signature_base64");
  const auto ml_dsa_65_sig = text_at(body, "mldsa65_signature_base64");
  if (!ml_dsa_65_sig) return malformed("mldsa65_signature_base64");

  const json::Value* row = member(envelope, "row");
  const auto attesting = text_at(row, "attesting_key_id");
  if (!attesting) return malformed("row.attesting_key_id");
  // The row's signer, the key used to verify and the key whose standing was resolved must be one
  // and the same; otherwise standing held by one pipeline could vouch for another's build.
  if (*attesting != pipeline.key_id)
    return "row.attesting_key_id " + *attesting + " is not the pinned pipeline " + pipeline.key_id;
  if (standing.pipeline_key_id != *attesting)
    return "blessing is for pipeline " + standing.pipeline_key_id + ", but " + *attesting +
           " signed this contribution";
  // The signature covers the envelope, which holds both row and build, so the fields read from
  // them below are the pipeline's own statement.
  if (hybrid_refusal(*envelope, *ed25519_sig, *ml_dsa_65_sig, pipeline))
    return std::string("pipeline signature does not verify against the pinned key");

  // The signed statement: a row by which the pipeline attests its own build, for the federation.
  const auto attested = text_at(row, "attested_key_id");
  // The pipeline must attest itself: attester and attested are the same key. A different id is
  // reported as malformed, just like a missing one.
  if (!attested || *attested != pipeline.key_id) return malformed("row.attested_key_id");
  const auto attestation_id = text_at(row, "attestation_id");
  if (!attestation_id || attestation_id->empty()) return malformed("row.attestation_id");
  const auto scope = text_at(row, "delegation_scope");
  if (!scope) return malformed("row.delegation_scope");
  if (*scope != kInfraAttestDuty)
    return "delegation_scope is " + *scope + ", expected " + std::string(kInfraAttestDuty);
  const auto cohort = text_at(row, "cohort_scope");
  if (!cohort || *cohort != "federation") return malformed("row.cohort_scope");
  const json::Value* build = member(envelope, "build");
  const auto target = text_at(build, "target");
  if (!target || target->empty()) return malformed("build.target");
  const auto dimension = text_at(row, "dimension");
  if (!dimension) return malformed("row.dimension");
  // A target of "linux-x64" requires the dimension "provenance:build_manifest:linux-x64". This
  // ties the row to the build beside it, so a row for another target is refused.
  const std::string expected_dimension = std::string(kBuildDimensionPrefix) + *target;
  if (*dimension != expected_dimension)
    return "dimension is " + *dimension + ", expected " + expected_dimension +
           " for this build's target";
  auto build_id = text_at(build, "build_id");
  if (!build_id) return malformed("build.build_id");
  auto binary_version = text_at(build, "binary_version");
  if (!binary_version) return malformed("build.binary_version");
  auto binary_hash = text_at(build, "binary_hash");
  if (!binary_hash || !is_sha256_hex(*binary_hash)) return malformed("build.binary_hash");

  BundleVerification out;
  out.presenter_key_id = presenter.key_id;
  out.standing = standing;
  out.attestation_id = *attestation_id;
  out.target = *target;
  out.build_id = std::move(*build_id);
  out.binary_version = std::move(*binary_version);
  out.binary_hash = std::move(*binary_hash);
  // No transparency check is made here; the word says so to whoever reads the result or the log.
  out.transparency = "not_checked";
  return out;
}

}  // namespace

// Converts the trust-root resolver's answer to this namespace's own type. No result means no
// standing was found; a result without detail means the standing found is not a rooted one.
std::optional<PipelineStanding> pipeline_standing(const federation::FederationDirectory& directory,
                                                  std::string_view context,
                                                  std::string_view pipeline_key_id) {
  const std::optional<federation::trust_root::PipelineStanding> found =
      federation::trust_root::resolve_pipeline_standing(directory, context, pipeline_key_id);
  if (!found) return std::nullopt;
  PipelineStanding standing{found->pipeline_key_id, std::nullopt};
  if (found->rooted)
    standing.detail = StandingDetail{found->rooted->root_key_id,
                                     found->rooted->grant_attestation_id,
                                     found->rooted->family_quorum};
  return standing;
}

// Goes from raw bytes to a verified build, cheap refusals first: size, parse, pipeline id,
// directory lookups, then signatures and fields. The separate errors let a caller tell a bad
// bundle from an unreachable directory.
std::variant<BundleVerification, BundleVerificationError> verify_peer_bundle(
    const federation::FederationDirectory& directory, std::span<const std::uint8_t> bundle,
    std::string_view presenter_key_id, std::string_view context) {
  using Error = BundleVerificationError;
  // Checked before parsing so that oversized input costs no further work; a bundle of exactly
  // MAX_BUNDLE_BYTES is still accepted.
  if (bundle.size() > MAX_BUNDLE_BYTES)
    return Error::bundle_too_large(bundle.size(), MAX_BUNDLE_BYTES);
  auto read = read_bundle_object(bundle);
  auto* object = std::get_if<verify::SignedMrgObject>(&read);
  if (object == nullptr) return Error::malformed(kBundleNotSignedObject);
  const auto pipeline_key_id = pipeline_key_of(*object);
  if (!pipeline_key_id) return Error::malformed(kBundleNoPipelineRow);

  std::optional<records::KeyRecord> presenter;
  std::optional<records::KeyRecord> pipeline;
  std::optional<PipelineStanding> standing;
  // A standard exception from any of the three directory queries counts as the directory being
  // unavailable, while a query that succeeds but finds nothing has its own error.
  try {
    presenter = directory.lookup_public_key(presenter_key_id);
    if (!presenter) return Error::unknown_presenter(presenter_key_id);
    pipeline = directory.lookup_public_key(*pipeline_key_id);
    if (!pipeline) return Error::unknown_pipeline_key(*pipeline_key_id);
    standing = transport::pipeline_standing(directory, context, *pipeline_key_id);
  } catch (const std::exception& e) {
    return Error::directory_unavailable(e.what());
  }
  if (!standing) return Error::no_standing(*pipeline_key_id);
  auto checked =
      check_build_bundle(*object, material_of(*presenter), material_of(*pipeline), *standing);
  if (auto* refusal = std::get_if<std::string>(&checked)) return Error::rejected(*refusal);
  return std::get<BundleVerification>(std::move(checked));
}

std::string_view bundle_save_gate_name(BundleSaveGate gate) noexcept {
  return gate == BundleSaveGate::Off ? "off" : "require_bundle_for_rooted_save";
}

// Compares against bundle_save_gate_name, so the accepted words cannot drift from the printed
// ones. Matching is exact, an unknown word gives no gate, and a new gate value must be added to
// this list to be readable.
std::optional<BundleSaveGate> bundle_save_gate_of(std::string_view word) noexcept {
  for (const auto gate : {BundleSaveGate::Off, BundleSaveGate::RequireBundleForRootedSave})
    if (bundle_save_gate_name(gate) == word) return gate;
  return std::nullopt;
}

// Returns the rooted flag the save may use. It can lower true to false but never raises false to
// true, and every downgrade logs its refusal.
bool gate_rooted_save(PeerBundleStore* store, const RootingDirectory& directory,
                      std::string_view viewing_key_id, std::string_view peer_key_id,
                      BundleSaveGate gate, bool rooted) {
  if (gate == BundleSaveGate::Off || !rooted) return rooted;
  const std::string key_id(peer_key_id);
  const std::string gate_word(bundle_save_gate_name(gate));
  // A null store counts as having no bundle, so the save is downgraded; past the check below, the
  // store is known to be non-null.
  const auto bundle = store ? store->registered_bundle(peer_key_id) : std::nullopt;
  if (!bundle) {
    log::warn(kGateTarget,
              "FenraEdge#437 bundle_gate: Rooted DURABLE save DOWNGRADED to Advisory \u2014 no "
              "build-attestation bundle registered for this peer (in-memory routing untouched; "
              "register the peer's bundle or hold the gate flip until the fleet floor is met)",
              {{"key_id", key_id}, {"gate", gate_word}, {"refusal", "no_bundle_registered"}});
    return false;
  }
  // The digest of the bundle's bytes is part of the cache lookup, so a peer that registers a
  // different bundle is verified anew.
  const BundleDigest digest = crypto::sha256(*bundle);
  if (const auto cached = store->cached_verification(peer_key_id, digest, viewing_key_id)) {
    // The cached result spares the signature work, but standing can be withdrawn while the bundle
    // stays unchanged, so it is asked for again on every hit.
    auto rechecked = directory.pipeline_standing(viewing_key_id, cached->pipeline_key_id);
    // The directory gave no answer, so nothing is known to have changed: the save is downgraded,
    // but the cached entry is left for the next attempt.
    if (const auto* failure = std::get_if<BundleVerificationError>(&rechecked)) {
      log::warn(kGateTarget,
                "FenraEdge#793 bundle_gate: Rooted DURABLE save DOWNGRADED to Advisory \u2014 the "
                "cached bundle's standing could not be re-checked (refusals are not cached; the "
                "next Rooted save asks again)",
                {{"key_id", key_id}, {"gate", gate_word}, {"refusal", failure->what()}});
      return false;
    }
    const auto& now = std::get<std::optional<PipelineStanding>>(rechecked);
    if (!now) {
      // Here the directory did answer and the standing is gone, so the entry is dropped; should
      // standing return, the bundle goes through full verification again.
      store->forget_verification(peer_key_id);
      log::warn(kGateTarget,
                "FenraEdge#793 bundle_gate: Rooted DURABLE save DOWNGRADED to Advisory \u2014 the "
                "cached bundle's pipeline no longer holds infra:attest on either standing plane "
                "from this node (withdrawn, or its root is no longer accepted)",
                {{"key_id", key_id},
                 {"gate", gate_word},
                 {"pipeline", cached->pipeline_key_id},
                 {"refusal", "pipeline_without_standing"}});
      return false;
    }
    if (*now == *cached) {
      log::debug(kGateTarget,
                 "FenraEdge#437 bundle_gate: cached verified bundle, standing re-checked "
                 "(FenraEdge#793) \u2014 Rooted durable save proceeds",
                 {{"key_id", key_id}});
      return true;
    }
    // The standing moved to another plane or path: the bundle is verified again below.
  }
  auto verified = directory.verify_peer_bundle(*bundle, peer_key_id, viewing_key_id);
  if (const auto* refusal = std::get_if<BundleVerificationError>(&verified)) {
    log::warn(kGateTarget,
              "FenraEdge#437 bundle_gate: Rooted DURABLE save DOWNGRADED to Advisory \u2014 the "
              "registered bundle did not verify (in-memory routing untouched; refusals are not "
              "cached, the next Rooted save re-checks)",
              {{"key_id", key_id}, {"gate", gate_word}, {"refusal", refusal->what()}});
    return false;
  }
  const auto& verification = std::get<BundleVerification>(verified);
  // Only success is recorded, under the same peer, digest and viewing key that the lookup above
  // uses; if the two differed, later saves would miss the entry.
  store->record_verification(peer_key_id, digest, viewing_key_id, verification);
  log::info(kGateTarget,
            "FenraEdge#437 bundle_gate: peer bundle VERIFIED against directory pins \u2014 Rooted "
            "durable save proceeds",
            {{"key_id", key_id},
             {"target", verification.target},
             {"build_id", verification.build_id},
             {"binary_version", verification.binary_version},
             {"standing", std::string(standing_name(verification.standing))},
             {"transparency", verification.transparency}});
  return true;
}

}  // namespace fenra::edge::transport
