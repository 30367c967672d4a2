// The at-rest envelope, its seal and open, and the stored-body checks (see envelope.hpp).

#include "fenra/federation/at_rest/envelope.hpp"

#include <algorithm>
#include <utility>

#include "fenra/base/encoding.hpp"
#include "fenra/crypto/aead.hpp"
#include "fenra/crypto/error.hpp"
#include "fenra/crypto/rng.hpp"
#include "fenra/federation/blob/floor.hpp"

namespace fenra::federation::at_rest {

namespace {

// Opens each encoded envelope. Its length is also the offset at which the view parser finds the
// nonce, so writer and reader must change together.
constexpr std::array<std::uint8_t, 8> kMagic = {'F', 'N', 'B', 'L', 'O', 'B', 0x01, 0x00};

// The reason a primitive gives for its failure ("AES-256-GCM open failed (...)"), or its whole
// display when it carries none.
std::string reason_of(const crypto::CryptoError& error) {
  return error.text().empty() ? std::string(error.what()) : error.text();
}

std::string hex(const BlobHash& sha256) { return base::hex_encode(sha256); }

}  // namespace

// This and the three factories below carry both a prefixed text for display and the bare message.
// The text is built first because message is moved from in the return.
AtRestCryptoError AtRestCryptoError::crypto(std::string message) {
  std::string text = "at-rest crypto: " + message;
  return AtRestCryptoError(Kind::Crypto, std::move(text), std::move(message));
}
AtRestCryptoError AtRestCryptoError::envelope_decode(std::string message) {
  std::string text = "at-rest envelope decode: " + message;
  return AtRestCryptoError(Kind::EnvelopeDecode, std::move(text), std::move(message));
}
AtRestCryptoError AtRestCryptoError::invalid_length(std::string message) {
  std::string text = "at-rest invalid length: " + message;
  return AtRestCryptoError(Kind::InvalidLength, std::move(text), std::move(message));
}
// A kind of its own for ciphertext that the cipher refuses to open, so callers can tell it from a
// failed seal (Crypto) or a malformed frame (EnvelopeDecode).
AtRestCryptoError AtRestCryptoError::seal_did_not_open(std::string message) {
  std::string text = "at-rest seal did not open: " + message;
  return AtRestCryptoError(Kind::SealDidNotOpen, std::move(text), std::move(message));
}

// Drops the kind: past this point the caller sees a backend error, and only the text tells a
// refused open from a malformed envelope.
BlobError at_rest_crypto_error(const AtRestCryptoError& error) {
  return BlobError::backend(std::string("at-rest cascade crypto: ") + error.what());
}

BlobError at_rest_directory_error(const records::FederationError& error) {
  return BlobError::backend(std::string("at-rest cascade directory: ") + error.what());
}

// The owning form: the ciphertext is copied out, so the result may outlive body.
AtRestEnvelope parse_at_rest_envelope(ByteView body) {
  // One copy of the shape rule: the writers' floor check uses the same function.
  if (std::optional<std::string> fault = blob::at_rest_envelope_fault(body)) {
    throw AtRestCryptoError::envelope_decode(std::move(*fault));
  }
  const AtRestEnvelopeView view = parse_at_rest_envelope_view(body);
  AtRestEnvelope envelope;
  envelope.nonce = view.nonce;
  envelope.ciphertext.assign(view.ciphertext.begin(), view.ciphertext.end());
  return envelope;
}

// The ciphertext of the result points into body, which must stay alive and unchanged while the
// view is in use; the nonce is copied. With GCM's usual 12-byte nonce, bytes 0 to 7 are the magic,
// 8 to 19 the nonce, and the rest ciphertext followed by its tag.
AtRestEnvelopeView parse_at_rest_envelope_view(ByteView body) {
  if (std::optional<std::string> fault = blob::at_rest_envelope_fault(body)) {
    throw AtRestCryptoError::envelope_decode(std::move(*fault));
  }
  AtRestEnvelopeView envelope;
  // These offsets are taken without a further length test, so the fault check above has to come
  // first.
  std::copy_n(body.begin() + kMagic.size(), envelope.nonce.size(), envelope.nonce.begin());
  envelope.ciphertext = body.subspan(blob::kAtRestHeaderBytes);
  return envelope;
}

// The inverse of the parsers: magic, nonce, ciphertext, in that order. It checks nothing itself,
// so an envelope whose ciphertext lacks a tag is written out as it stands.
BlobBytes encode_at_rest_envelope(const AtRestEnvelope& envelope) {
  BlobBytes out;
  out.reserve(blob::kAtRestHeaderBytes + envelope.ciphertext.size());
  out.insert(out.end(), kMagic.begin(), kMagic.end());
  out.insert(out.end(), envelope.nonce.begin(), envelope.nonce.end());
  out.insert(out.end(), envelope.ciphertext.begin(), envelope.ciphertext.end());
  return out;
}

// Seals under a nonce drawn for this call. GCM breaks down when a nonce repeats under one key, so
// the nonce is never taken from the caller; it travels in the envelope because the opener needs
// it. Associated data is not stored, and the reader must present the same bytes again.
AtRestEnvelope aes_gcm_seal(DekView key, const std::optional<ByteView>& associated_data,
                            ByteView plaintext) {
  AtRestEnvelope envelope;
  try {
    // Random bytes come before sealing, and a generator failure ends the call, so nothing is
    // sealed under an unfilled nonce.
    crypto::fill_random(envelope.nonce);
  } catch (const crypto::CryptoError& error) {
    throw AtRestCryptoError::crypto(std::string("random nonce: ") + error.what());
  }
  if (associated_data) {
    try {
      envelope.ciphertext =
          crypto::aes256_gcm_seal_with_aad(key, envelope.nonce, *associated_data, plaintext);
    } catch (const crypto::CryptoError& error) {
      throw AtRestCryptoError::crypto(std::string("aes-gcm seal under associated data: ") +
                                      error.what());
    }
  } else {
    try {
      envelope.ciphertext = crypto::aes256_gcm_seal(key, envelope.nonce, plaintext);
    } catch (const crypto::CryptoError& error) {
      throw AtRestCryptoError::crypto(std::string("aes-gcm seal: ") + error.what());
    }
  }
  return envelope;
}

// Whether associated data is given must match the seal as well as its bytes. A cipher refusal
// becomes SealDidNotOpen, with a longer text in the bound case, since there a body sitting on the
// wrong row is one possible cause.
BlobBytes aes_gcm_open(DekView key, const std::optional<ByteView>& associated_data,
                       const AtRestEnvelope& envelope) {
  if (associated_data) {
    try {
      return crypto::aes256_gcm_open_with_aad(key, envelope.nonce, *associated_data,
                                              envelope.ciphertext);
    } catch (const crypto::CryptoError& error) {
      throw AtRestCryptoError::seal_did_not_open(
          "aes-gcm open under associated data refused (" + reason_of(error) +
          "): the viewer was authorized, but the bytes did not belong to the row they arrived "
          "on \u2014 the body was altered, or it was not sealed under the data this reader "
          "presented");
    }
  }
  try {
    return crypto::aes256_gcm_open(key, envelope.nonce, envelope.ciphertext);
  } catch (const crypto::CryptoError& error) {
    throw AtRestCryptoError::seal_did_not_open("aes-gcm open: " + reason_of(error));
  }
}

// Tells a caller how much room the plaintext needs before opening. With GCM's 16-byte tag, 116
// bytes of ciphertext give 100, 16 give 0 (an empty plaintext), and 15 give nullopt where the
// unsigned subtraction would have wrapped.
std::optional<std::size_t> opened_size(const AtRestEnvelopeView& envelope) {
  if (envelope.ciphertext.size() < crypto::kAes256GcmTagBytes) return std::nullopt;
  return envelope.ciphertext.size() - crypto::kAes256GcmTagBytes;
}

// Opens into memory the caller owns instead of returning a new buffer. The size of out is the
// caller's job: aes_gcm_open_in_place passes exactly opened_size bytes.
void aes_gcm_open_into(DekView key, const std::optional<ByteView>& associated_data,
                       const AtRestEnvelopeView& envelope, std::span<std::uint8_t> out) {
  // The texts are aes_gcm_open's: a reader sees one refusal whichever form opened the bytes.
  if (associated_data) {
    try {
      crypto::aes256_gcm_open_with_aad_into(key, envelope.nonce, *associated_data,
                                            envelope.ciphertext, out);
      // Needed so that a successful bound open does not run on into the unbound open below, which
      // would be handed the same envelope and out.
      return;
    } catch (const crypto::CryptoError& error) {
      throw AtRestCryptoError::seal_did_not_open(
          "aes-gcm open under associated data refused (" + reason_of(error) +
          "): the viewer was authorized, but the bytes did not belong to the row they arrived "
          "on \u2014 the body was altered, or it was not sealed under the data this reader "
          "presented");
    }
  }
  try {
    crypto::aes256_gcm_open_into(key, envelope.nonce, envelope.ciphertext, out);
  } catch (const crypto::CryptoError& error) {
    throw AtRestCryptoError::seal_did_not_open("aes-gcm open: " + reason_of(error));
  }
}

// Writes the plaintext over the ciphertext it came from. After a success the envelope's view shows
// plaintext, so the same envelope cannot be opened a second time. The returned span points into
// in_place and owns nothing.
std::span<std::uint8_t> aes_gcm_open_in_place(DekView key,
                                              const std::optional<ByteView>& associated_data,
                                              const AtRestEnvelopeView& envelope,
                                              std::span<std::uint8_t> in_place) {
  // Both address and length must match. A buffer that merely overlaps the ciphertext, say shifted
  // by one byte, would have the cipher overwrite input it has yet to read.
  if (in_place.data() != envelope.ciphertext.data() ||
      in_place.size() != envelope.ciphertext.size()) {
    throw AtRestCryptoError::envelope_decode(
        "an in-place open was given memory other than its ciphertext's");
  }
  const std::optional<std::size_t> size = opened_size(envelope);
  if (!size) {
    // Shorter than the tag: the copying open gives this refusal its text.
    (void)aes_gcm_open(key, associated_data,
                       AtRestEnvelope{envelope.nonce, BlobBytes(envelope.ciphertext.begin(),
                                                                envelope.ciphertext.end())});
    // Stands behind the call above, which is expected to throw: if it ever returned, going on
    // would mean using an empty size.
    throw AtRestCryptoError::envelope_decode("an envelope shorter than its tag opened");
  }
  // Leaves the tag's bytes at the end out of the result: of 116 bytes in place, the first 100 are
  // plaintext and the last 16 are not part of the returned span.
  const std::span<std::uint8_t> plaintext = in_place.first(*size);
  aes_gcm_open_into(key, associated_data, envelope, plaintext);
  return plaintext;
}

// Works out the plaintext length from the recorded size alone, without reading the body or holding
// a key. A stored size equal to the overhead gives 0, which is a sealed empty blob.
std::uint64_t sealed_plaintext_size(const BlobHash& sha256, CryptoTier tier,
                                    std::uint64_t stored_size) {
  // Must precede the subtraction: the sizes are unsigned, and a short row would otherwise report
  // an enormous plaintext.
  if (stored_size < blob::kAtRestOverheadBytes) {
    throw BlobError::backend("blob " + hex(sha256) + " is recorded at tier " +
                             std::string(crypto_tier_name(tier)) +
                             " but is shorter than an envelope");
  }
  return stored_size - blob::kAtRestOverheadBytes;
}

// Used for rows recorded at a sealed tier. A body that is not an envelope is reported as a backend
// error naming the blob and its tier; it is not passed on as if it were plaintext. The result
// borrows from body.
AtRestEnvelopeView sealed_blob_envelope_view(const BlobHash& sha256, CryptoTier tier,
                                             ByteView body) {
  try {
    return parse_at_rest_envelope_view(body);
  } catch (const AtRestCryptoError& error) {
    throw BlobError::backend("blob " + hex(sha256) + " is recorded at tier " +
                             std::string(crypto_tier_name(tier)) +
                             " but its body is not an at-rest envelope (" + error.what() +
                             ") \u2014 corruption, not plaintext");
  }
}

// Same checks through the view form, then a copy, for callers that cannot keep body alive.
AtRestEnvelope sealed_blob_envelope(const BlobHash& sha256, CryptoTier tier, ByteView body) {
  const AtRestEnvelopeView view = sealed_blob_envelope_view(sha256, tier, body);
  return AtRestEnvelope{view.nonce, BlobBytes(view.ciphertext.begin(), view.ciphertext.end())};
}

// The counterpart for one chunk of a stream. The hash in the error is the chunk's own, so the
// message points at the exact row.
AtRestEnvelopeView sealed_chunk_envelope_view(const BlobHash& chunk_sha, CryptoTier tier,
                                              ByteView body) {
  try {
    return parse_at_rest_envelope_view(body);
  } catch (const AtRestCryptoError& error) {
    throw BlobError::backend("stream chunk " + hex(chunk_sha) + " is recorded at tier " +
                             std::string(crypto_tier_name(tier)) + " but is not an envelope (" +
                             error.what() + ")");
  }
}

AtRestEnvelope sealed_chunk_envelope(const BlobHash& chunk_sha, CryptoTier tier, ByteView body) {
  const AtRestEnvelopeView view = sealed_chunk_envelope_view(chunk_sha, tier, body);
  return AtRestEnvelope{view.nonce, BlobBytes(view.ciphertext.begin(), view.ciphertext.end())};
}

// Turns a missing binding into an error, since without it the reader cannot tell which epoch's key
// sealed the chunk. It returns a reference into the caller's optional, which must outlive the use
// of the result.
const BlobEpochBinding& community_chunk_binding(const BlobHash& chunk_sha,
                                                const std::optional<BlobEpochBinding>& binding) {
  if (!binding) {
    throw BlobError::backend("stream chunk " + hex(chunk_sha) +
                             " is recorded at community_dek but carries no epoch binding");
  }
  return *binding;
}

// Yields a binding only for community-sealed content; otherwise the ids and epoch are ignored and
// the row stays unbound. This is the value community_chunk_binding later insists on.
std::optional<BlobEpochBinding> seal_epoch_binding(bool community_sealed,
                                                   std::string_view community_key_id,
                                                   std::string_view minter_key_id,
                                                   std::uint64_t epoch) {
  if (!community_sealed) return std::nullopt;
  return BlobEpochBinding{std::string(community_key_id), std::string(minter_key_id), epoch};
}

// Refuses associated data on a plaintext row instead of ignoring it, so a caller is not left
// believing that the data was bound. Presence is what counts: an empty but present value is
// refused too.
void refuse_plaintext_seal(const BlobHash& sha256,
                           const std::optional<ByteView>& associated_data) {
  if (!associated_data) return;
  throw BlobError::invalid_argument("blob " + hex(sha256) +
                                    " is at the plaintext tier; associated data has nothing to "
                                    "bind to \u2014 a plaintext row is not sealed");
}

}  // namespace fenra::federation::at_rest
