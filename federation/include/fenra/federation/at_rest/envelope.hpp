#pragma once

// The at-rest envelope: the one stored form of every sealed body (a blob at the
// invisible_encrypted or community_dek tier, a chunk of a sealed stream or chunk DAG, a manifest
// child, a sealed descriptor), and the seal and open steps that every writer and reader of
// sealed bytes goes through.
//
// Stored layout (replicated and adopted verbatim, so it never changes):
//   bytes 0..7   magic "FNBLOB" 0x01 0x00, compared as one 8-byte value (no version dispatch)
//   bytes 8..19  the AES-256-GCM nonce
//   bytes 20..   the ciphertext with its 16-byte tag at the end
// A sealed body is therefore 36 bytes longer than its plaintext.
//
// Everything here is a pure function of its arguments and the secure random source (seals
// only); any thread may call it. Keys, nonces and plaintexts live only for the call.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fenra/base/error.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::at_rest {

using ByteView = std::span<const std::uint8_t>;
using DekView = std::span<const std::uint8_t, 32>;
using Nonce = std::array<std::uint8_t, 12>;

// The error of every at-rest crypto step. what() is the kind's prefix followed by the message:
// "at-rest crypto: ", "at-rest envelope decode: ", "at-rest invalid length: ",
// "at-rest seal did not open: ".
class AtRestCryptoError : public base::Error {
 public:
  enum class Kind { Crypto, EnvelopeDecode, InvalidLength, SealDidNotOpen };

  static AtRestCryptoError crypto(std::string message);
  static AtRestCryptoError envelope_decode(std::string message);
  static AtRestCryptoError invalid_length(std::string message);
  static AtRestCryptoError seal_did_not_open(std::string message);

  Kind kind() const noexcept { return kind_; }
  // The text after the kind's prefix.
  const std::string& message() const noexcept { return message_; }

 private:
  AtRestCryptoError(Kind kind, std::string text, std::string message)
      : Error(std::move(text)), kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
};

// A crypto failure leaving the cascade: BlobError backend "at-rest cascade crypto: {display}".
BlobError at_rest_crypto_error(const AtRestCryptoError& error);
// A directory failure during a cascade: BlobError backend "at-rest cascade directory: {display}".
BlobError at_rest_directory_error(const records::FederationError& error);

// Runs one directory read or write of a cascade, turning its FederationError into the
// cascade's directory BlobError; any other exception passes unchanged.
template <typename F>
decltype(auto) directory_step(F&& step) {
  try {
    return step();
  } catch (const records::FederationError& error) {
    throw at_rest_directory_error(error);
  }
}

// A stored body split at its header. The ciphertext keeps its tag and may be empty (a 20-byte
// body), in which case opening fails.
struct AtRestEnvelope {
  Nonce nonce{};
  BlobBytes ciphertext;
  bool operator==(const AtRestEnvelope&) const = default;
};

// EnvelopeDecode "body is {n} bytes, shorter than the 20-byte envelope header" (checked first)
// or "body does not carry the at-rest envelope magic prefix".
AtRestEnvelope parse_at_rest_envelope(ByteView body);

// An envelope seen in place: the ciphertext is a view into the stored body it was parsed from,
// valid while that body lives. The read path parses and opens through views so that a chunk's
// bytes are never copied between the store's read and the plaintext.
struct AtRestEnvelopeView {
  Nonce nonce{};
  ByteView ciphertext;
};
// As parse_at_rest_envelope, over `body` in place.
AtRestEnvelopeView parse_at_rest_envelope_view(ByteView body);
// Magic, nonce, ciphertext: 20 + ciphertext bytes. Never fails.
BlobBytes encode_at_rest_envelope(const AtRestEnvelope& envelope);

// Seals under `key` with a nonce drawn fresh for this call. Associated data, when present (an
// empty value included), is bound into the tag. Crypto "random nonce: {rng error}",
// "aes-gcm seal under associated data: {crypto error}" or "aes-gcm seal: {crypto error}".
AtRestEnvelope aes_gcm_seal(DekView key, const std::optional<ByteView>& associated_data,
                            ByteView plaintext);

// SealDidNotOpen "aes-gcm open under associated data refused ({reason}): the viewer was
// authorized, but the bytes did not belong to the row they arrived on — ..." when associated
// data is given, "aes-gcm open: {reason}" when it is not. No partial plaintext ever leaves.
BlobBytes aes_gcm_open(DekView key, const std::optional<ByteView>& associated_data,
                       const AtRestEnvelope& envelope);
// The plaintext size an envelope view opens to, or none when its ciphertext is shorter than
// the tag (opening it fails).
std::optional<std::size_t> opened_size(const AtRestEnvelopeView& envelope);
// As aes_gcm_open (the same refusals), writing the plaintext into `out`, which holds exactly
// opened_size(envelope) bytes; `out` is wiped when the open is refused.
void aes_gcm_open_into(DekView key, const std::optional<ByteView>& associated_data,
                       const AtRestEnvelopeView& envelope, std::span<std::uint8_t> out);
// As aes_gcm_open_into over the envelope's own memory: `in_place` is envelope.ciphertext as
// writable memory, and the plaintext is written over its start and answered as that span (wiped
// when the open is refused). A ciphertext shorter than the tag is refused as aes_gcm_open
// refuses it.
std::span<std::uint8_t> aes_gcm_open_in_place(DekView key,
                                              const std::optional<ByteView>& associated_data,
                                              const AtRestEnvelopeView& envelope,
                                              std::span<std::uint8_t> in_place);

// ---- Stored-body checks of a sealed read (each a BlobError backend on failure) ----

// The plaintext size of a row at a sealed tier: stored size − 36. "blob {hex} is recorded at
// tier {Tier} but is shorter than an envelope" below 36 bytes.
std::uint64_t sealed_plaintext_size(const BlobHash& sha256, CryptoTier tier,
                                    std::uint64_t stored_size);
// "blob {hex} is recorded at tier {Tier} but its body is not an at-rest envelope ({error}) —
// corruption, not plaintext".
AtRestEnvelope sealed_blob_envelope(const BlobHash& sha256, CryptoTier tier, ByteView body);
// The same check and text over the body in place, so that a large blob's ciphertext is opened
// where it was read, never copied into a second buffer.
AtRestEnvelopeView sealed_blob_envelope_view(const BlobHash& sha256, CryptoTier tier,
                                             ByteView body);
// "stream chunk {hex} is recorded at tier {Tier} but is not an envelope ({error})".
AtRestEnvelope sealed_chunk_envelope(const BlobHash& chunk_sha, CryptoTier tier, ByteView body);
// The same check over the body in place.
AtRestEnvelopeView sealed_chunk_envelope_view(const BlobHash& chunk_sha, CryptoTier tier,
                                              ByteView body);
// "stream chunk {hex} is recorded at community_dek but carries no epoch binding".
const BlobEpochBinding& community_chunk_binding(const BlobHash& chunk_sha,
                                                const std::optional<BlobEpochBinding>& binding);

// The community-epoch binding a seal carries: present only when `community_sealed` is set (the
// community_dek path of a stream seal, this node being the minter).
std::optional<BlobEpochBinding> seal_epoch_binding(bool community_sealed,
                                                   std::string_view community_key_id,
                                                   std::string_view minter_key_id,
                                                   std::uint64_t epoch);

// Caller associated data at the plaintext tier is refused, an empty value included:
// BlobError invalid argument "blob {hex} is at the plaintext tier; associated data has nothing
// to bind to — a plaintext row is not sealed".
void refuse_plaintext_seal(const BlobHash& sha256, const std::optional<ByteView>& associated_data);

}  // namespace fenra::federation::at_rest
