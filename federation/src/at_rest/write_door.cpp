// The write door (see write_door.hpp).

#include "fenra/federation/at_rest/write_door.hpp"

#include "fenra/base/encoding.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/federation/at_rest/crypto_tier.hpp"
#include "fenra/federation/at_rest/sealed_write.hpp"
#include "fenra/federation/blob/attested_write.hpp"
#include "fenra/federation/blob/floor.hpp"
#include "fenra/federation/blob/perceptual_hash.hpp"
#include "fenra/federation/community_dek/seal.hpp"
#include "fenra/records/key_id.hpp"
#include "fenra/records/local_signer.hpp"

namespace fenra::federation::at_rest {

// Moves the community seal's report into this layer's GrantReport, flattening the nested roster
// into the roster_ fields. The argument is taken by value so that its contents can be moved out; a
// caller that is done with its report passes it with std::move, as put_blob_scoped does.
GrantReport report_of(community_dek::GrantReport report) {
  GrantReport out;
  out.granted = std::move(report.granted);
  out.excluded = std::move(report.excluded);
  for (community_dek::RosterReport::Granted& member : report.roster.granted) {
    out.roster_granted.push_back(
        {std::move(member.member_key_id), std::move(member.occurrence_key_ids)});
  }
  out.roster_excluded = std::move(report.roster.excluded);
  out.roster_absent = std::move(report.roster.absent);
  return out;
}

namespace {

// The view borrows the bytes, so the optional must outlive each use of the result. Present but
// empty bytes give a present, empty view, not nullopt.
std::optional<ByteView> view_of(const std::optional<BlobBytes>& bytes) {
  if (!bytes) return std::nullopt;
  return ByteView(*bytes);
}

// The holds-bytes claim of a stored body, made at `now`.
void attest(const BlobStorage& store, const records::LocalSigner& signer, const BlobHash& sha256,
            const BlobBytes& body, const ScopedWrite& write, const std::string& author_key_id,
            CryptoTier tier, const base::Instant& now) {
  blob::AttestedBlobWrite attested;
  attested.sha256 = sha256;
  attested.body = blob_body::Inline{body};
  attested.author_key_id = author_key_id;
  attested.cohort_scope = write.cohort_scope;
  // Drawn anew on each call, so repeated writes of the same bytes do not share a claim id.
  attested.attestation_id = blob::random_claim_id();
  attested.media_type = write.media_type;
  attested.now = now;
  attested.tier = tier;
  blob::put_blob_attested(store, signer, attested);
}

}  // namespace

// Resolves the scope to a tier, then takes one of three exclusive branches. Plaintext is hashed
// and attested as given; community bytes are matched, sealed, read back and attested; the
// remaining tier is matched and sealed without an attestation. The returned hash names the stored
// form: SHA-256 of the input for plaintext, the sealing step's at_rest_sha256 otherwise. `axis`
// stays unset for plaintext.
ScopedWriteOutcome put_blob_scoped(const BlobStorage& store, const FederationDirectory& directory,
                                   const records::LocalSigner& signer, const ScopedWrite& write) {
  const base::Instant now = base::Instant::now();
  const std::string author_key_id =
      records::format_key_id(signer.key_id(), std::span(signer.public_key()));

  ScopedWriteOutcome out;
  out.tier = resolve_write_tier(directory, write.cohort_scope, write.community_key_id);

  if (out.tier == CryptoTier::Plaintext) {
    // Refused before anything is hashed or stored, so the failed call leaves no row behind.
    if (write.associated_data) {
      throw BlobError::invalid_argument(
          "cohort_scope " + blob::quoted_debug(write.cohort_scope) +
          " resolves to the plaintext tier; associated data has nothing to bind to \u2014 a "
          "plaintext row is not sealed");
    }
    out.at_rest_sha256 = crypto::sha256(write.plaintext);
    // The attested write runs the matcher on the cleartext before it stores.
    attest(store, signer, out.at_rest_sha256, write.plaintext, write, author_key_id,
           CryptoTier::Plaintext, now);
    return out;
  }

  if (out.tier == CryptoTier::CommunityDek) {
    if (!write.community_key_id) throw BlobError::invalid_argument("community_key_id required");
    // The matcher needs the cleartext, so it runs before the seal; if it throws, nothing has been
    // stored yet.
    blob::check_perceptual_hash(store, crypto::sha256(write.plaintext), write.plaintext);
    community_dek::CommunitySealOutcome sealed = community_dek::seal_community_blob(
        store, directory, write.cohort_scope, *write.community_key_id, write.plaintext,
        write.media_type, view_of(write.associated_data), author_key_id);
    // The sealed row and its binding stay even when the steps below fail.
    const std::optional<BlobBody> stored = store.get_blob(sealed.at_rest_sha256);
    // The claim has to cover the sealed bytes under their own hash, not the plaintext, hence the
    // read back. A missing row and a body that is not inline both end as nullptr and throw below.
    const auto* inline_body = stored ? std::get_if<blob_body::Inline>(&*stored) : nullptr;
    if (inline_body == nullptr) throw BlobError::backend("community cascade stored no inline body");
    // At this tier the attested write does not match again; it announces the stored row.
    attest(store, signer, sealed.at_rest_sha256, inline_body->bytes, write, author_key_id,
           CryptoTier::CommunityDek, now);
    out.at_rest_sha256 = sealed.at_rest_sha256;
    out.epoch = sealed.epoch;
    out.report = report_of(std::move(sealed.grant_report));
    // This axis names community, minter and epoch but no blob, so it is set only when the seal
    // says an emission is due.
    if (sealed.emission_due) {
      out.axis = key_grants::key_grant_axis::Epoch{*write.community_key_id, sealed.minter_key_id,
                                                   sealed.epoch};
    }
    return out;
  }

  // Despite its name, the field holds the owner's key id for self and the family's key id for
  // family at this tier.
  if (!write.community_key_id) {
    throw BlobError::invalid_argument(
        "cohort_scope " + blob::quoted_debug(write.cohort_scope) +
        " requires the owner (self) or family key id in the community_key_id argument");
  }
  blob::check_perceptual_hash(store, crypto::sha256(write.plaintext), write.plaintext);
  // No holds-bytes claim at this tier: self and family bytes are never announced.
  SealedWrite sealed = store_invisible_encrypted_blob(
      store, directory, write.cohort_scope, *write.community_key_id, write.plaintext,
      write.media_type, view_of(write.associated_data), author_key_id);
  out.at_rest_sha256 = sealed.at_rest_sha256;
  out.report = std::move(sealed.report);
  // Set on each successful write here, with no emission flag consulted, because the axis names
  // this one blob.
  out.axis = key_grants::key_grant_axis::Content{base::hex_encode(sealed.at_rest_sha256),
                                                 write.cohort_scope, *write.community_key_id};
  return out;
}

}  // namespace fenra::federation::at_rest
