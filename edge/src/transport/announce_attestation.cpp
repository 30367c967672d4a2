/*
 * Packs, unpacks and checks the signed statement that ties a key id and its federation key to a
 * node's transport keys. When sending, build_announce_app_data gets the public key and signature
 * from an AnnounceSigner and passes the result to encode_attestation. When receiving,
 * parse_attestation checks form alone, so a verify function must run before the contents are
 * relied on. Both directions derive the signed bytes through attestation_signing_input and would
 * stop agreeing if one of them built its own.
 */
#include "fenra/edge/transport/announce_attestation.hpp"

#include <algorithm>

#include "fenra/base/json/utf8.hpp"
#include "fenra/base/log.hpp"
#include "fenra/crypto/ed25519.hpp"
#include "fenra/edge/transport/self_route.hpp"
#include "fenra/keyring/hardware_signer.hpp"

namespace fenra::edge::transport {
namespace {

namespace log = base::log;

// 1 version byte, 1 length byte, 32 key bytes, 8 epoch bytes and 64 signature bytes make 106.
// Encoding and parsing both size the message from this sum, so a layout change must change it too.
constexpr std::size_t kFixedV1 = 106;  // everything but the key id, version 1
constexpr std::size_t kFixedV2 = 138;  // the same with the 32-byte commitment

// Writes the most significant byte first whatever the host's byte order: 32 becomes seven zero
// bytes and then 0x20.
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

std::uint64_t get_u64(std::span<const std::uint8_t> bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) value = (value << 8) | bytes[i];
  return value;
}

// The decoder's complaint about a key id that is not UTF-8: where the valid prefix ends.
std::string utf8_error_text(std::string_view text) {
  std::size_t valid = 0;
  // The loop cannot stop at the first failure, because a prefix that cuts a character in half
  // fails while a longer one may pass. For the bytes 0x61, 0x62, 0xFF it reports index 2.
  for (std::size_t end = 1; end <= text.size(); ++end) {
    if (base::json::is_valid_utf8(text.substr(0, end))) valid = end;
  }
  return "invalid utf-8 sequence from index " + std::to_string(valid);
}

}  // namespace

AttestationError AttestationError::parse(std::string message) {
  return {Kind::Parse, "attestation parse: " + message};
}
AttestationError AttestationError::field_decode(std::string message) {
  return {Kind::FieldDecode, "attestation field decode: " + message};
}
AttestationError AttestationError::signature_invalid() {
  return {Kind::SignatureInvalid, "attestation signature verification failed"};
}
AttestationError AttestationError::too_large(std::size_t size, std::size_t budget) {
  return {Kind::TooLarge, "attestation is " + std::to_string(size) +
                              " B; the announce app_data budget is " + std::to_string(budget) +
                              " B"};
}

std::vector<std::uint8_t> encode_attestation(const AnnounceAttestation& a) {
  const std::size_t n = a.key_id.size();
  const std::size_t total = n + (a.manifest_commitment ? kFixedV2 : kFixedV1);
  // The size is judged before anything is written: a 20-byte key id needs 126 bytes in version 1
  // and 158 in version 2.
  if (total > kAnnounceAppDataBudget)
    throw AttestationError::too_large(total, kAnnounceAppDataBudget);
  std::vector<std::uint8_t> out;
  out.reserve(total);
  out.push_back(a.manifest_commitment ? 2 : 1);
  out.push_back(static_cast<std::uint8_t>(n));
  out.insert(out.end(), a.key_id.begin(), a.key_id.end());
  out.insert(out.end(), a.federation_pubkey.begin(), a.federation_pubkey.end());
  put_u64(out, a.epoch);
  out.insert(out.end(), a.signature.begin(), a.signature.end());
  if (a.manifest_commitment)
    out.insert(out.end(), a.manifest_commitment->begin(), a.manifest_commitment->end());
  return out;
}

AnnounceAttestation parse_attestation(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 2) throw AttestationError::parse("attestation too short");
  const std::uint8_t version = bytes[0];
  if (version != 1 && version != 2)
    throw AttestationError::parse("unknown attestation wire version " + std::to_string(version));
  const std::size_t n = bytes[1];
  const std::size_t expected = n + (version == 2 ? kFixedV2 : kFixedV1);
  // The match is exact, so both cut-off input and trailing bytes are refused. The reads below rely
  // on it and do no bounds checks of their own.
  if (bytes.size() != expected)
    throw AttestationError::parse("attestation length " + std::to_string(bytes.size()) +
                                  " != expected " + std::to_string(expected));
  AnnounceAttestation a;
  a.key_id.assign(reinterpret_cast<const char*>(bytes.data() + 2), n);
  if (!base::json::is_valid_utf8(a.key_id))
    throw AttestationError::parse("key_id not utf-8: " + utf8_error_text(a.key_id));
  // With a 20-byte key id the federation key starts at 22, the epoch at 54, the signature at 62
  // and a version 2 commitment at 126.
  std::size_t at = 2 + n;
  std::copy_n(bytes.begin() + at, 32, a.federation_pubkey.begin());
  at += 32;
  a.epoch = get_u64(bytes.subspan(at, 8));
  at += 8;
  std::copy_n(bytes.begin() + at, 64, a.signature.begin());
  at += 64;
  if (version == 2) {
    a.manifest_commitment.emplace();
    std::copy_n(bytes.begin() + at, 32, a.manifest_commitment->begin());
  }
  return a;
}

std::vector<std::uint8_t> attestation_signing_input(
    std::span<const std::uint8_t, 32> transport_ed25519, std::string_view key_id,
    std::optional<std::span<const std::uint8_t, 32>> transport_x25519, std::uint64_t epoch) {
  const std::string_view label =
      transport_x25519 ? kAttestationLabelWithX25519 : kAttestationLabelWithoutX25519;
  std::vector<std::uint8_t> out(label.begin(), label.end());
  // The 8-byte length before each key and the key id marks where one field ends and the next
  // begins; the epoch has a fixed width and needs none. Changing the order makes existing
  // signatures fail.
  put_u64(out, 32);
  out.insert(out.end(), transport_ed25519.begin(), transport_ed25519.end());
  if (transport_x25519) {
    put_u64(out, 32);
    out.insert(out.end(), transport_x25519->begin(), transport_x25519->end());
  }
  put_u64(out, key_id.size());
  out.insert(out.end(), key_id.begin(), key_id.end());
  put_u64(out, epoch);
  return out;
}

void verify_attestation(const AnnounceAttestation& a, std::span<const std::uint8_t, 32> key,
                        std::span<const std::uint8_t, 64> transport_public_key) {
  // The 64-byte transport key holds the X25519 half first, while the signing input takes Ed25519
  // first, hence the crossed subspans.
  const auto input = attestation_signing_input(transport_public_key.subspan<32, 32>(), a.key_id,
                                               transport_public_key.subspan<0, 32>(), a.epoch);
  // Testing the key first reports a malformed key as FieldDecode, apart from a signature that does
  // not match.
  if (!crypto::ed25519_public_key_is_valid(key))
    throw AttestationError::field_decode(
        "ed25519 verify: the verifying key is not a valid Ed25519 public key");
  if (!crypto::ed25519_verify(key, input, a.signature)) throw AttestationError::signature_invalid();
}

bool verify_self_signature(const AnnounceAttestation& a,
                           std::span<const std::uint8_t, 64> transport_public_key) {
  try {
    // The key comes from the announce itself, so success shows that its holder signed these
    // transport keys, not that the key id belongs to that key. Callers settle ownership
    // separately.
    verify_attestation(a, a.federation_pubkey, transport_public_key);
    return true;
  } catch (const AttestationError& e) {
    log::warn(kAnnounceLogTarget,
              "announce dropped: attestation self-signature did not verify against the claimed "
              "federation key (forged self-claim \u2014 genuine crypto failure)",
              {{"av", "AV-42"}, {"key_id", a.key_id}, {"error", e.what()}});
    return false;
  }
}

AnnounceSigner announce_signer_of(const FederationSigner& signer) {
  AnnounceSigner out;
  out.key_id = signer.key_id;
  // Without a classical signer both callbacks stay empty, which build_announce_app_data turns into
  // its no-signer error.
  if (!signer.classical) return out;
  out.public_key = [classical = signer.classical] { return classical->public_key(); };
  out.sign = [classical = signer.classical](std::span<const std::uint8_t> message) {
    return classical->sign(message);
  };
  return out;
}

std::vector<std::uint8_t> build_announce_app_data(
    const AnnounceSigner& signer, std::span<const std::uint8_t, 64> transport_public_key,
    std::uint64_t epoch, const std::optional<std::array<std::uint8_t, 32>>& manifest_commitment) {
  if (!signer.public_key || !signer.sign)
    throw base::Error("federation pubkey: no federation signer");
  std::vector<std::uint8_t> pubkey;
  try {
    pubkey = signer.public_key();
  } catch (const std::exception& e) {
    throw base::Error(std::string("federation pubkey: ") + e.what());
  }
  // Both lengths are checked before use because std::copy into the fixed arrays below would not
  // stop at their end.
  if (pubkey.size() != 32)
    throw base::Error("federation Ed25519 pubkey must be 32 bytes, got " +
                      std::to_string(pubkey.size()));
  const auto input = attestation_signing_input(transport_public_key.subspan<32, 32>(),
                                               signer.key_id,
                                               transport_public_key.subspan<0, 32>(), epoch);
  std::vector<std::uint8_t> signature;
  try {
    signature = signer.sign(input);
  } catch (const std::exception& e) {
    throw base::Error(std::string("attestation sign: ") + e.what());
  }
  if (signature.size() != 64) throw base::Error("attestation signature must be 64 bytes");
  AnnounceAttestation a;
  a.key_id = signer.key_id;
  std::copy(pubkey.begin(), pubkey.end(), a.federation_pubkey.begin());
  a.epoch = epoch;
  std::copy(signature.begin(), signature.end(), a.signature.begin());
  a.manifest_commitment = manifest_commitment;
  try {
    return encode_attestation(a);
  } catch (const AttestationError& e) {
    throw base::Error(std::string("attestation encode: ") + e.what());
  }
}

}  // namespace fenra::edge::transport
