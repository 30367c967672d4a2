/*
 * Decides whether a key id, together with the Ed25519 public key claimed for it, roots in the
 * genesis anchor set, and renders that decision as JSON. The checks run in a fixed order:
 * directory lookup, comparison with the stored key, the provenance walk, the terminus checks and
 * last the signature verification. The first check that fails ends the run with a logged Rejected
 * that names its kind. Confirmed carries the chain as it was walked, not the re-decoded copy given
 * to the verifier.
 */
#include "fenra/federation/rooting/root_binding.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/error.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/codecs/codec.hpp"
#include "fenra/codecs/provenance.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/genesis/seeds.hpp"
#include "fenra/records/provenance_verify.hpp"

namespace fenra::federation::rooting {

namespace json = base::json;

namespace {

// Read only by the verifier call. The role check inside root_binding relies on the flag set by the
// chain walk, so a change here does not alter that earlier check.
const std::string kTerminusRoles[] = {"steward", "accord_holder"};

// Each refusal in root_binding leaves through here, so it is logged exactly once. The log line has
// to come first, because the rejection is moved into the result afterwards.
Rejected reject(std::string_view key_id, RootingRejection rejection) {
  base::log::warn(kRootingLogTarget, "root_binding rejected",
                  {{"key_id", key_id}, {"kind", rejection.kind()}, {"detail", rejection.render()}});
  return Rejected{std::move(rejection)};
}

// Gives nullopt both for text that is not base64 and for a decoded length other than 32, for
// example 31 bytes, so the caller has a single failure case to handle.
std::optional<std::array<std::uint8_t, 32>> ed25519_key(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  try {
    bytes = base::base64_decode(text);
  } catch (const base::EncodingError&) {
    return std::nullopt;
  }
  if (bytes.size() != 32) return std::nullopt;
  std::array<std::uint8_t, 32> key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

}  // namespace

RootingVerdict root_binding(const FederationDirectory& directory, std::string_view key_id,
                            std::string_view claimed_pubkey_ed25519_base64) {
  // Fetched once and used for both the terminus check and the verifier, so both judge against the
  // same set.
  const std::vector<std::array<std::uint8_t, 32>> trusted = genesis::accord_genesis_members();

  std::optional<records::KeyRecord> record;
  try {
    // A lookup that fails becomes a DirectoryError verdict, kept apart from the UnknownKeyId of a
    // lookup that succeeds and finds nothing. Exceptions outside base::Error pass through to the
    // caller.
    record = directory.lookup_public_key(key_id);
  } catch (const base::Error& e) {
    return reject(key_id, DirectoryError{e.what()});
  }
  if (!record) return reject(key_id, UnknownKeyId{std::string(key_id)});
  // The claim is text: no decoding, trimming or case folding before the comparison.
  if (record->pubkey_ed25519_base64 != claimed_pubkey_ed25519_base64) {
    return reject(key_id,
                  PubkeyMismatch{std::string(key_id), std::string(claimed_pubkey_ed25519_base64),
                                 record->pubkey_ed25519_base64});
  }

  ChainOutcome walked = provenance_chain(directory, key_id);
  if (auto* refused = std::get_if<RootingRejection>(&walked)) {
    return reject(key_id, std::move(*refused));
  }
  // A reference into walked, whose last link is taken as the terminus, so a successful walk has to
  // hold at least one link.
  records::ProvenanceChain& chain = std::get<records::ProvenanceChain>(walked);

  // Role and anchor before any signature check: a chain that cannot root costs no verification.
  const records::ProvenanceLink& terminus = chain.chain.back();
  if (!chain.terminates_at_steward_bootstrap) {
    return reject(key_id, NotRootedAtSteward{terminus.key_id, terminus.identity_type});
  }
  // Unlike the claim above, the terminus is matched by its decoded bytes, because the anchor set
  // holds raw keys.
  const auto terminus_key = ed25519_key(terminus.pubkey_ed25519_base64);
  // The empty case is tested first, so the key is dereferenced only when decoding succeeded.
  if (!terminus_key || std::find(trusted.begin(), trusted.end(), *terminus_key) == trusted.end()) {
    return reject(key_id, TerminusNotInAnchor{terminus.key_id, terminus.pubkey_ed25519_base64});
  }

  // The verifier reads its own declaration of the chain from the value the writer makes.
  records::ProvenanceChain handed;
  try {
    handed = codecs::decode_provenance_chain(codecs::encode_provenance_chain(chain));
  } catch (const codecs::ValueReadError& e) {
    // No single link can be blamed for a failed conversion, so the chain's own key id fills both
    // id fields.
    return reject(key_id, UnsignedProvenanceLink{
                              chain.key_id, chain.key_id,
                              std::string("map provenance chain to verify type: ") + e.what()});
  }
  // The verifier reports failure by throwing, so returning normally is the only sign of success.
  try {
    records::verify_provenance(handed, trusted, /*classical_only_allowed=*/false, kTerminusRoles);
  } catch (const records::ProvenanceError& e) {
    // An error that names no key is attributed to the key at the start of the request.
    const std::string& named = e.key_id().empty() ? chain.key_id : e.key_id();
    return reject(key_id, UnsignedProvenanceLink{named, named,
                                                 std::string("verify provenance: ") + e.what()});
  }
  // The move comes last, since terminus still refers into this chain until here.
  return Confirmed{std::move(chain)};
}

std::string verdict_json(const RootingVerdict& verdict) {
  if (const auto* confirmed = std::get_if<Confirmed>(&verdict)) {
    // The chain text is spliced in as it stands, so it must already be one complete JSON value.
    return R"({"verdict":"confirmed","chain":)" +
           codecs::write_provenance_chain_text(confirmed->chain) + "}";
  }
  const RootingRejection& rejection = std::get<Rejected>(verdict).rejection;
  json::Object out;
  out.push_back("verdict", json::Value("rejected"));
  out.push_back("reason", json::Value(rejection.reason()));
  // Each refusal type hands over its own fields through each(), and they follow verdict and reason
  // in that order. A new refusal type needs no change here as long as json::Value accepts its
  // field values.
  std::visit(
      [&](const auto& refusal) {
        refusal.each([&](std::string_view field, const auto& value) {
          out.push_back(std::string(field), json::Value(value));
        });
      },
      rejection.variant());
  return json::write_compact(json::Value(std::move(out)));
}

}  // namespace fenra::federation::rooting
