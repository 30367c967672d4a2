// seal_community_blob (see seal.hpp).

#include "fenra/federation/community_dek/seal.hpp"

#include <string>

#include "fenra/base/encoding.hpp"
#include "fenra/base/log.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/federation/admission/row_checks.hpp"
#include "fenra/federation/at_rest/envelope.hpp"
#include "fenra/federation/blob/floor.hpp"
#include "fenra/federation/federation_directory.hpp"

namespace fenra::federation::community_dek {

namespace {

constexpr std::string_view kLogTarget = "fenra_persist::federation::community_dek::orchestrate";
constexpr int kMaxAttempts = 3;

// A blank author counts as no author, so the node key takes its place. With neither, the write is
// refused before anything is stored.
std::string choose_minter(const FederationDirectory& directory,
                          const std::optional<std::string>& author_key_id) {
  if (author_key_id && !admission::is_blank_text(*author_key_id)) return *author_key_id;
  if (std::optional<std::string> node = directory.node_key_id()) return std::move(*node);
  throw BlobError::invalid_argument(
      "community DEK cascade: no minter \u2014 the write named no author and the backend knows no "
      "node key. An epoch belongs to its minter (BLOB_REPLICATION.md \u00a711); pass the "
      "author's derived key id");
}

}  // namespace

// Stores the sealed blob first and binds it to its epoch afterwards, which leaves a gap in which
// the epoch can move. A refused bind removes the row and starts over with the new epoch, up to
// three times in all; the call succeeds only with a bound blob.
CommunitySealOutcome seal_community_blob(
    const BlobStorage& store, const FederationDirectory& directory, std::string_view cohort_scope,
    std::string_view community_key_id, std::span<const std::uint8_t> plaintext,
    const std::optional<std::string>& media_type,
    const std::optional<std::span<const std::uint8_t>>& associated_data,
    const std::optional<std::string>& author_key_id) {
  const std::string minter = choose_minter(directory, author_key_id);
  // Declared outside the loop so that the final refusal can name the epoch the last attempt read.
  std::uint64_t pointer = 0;
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    // Read anew on each attempt, since retrying with the old epoch would only lose the bind again.
    // The minter stays the same throughout.
    pointer = store.community_dek_current_epoch(community_key_id, minter);
    EpochDekOutcome keyed = ensure_epoch_dek(store, directory, community_key_id, minter, pointer);

    BlobBytes body;
    try {
      body = at_rest::encode_at_rest_envelope(
          at_rest::aes_gcm_seal(keyed.dek.bytes(), associated_data, plaintext));
    } catch (const at_rest::AtRestCryptoError& error) {
      throw community_dek_crypto_error(error);
    }
    // The blob is addressed by the hash of its sealed envelope, not of the plaintext, and the hash
    // must be taken before body is moved into the store call.
    const BlobHash sha = crypto::sha256(body);
    // The row keeps the author as the caller gave it, possibly absent, even when the node key acts
    // as minter.
    store.store_blob_local(sha, blob_body::Inline{std::move(body)}, media_type, cohort_scope,
                           CryptoTier::CommunityDek, author_key_id);

    bool bound = false;
    try {
      // Binds to keyed.epoch, the epoch whose key did the sealing, and not to the pointer read
      // earlier. Readers pick their grant by this binding.
      bound = store.community_dek_bind_blob_epoch(sha, community_key_id, minter, keyed.epoch);
    } catch (const BlobError&) {
      // The orphan goes first; a failed removal is what the caller hears.
      store.delete_blob(sha);
      throw;
    }
    if (bound) {
      return CommunitySealOutcome{minter, std::move(keyed.report), sha, keyed.epoch,
                                  keyed.emission_due};
    }

    // The epoch moved under the write: drop this attempt's row and seal afresh.
    store.delete_blob(sha);
    base::log::debug(kLogTarget,
                     "community cascade: epoch moved under a write; orphan removed, re-sealing",
                     {{"community", community_key_id},
                      {"epoch", pointer},
                      {"sha256_prefix", base::hex_encode(sha).substr(0, 16)}});
  }
  throw BlobError::epoch_not_current(std::string(community_key_id), pointer);  // quotes the id
}

}  // namespace fenra::federation::community_dek
