#pragma once

// A SQLite blob store holding sealed rows, chunks and chunk DAGs as a sealing node leaves them,
// and the collaborators a sealed read needs: a viewer cascade that holds each sealed blob's key
// and knows which viewer was granted what (counting the openings it performs), a directory
// without tombstones, and self collectives given by a table.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fenra/testing/null_accessors_directory.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/crypto/aead.hpp"
#include "fenra/federation/at_rest/associated_data.hpp"
#include "fenra/federation/at_rest/envelope.hpp"
#include "fenra/federation/at_rest/key_wrap.hpp"
#include "fenra/federation/sealed_read/sealed_manifest.hpp"
#include "store/sqlite/tests/blob_storage_test_store.hpp"

namespace fenra::store::sqlite::sealed_test {

using federation::BlobBytes;
using federation::BlobError;
using federation::BlobHash;
using federation::CryptoTier;
using federation::at_rest::ByteView;
using Key = std::array<std::uint8_t, 32>;

inline Key key_of(std::uint8_t fill) {
  Key key{};
  key.fill(fill);
  return key;
}

inline std::string hex(const BlobHash& sha) { return base::hex_encode(sha); }

// The refusal a call throws, or a failure of the test when it throws none.
template <typename Body>
BlobError refusal(Body&& body) {
  try {
    body();
  } catch (const BlobError& error) {
    return error;
  }
  ADD_FAILURE() << "no refusal";
  return BlobError::backend("no refusal");
}

class NoTombstones final : public fenra::testing::NullAccessorsDirectory {
 public:
  NoTombstones() : NullAccessorsDirectory(5) {}
  std::vector<records::Attestation> attestations_binding_content(std::string_view) const override {
    return {};
  }
};

class Collectives final : public federation::audience::AudienceResolver {
 public:
  std::map<std::string, std::vector<std::string>, std::less<>> members;
  std::vector<std::string> resolve_self_collective(std::string_view key_id) const override {
    const auto found = members.find(key_id);
    return found == members.end() ? std::vector<std::string>{} : found->second;
  }
  bool audience_walk(std::string_view, std::string_view, const std::optional<std::string>&,
                     std::string_view, bool) const override {
    return false;
  }
};

// Holds the key of each invisible-tier blob and each community epoch; a viewer is authorized on
// a blob it was granted (invisible tier) or on a community epoch it is a member of.
class TestCascade final : public federation::sealed_read::ViewerCascade {
 public:
  std::map<BlobHash, Key> blob_keys;
  std::set<std::pair<BlobHash, std::string>> granted;
  std::map<std::tuple<std::string, std::string, std::uint64_t>, Key> community_keys;
  std::map<BlobHash, std::tuple<std::string, std::string, std::uint64_t>> community_of;
  std::set<std::string> members;
  mutable int openings = 0;  // envelope openings and community key unwraps

  void require_blob_dek_binding(const BlobHash& sha, const federation::BlobHead& head,
                                std::string_view viewer) const override {
    if (head.crypto_tier == CryptoTier::Plaintext) return;
    if (head.crypto_tier == CryptoTier::CommunityDek ? !members.contains(std::string(viewer))
                                                     : !granted.contains({sha, std::string(viewer)})) {
      throw BlobError::not_granted(std::string(viewer), sha);
    }
  }
  BlobError absent_blob_verdict(const BlobHash& sha, std::string_view) const override {
    return BlobError::not_held(sha);
  }
  BlobBytes open_at_rest_envelope(const BlobHash& sha, std::string_view viewer,
                                  const federation::at_rest::AtRestEnvelope& envelope,
                                  const std::optional<ByteView>& aad) const override {
    ++openings;
    if (!granted.contains({sha, std::string(viewer)})) {
      throw BlobError::not_granted(std::string(viewer), sha);
    }
    return open(sha, blob_keys.at(sha), envelope, aad);
  }
  BlobBytes open_community_dek_envelope(const BlobHash& sha, std::string_view viewer,
                                        const federation::at_rest::AtRestEnvelope& envelope,
                                        const std::optional<ByteView>& aad) const override {
    ++openings;
    if (!members.contains(std::string(viewer))) {
      throw BlobError::not_granted(std::string(viewer), sha);
    }
    return open(sha, community_keys.at(community_of.at(sha)), envelope, aad);
  }
  federation::sealed_read::CommunityEpochKey open_community_dek_for_member(
      std::string_view community, std::string_view minter, std::uint64_t epoch,
      std::string_view member) const override {
    ++openings;
    if (!members.contains(std::string(member))) {
      throw BlobError::not_granted(std::string(member), BlobHash{});
    }
    return community_keys.at({std::string(community), std::string(minter), epoch});
  }

 private:
  static BlobBytes open(const BlobHash& sha, const Key& key,
                        const federation::at_rest::AtRestEnvelope& envelope,
                        const std::optional<ByteView>& aad) {
    try {
      return federation::at_rest::aes_gcm_open(key, aad, envelope);
    } catch (const federation::at_rest::AtRestCryptoError& error) {
      if (error.kind() == federation::at_rest::AtRestCryptoError::Kind::SealDidNotOpen) {
        throw BlobError::seal_did_not_open(sha);
      }
      throw BlobError::backend(std::string("at-rest cascade crypto: ") + error.what());
    }
  }
};

// One chunk of a DAG as the seal records it in the manifest.
struct SealedChunk {
  BlobHash sha{};
  std::uint64_t size = 0;
  std::uint64_t seq = 0;
  std::optional<std::uint64_t> epoch;  // v4 only
};

class SealedStoreTest : public ::testing::Test {
 protected:
  blob_test::Store store_;
  NoTombstones directory_;
  Collectives collectives_;
  TestCascade cascade_;
  federation::sealed_read::SealedStore sealed() {
    return {store_.storage(), directory_, collectives_, cascade_};
  }

  static BlobBytes bytes(std::string_view text) { return BlobBytes(text.begin(), text.end()); }

  // Seals `plaintext` under `key` and `aad` as an envelope.
  static BlobBytes envelope(const Key& key, std::string_view plaintext,
                            const std::optional<BlobBytes>& aad = std::nullopt) {
    const std::optional<ByteView> view =
        aad ? std::optional<ByteView>(ByteView(*aad)) : std::nullopt;
    return federation::at_rest::encode_at_rest_envelope(
        federation::at_rest::aes_gcm_seal(key, view, bytes(plaintext)));
  }

  // Stores a sealed row of `kind` at `tier` and gives `viewer` its key; answers its address.
  BlobHash put_sealed(const BlobBytes& stored, std::string_view kind = "inline",
                      CryptoTier tier = CryptoTier::InvisibleEncrypted,
                      const std::optional<Key>& key = std::nullopt,
                      std::string_view viewer = "viewer") {
    const BlobHash sha = blob_test::sha_of(stored);
    store_.put_row(sha, kind, stored, std::nullopt, static_cast<std::int64_t>(stored.size()),
                   federation::crypto_tier_label(tier),
                   tier == CryptoTier::CommunityDek ? "community" : "self");
    if (key) cascade_.blob_keys[sha] = *key;
    if (!viewer.empty()) cascade_.granted.insert({sha, std::string(viewer)});
    return sha;
  }

  // A content-keyed chunk of stream `stream` at `seq`, with the viewer's at-rest grant row.
  SealedChunk put_chunk(std::string_view stream, std::uint64_t seq, std::string_view plaintext,
                        const std::optional<BlobBytes>& caller_aad = std::nullopt) {
    const Key key = key_of(static_cast<std::uint8_t>(0x10 + seq));
    const std::optional<ByteView> caller =
        caller_aad ? std::optional<ByteView>(ByteView(*caller_aad)) : std::nullopt;
    const BlobBytes aad = federation::at_rest::chunk_aad(caller, stream, seq);
    const BlobHash sha = put_sealed(envelope(key, plaintext, aad), "inline",
                                    CryptoTier::InvisibleEncrypted, key);
    store_.storage().put_at_rest_grants(
        sha, {{"viewer", "x25519_mlkem768_aes256_gcm_hkdf_sha256", "{}"}}, "self");
    return {sha, plaintext.size(), seq, std::nullopt};
  }

  // A chunk sealed under a stream epoch key with its STREAM nonce.
  SealedChunk put_stream_chunk(const Key& dek, std::string_view stream, std::uint64_t epoch,
                               std::uint64_t seq, std::uint32_t counter, bool last,
                               std::string_view plaintext) {
    const BlobBytes aad = federation::at_rest::chunk_aad(std::nullopt, stream, seq);
    federation::at_rest::AtRestEnvelope sealed;
    sealed.nonce = federation::at_rest::stream_nonce(dek, stream, epoch, counter, last);
    sealed.ciphertext = crypto::aes256_gcm_seal_with_aad(dek, sealed.nonce, aad, bytes(plaintext));
    const BlobHash sha = put_sealed(federation::at_rest::encode_at_rest_envelope(sealed),
                                    "inline", CryptoTier::InvisibleEncrypted, std::nullopt, "");
    return {sha, plaintext.size(), seq, epoch};
  }

  // Registers `owner`'s stream and this node's self-retained key of each epoch, with a grant to
  // the viewer sealed by the owner.
  void put_stream_keys(std::string_view stream, std::string_view owner,
                       const std::map<std::uint64_t, Key>& deks) {
    store_.exec("INSERT INTO federation_streams (stream_id, cohort_scope, owner_key_id) VALUES ('" +
                std::string(stream) + "', 'self', '" + std::string(owner) + "')");
    const federation::ContentMasterKey master = store_.storage().resolve_content_master_key();
    for (const auto& [epoch, dek] : deks) {
      const std::string wrap = federation::at_rest::wrap_dek_for_persist(master, dek);
      store_.exec("INSERT INTO federation_stream_deks (stream_id, epoch, owner_key_id, "
                  "cohort_scope, group_key_id, self_retention_wrap) VALUES ('" +
                  std::string(stream) + "', " + std::to_string(epoch) + ", '" +
                  std::string(owner) + "', 'self', '" + std::string(owner) + "', '" + wrap + "')");
      grant_stream(stream, epoch, owner, "viewer");
    }
  }
  void grant_stream(std::string_view stream, std::uint64_t epoch, std::string_view sealer,
                    std::string_view recipient, std::string_view wrapped = "{}") {
    store_.exec("INSERT INTO federation_stream_dek_grants (stream_id, epoch, sealer_key_id, "
                "recipient_key_id, wrap_algorithm, wrapped_dek, cohort_scope) VALUES ('" +
                std::string(stream) + "', " + std::to_string(epoch) + ", '" +
                std::string(sealer) + "', '" + std::string(recipient) +
                "', 'x25519_mlkem768_aes256_gcm_hkdf_sha256', '" + std::string(wrapped) +
                "', 'self')");
  }

  // The manifest text of a flat page (v2: content keys; v4: stream epoch keys).
  static std::string flat_manifest(std::uint64_t v, std::string_view stream,
                                   const std::vector<SealedChunk>& chunks,
                                   std::string_view tier = "invisible_encrypted",
                                   std::optional<std::uint64_t> total = std::nullopt) {
    std::string text = "{\"v\":" + std::to_string(v);
    if (v == 4) text += ",\"chunk_keys\":\"stream_epoch\"";
    if (!tier.empty()) text += ",\"chunk_tier\":\"" + std::string(tier) + "\"";
    if (!stream.empty()) text += ",\"stream_id\":\"" + std::string(stream) + "\"";
    text += ",\"chunks\":[";
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      if (i != 0) text += ",";
      text += "{\"sha\":\"" + hex(chunks[i].sha) + "\",\"size\":" + std::to_string(chunks[i].size);
      if (v != 1) text += ",\"seq\":" + std::to_string(chunks[i].seq);
      if (v != 1 && (v == 4 || kV2ChunksCarryEpoch)) {
        text += ",\"epoch\":" + std::to_string(chunks[i].epoch.value_or(0));
      }
      text += "}";
      sum += chunks[i].size;
    }
    return text + "],\"total_size\":" + std::to_string(total.value_or(sum)) + "}";
  }
  // Whether the manifest reader wants an epoch on every positioned chunk.
  static constexpr bool kV2ChunksCarryEpoch = false;

  // Seals `manifest` under a fresh key as the DAG row at `sha`'s place and answers its address.
  BlobHash put_manifest(const std::string& manifest, std::string_view kind = "chunk_dag",
                        const std::optional<BlobBytes>& aad = std::nullopt) {
    const Key key = key_of(0x77);
    return put_sealed(envelope(key, manifest, aad), kind, CryptoTier::InvisibleEncrypted, key);
  }

  // A v3 root over `pages` (each a flat page text with its chunks), each page sealed inline
  // under its child associated data; answers the root's address.
  BlobHash put_root(std::string_view stream,
                    const std::vector<std::pair<std::string, std::vector<SealedChunk>>>& pages,
                    const std::vector<std::uint64_t>& aad_index = {}) {
    std::string children;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < pages.size(); ++i) {
      const std::uint64_t index = aad_index.empty() ? i : aad_index[i];
      const BlobBytes aad = federation::at_rest::manifest_child_aad(std::nullopt, stream, index);
      const Key key = key_of(static_cast<std::uint8_t>(0x50 + i));
      const BlobHash child = put_sealed(envelope(key, pages[i].first, aad), "inline",
                                        CryptoTier::InvisibleEncrypted, key);
      std::uint64_t size = 0;
      for (const SealedChunk& chunk : pages[i].second) size += chunk.size;
      total += size;
      if (i != 0) children += ",";
      children += "{\"chunk_count\":" + std::to_string(pages[i].second.size()) +
                  ",\"first_seq\":" + std::to_string(pages[i].second.front().seq) +
                  ",\"last_seq\":" + std::to_string(pages[i].second.back().seq) + ",\"sha\":\"" +
                  hex(child) + "\",\"size\":" + std::to_string(size) + "}";
    }
    return put_manifest("{\"children\":[" + children +
                        "],\"chunk_tier\":\"invisible_encrypted\",\"stream_id\":\"" +
                        std::string(stream) + "\",\"total_size\":" + std::to_string(total) +
                        ",\"v\":3}");
  }
};

}  // namespace fenra::store::sqlite::sealed_test
