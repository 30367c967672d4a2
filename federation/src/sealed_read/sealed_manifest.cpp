// open_sealed_manifest, open_manifest_child and covering_children (see sealed_manifest.hpp).

#include "fenra/federation/sealed_read/sealed_manifest.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "fenra/base/encoding.hpp"
#include "fenra/federation/at_rest/associated_data.hpp"
#include "fenra/federation/blob/floor.hpp"
#include "fenra/federation/sealed_read/sealed_row.hpp"
#include "fenra/federation/sealed_read/tombstone_fold.hpp"

namespace fenra::federation::sealed_read {

namespace {

std::string hex(const BlobHash& sha256) { return base::hex_encode(sha256); }
std::string tier_name(CryptoTier tier) { return std::string(crypto_tier_name(tier)); }

// A manifest's recorded tier as the texts print it: None, or Some(Name) (the word itself in
// quotes if it is not one of the three).
std::string word_tier_name(const std::string& word) {
  if (const std::optional<CryptoTier> tier = parse_crypto_tier(word)) return tier_name(*tier);
  return blob::quoted_debug(word);
}
std::string optional_tier(const std::optional<std::string>& word) {
  return word ? "Some(" + word_tier_name(*word) + ")" : "None";
}

// A missing word and a word that does not parse both fail the match: the optional is then empty,
// and an empty optional never equals a tier.
bool records_tier(const std::optional<std::string>& word, CryptoTier tier) {
  return word && parse_crypto_tier(*word) == tier;
}

}  // namespace

// Goes from the stored head to the plaintext: tier, key binding, withdrawal and storage kind are
// settled before anything is decrypted. The opened manifest must then name the same tier as the
// row it came from, so a caller gets a head and a manifest that agree.
SealedManifest open_sealed_manifest(const SealedStore& store, const BlobHash& at_rest_sha256,
                                    std::string_view viewer_key_id,
                                    const std::optional<ByteView>& caller_aad) {
  std::optional<BlobHead> head = store.blobs.blob_head(at_rest_sha256);
  if (!head) throw store.cascade.absent_blob_verdict(at_rest_sha256, viewer_key_id);
  const CryptoTier tier = head->crypto_tier;
  // Refused before the body is read, since there is no envelope to open at this tier.
  if (tier == CryptoTier::Plaintext) {
    throw BlobError::invalid_argument(
        "blob " + hex(at_rest_sha256) +
        " is recorded at the plaintext tier: a plaintext DAG's manifest is in clear (get_blob) "
        "and is stored through put_blob_chunks; only a SEALED manifest is opened here");
  }
  // Comes ahead of the fold, so a refusal for want of a binding is thrown before the viewer can be
  // told that the blob was withdrawn.
  store.cascade.require_blob_dek_binding(at_rest_sha256, *head, viewer_key_id);
  fold_blob_tombstones(store.directory, at_rest_sha256);
  if (head->storage_kind != "chunk_dag" && head->storage_kind != "inline") {
    throw BlobError::invalid_argument("blob " + hex(at_rest_sha256) + " is a " +
                                      head->storage_kind + " row, not a held envelope");
  }
  // A chunk_dag row gets this far too, but open_sealed_row still needs an inline body and reports
  // the blob as not held otherwise.
  const BlobBytes plaintext =
      open_sealed_row(store.blobs, store.cascade, at_rest_sha256, tier, viewer_key_id, caller_aad);
  blob::ParsedManifest manifest;
  try {
    manifest = blob::parse_chunk_dag_manifest(plaintext);
  } catch (const BlobError& error) {
    // The decryption worked, so the caller most likely named a sealed whole blob; the parser's own
    // text is kept inside the new one.
    throw BlobError::invalid_argument(
        "blob " + hex(at_rest_sha256) + " opened, but its plaintext is not a chunk manifest (" +
        error.what() + "): a sealed whole blob is read with read_blob_as, not promoted");
  }
  if (manifest.is_root()) {
    // A root is held to the tier match alone; the version and stream_id tests below are for
    // manifests that are not roots.
    if (!records_tier(manifest.chunk_tier, tier)) {
      throw BlobError::invalid_argument("blob " + hex(at_rest_sha256) + " is a v3 root at tier " +
                                        word_tier_name(manifest.chunk_tier.value_or("")) +
                                        " recorded at " + tier_name(tier));
    }
  } else if ((manifest.v != 2 && manifest.v != 4) || !records_tier(manifest.chunk_tier, tier) ||
             !manifest.stream_id) {
    // Three things must hold together: v is 2 or 4, the tier words agree, and a stream_id is
    // present. A v4 manifest at the right tier but without a stream_id ends here, and the text
    // prints all three values.
    throw BlobError::invalid_argument(
        "blob " + hex(at_rest_sha256) + " is not a v2 sealed manifest at tier " +
        tier_name(tier) + " (v = " + std::to_string(manifest.v) +
        ", chunk_tier = " + optional_tier(manifest.chunk_tier) +
        ", stream_id = " + blob::optional_debug(manifest.stream_id) + ")");
  }
  return SealedManifest{std::move(*head), std::move(manifest)};
}

// Opens one child of a root that the caller has already opened, normally through
// open_sealed_manifest. The child has its own row, key binding and envelope, and it is returned
// only once it has been checked against the root.
blob::ParsedManifest open_manifest_child(const SealedStore& store,
                                         const blob::ParsedManifest& root,
                                         std::string_view viewer_key_id, std::uint64_t child_index,
                                         const std::optional<ByteView>& caller_aad) {
  // Indexes count from zero: with 3 children 0 to 2 pass and 3 is refused, and a manifest without
  // children refuses every index. The subscript below relies on this.
  if (child_index >= root.children.size()) {
    throw BlobError::invalid_argument("child index " + std::to_string(child_index) +
                                      " is outside the root's " +
                                      std::to_string(root.children.size()) + " children");
  }
  const blob::ManifestChild& entry = root.children[child_index];
  const std::optional<BlobHead> head = store.blobs.blob_head(entry.sha256);
  if (!head) throw BlobError::not_held(entry.sha256);
  // The root's parse admits only a sealed tier, so the word always reads.
  const CryptoTier root_tier =
      parse_crypto_tier(root.chunk_tier.value_or("")).value_or(CryptoTier::Plaintext);
  // A mismatch here is a backend error rather than an invalid argument, because the index was good
  // and it is the stored rows that disagree.
  if (head->storage_kind != "inline" || head->crypto_tier != root_tier) {
    throw BlobError::backend("manifest child " + std::to_string(child_index) + " (" +
                             hex(entry.sha256) + ") is a " + head->storage_kind + " row at " +
                             tier_name(head->crypto_tier) + ", not an inline envelope at the root's " +
                             tier_name(root_tier));
  }
  // Asked again for the child's own hash; the check made on the root's row does not cover it.
  store.cascade.require_blob_dek_binding(entry.sha256, *head, viewer_key_id);
  // The associated data takes in the stream and the child's position, so it must be built from the
  // same index that picked the entry.
  const BlobBytes aad =
      at_rest::manifest_child_aad(caller_aad, root.stream_id.value_or(""), child_index);
  const BlobBytes plaintext = open_sealed_row(store.blobs, store.cascade, entry.sha256,
                                              head->crypto_tier, viewer_key_id, ByteView(aad));
  (void)blob::parse_chunk_manifest(plaintext);  // the flat parse's refusals, a nested root first
  blob::ParsedManifest child = blob::parse_chunk_dag_manifest(plaintext);
  // Uses the same index once more, so the decrypted child is compared with the root at the
  // position the caller asked for.
  blob::check_manifest_child(root.root(), child_index, child.flat());
  return child;
}

}  // namespace fenra::federation::sealed_read
