/*
 * Agrees on a session key between two peers, using X25519 alone or X25519 together with
 * ML-KEM-768. The initiator creates fresh ephemeral material, derives the key and returns it with
 * a handshake message; the responder checks the message's algorithm label and rebuilds the same
 * secrets from its private keys. Both sides feed HKDF-SHA256 with the secrets as input and the
 * exchanged public values as salt, so they must join these in the same order. The messages also
 * have a JSON form, read by one generic decoder. The federation entry point sits on top and
 * accepts hybrid messages only.
 */
#include "fenra/crypto/kex.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/text.hpp"
#include "fenra/crypto/kdf.hpp"

namespace fenra::crypto {
namespace {

// The two info strings keep hybrid and classical keys apart even if the other inputs were equal.
// Both peers must use identical bytes, so changing either string breaks agreement with peers that
// still use the old one.
constexpr std::string_view kHybridInfo = "FENRA-FED-KEX-V1";
constexpr std::string_view kClassicalInfo = "FENRA-FED-KEX-V1-CLASSICAL";

// The result points into the text and copies nothing, so the text must outlive it.
ByteView bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A string as the debug rendering quotes it (the same rules as CryptoError's debug form).
std::string quoted(std::string_view text) {
  return base::quoted_debug(text, base::DebugEscapes::kAsciiControls);
}

// HKDF-SHA256 to 32 bytes, straight into wiping storage.
SessionKey derive(ByteView ikm, ByteView salt, std::string_view info) {
  std::vector<std::uint8_t> okm = hkdf_sha256(ikm, salt, bytes_of(info), kSessionKeyBytes);
  // HKDF returns exactly kSessionKeyBytes here, which first<> requires. The vector does not clear
  // itself, so it is wiped once the key has its own copy.
  SessionKey key(std::span<const std::uint8_t>(okm).first<kSessionKeyBytes>());
  secure_wipe(okm.data(), okm.size());
  return key;
}

// IKM x25519 || mlkem; salt ephemeral || responder X25519 public || ciphertext || responder ek.
SessionKey derive_hybrid(const X25519SharedSecret& x25519_secret,
                         const MlKem768SharedSecret& mlkem_secret, ByteView ephemeral_public,
                         ByteView responder_public, ByteView ciphertext,
                         ByteView responder_encapsulation_key) {
  // The X25519 secret fills the front and the ML-KEM secret starts at offset
  // kX25519SharedSecretBytes. Swapping them on one side would give that side another key.
  SecretBytes<kX25519SharedSecretBytes + kMlKem768SharedSecretBytes> ikm;
  std::copy(x25519_secret.bytes().begin(), x25519_secret.bytes().end(), ikm.data());
  std::copy(mlkem_secret.bytes().begin(), mlkem_secret.bytes().end(),
            ikm.data() + kX25519SharedSecretBytes);
  // The salt holds public values only, so a plain vector is enough. The parts are joined without
  // lengths or separators; at the standard sizes that is 32 + 32 + 1088 + 1184 = 2336 bytes,
  // reserved up front so that the loop does not reallocate.
  std::vector<std::uint8_t> salt;
  salt.reserve(ephemeral_public.size() + responder_public.size() + ciphertext.size() +
               responder_encapsulation_key.size());
  for (ByteView part :
       {ephemeral_public, responder_public, ciphertext, responder_encapsulation_key}) {
    salt.insert(salt.end(), part.begin(), part.end());
  }
  return derive(ikm.bytes(), salt, kHybridInfo);
}

// IKM x25519; salt ephemeral || responder X25519 public.
SessionKey derive_classical(const X25519SharedSecret& x25519_secret, ByteView ephemeral_public,
                            ByteView responder_public) {
  // The array is filled completely only if both views are kX25519KeyBytes long. The view type does
  // not enforce that, so callers must; those here pass fixed-size keys.
  std::array<std::uint8_t, 2 * kX25519KeyBytes> salt;
  std::copy(ephemeral_public.begin(), ephemeral_public.end(), salt.begin());
  std::copy(responder_public.begin(), responder_public.end(), salt.begin() + kX25519KeyBytes);
  return derive(x25519_secret.bytes(), salt, kClassicalInfo);
}

// Runs `step`, turning a CryptoError into KexError::Crypto.
template <typename Step>
auto as_kex(Step&& step) {
  // The step's result is returned by value, and exceptions of other types pass through unchanged.
  // The catch takes a non-const reference so that the error can be moved into the new one.
  try {
    return std::forward<Step>(step)();
  } catch (CryptoError& error) {
    throw KexError::crypto(std::move(error));
  }
}

// --- JSON form ------------------------------------------------------------------------------

void write_bytes(ByteView bytes, std::string& out) {
  // Bytes become decimal numbers: the two bytes 0 and 255 give [0,255], and an empty view gives
  // [].
  out += '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ',';
    fmt::format_to(std::back_inserter(out), "{}", bytes[i]);
  }
  out += ']';
}

// Reads straight into the caller's key, so a failure halfway leaves it partly overwritten. An
// array that ends early is reported with the count read so far: three elements give "invalid
// length 3, expected an array of length 32".
void read_public_key(base::json::Reader& reader, X25519PublicKey& out) {
  constexpr std::string_view kExpected = "an array of length 32";
  reader.begin_array(kExpected);
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (!reader.next_element()) {
      throw reader.error(fmt::format("invalid length {}, expected {}", i, kExpected));
    }
    out[i] = reader.read_integer<std::uint8_t>();
  }
  reader.end_array();
}

// Takes any number of elements, including none, and appends them. The vector must therefore start
// empty, which holds because decode begins with a new message and reads each field at most once.
void read_byte_string(base::json::Reader& reader, std::vector<std::uint8_t>& out) {
  reader.begin_array();
  while (reader.next_element()) {
    out.push_back(reader.read_integer<std::uint8_t>());
  }
}

// One message type's fields, in declared order: names and how each is read.
template <typename Msg>
struct Fields;

// The position of a name in kNames is the field number passed to read, in both the array and the
// object form. Reordering or adding a field means changing kNames and the switch together.
template <>
struct Fields<HybridHandshakeMsg> {
  static constexpr std::string_view kStruct = "struct HybridHandshakeMsg";
  static constexpr std::array<std::string_view, 3> kNames = {"algorithm", "x25519_ephemeral_pub",
                                                             "mlkem768_ciphertext"};
  static void read(base::json::Reader& reader, std::size_t field, HybridHandshakeMsg& msg) {
    switch (field) {
      case 0:
        msg.algorithm = reader.read_string();
        break;
      case 1:
        read_public_key(reader, msg.x25519_ephemeral_pub);
        break;
      default:
        // Field 2: decode passes only numbers below the size of kNames.
        read_byte_string(reader, msg.mlkem768_ciphertext);
    }
  }
};

// Same contract with two fields, so any number other than 0 means the public key.
template <>
struct Fields<ClassicalHandshakeMsg> {
  static constexpr std::string_view kStruct = "struct ClassicalHandshakeMsg";
  static constexpr std::array<std::string_view, 2> kNames = {"algorithm", "x25519_ephemeral_pub"};
  static void read(base::json::Reader& reader, std::size_t field, ClassicalHandshakeMsg& msg) {
    if (field == 0) {
      msg.algorithm = reader.read_string();
    } else {
      read_public_key(reader, msg.x25519_ephemeral_pub);
    }
  }
};

// Decodes a message from either of two shapes: an array with the fields in declared order, or an
// object with named fields in any order. Each field is read before the message is returned. The
// algorithm text is taken as it comes; comparing it with the expected label is left to the
// responder functions.
template <typename Msg>
Msg decode(std::string_view text) {
  using F = Fields<Msg>;
  constexpr std::size_t kCount = F::kNames.size();
  base::json::Reader reader(text, {.check_utf8 = true});
  Msg msg;
  if (reader.peek_value() == base::json::Token::Array) {
    reader.begin_array(F::kStruct);
    for (std::size_t field = 0; field < kCount; ++field) {
      // A short array fails at the first absent field. One element for a hybrid message gives
      // "invalid length 1, expected struct HybridHandshakeMsg with 3 elements".
      if (!reader.next_element()) {
        throw reader.error(fmt::format("invalid length {}, expected {} with {} elements", field,
                                       F::kStruct, kCount));
      }
      F::read(reader, field, msg);
    }
    reader.end_array();
  } else {
    reader.begin_object(F::kStruct);
    // Records which fields have been read, to catch both repeated and absent ones.
    std::array<bool, kCount> seen{};
    while (const auto key = reader.next_key()) {
      std::size_t field = 0;
      while (field < kCount && F::kNames[field] != *key) ++field;
      // The search ran past the last name, so the key is unknown. Its value still has to be
      // consumed to bring the reader to the next key.
      if (field == kCount) {
        reader.skip_value();
        continue;
      }
      // Must come before the read: a second mlkem768_ciphertext would otherwise be appended to the
      // first.
      if (seen[field]) {
        throw reader.error(fmt::format("duplicate field `{}`", F::kNames[field]));
      }
      seen[field] = true;
      F::read(reader, field, msg);
    }
    // The first absent field in declared order is the one reported. An object holding only
    // "algorithm" gives "missing field `x25519_ephemeral_pub`".
    for (std::size_t field = 0; field < kCount; ++field) {
      if (!seen[field]) throw reader.error(fmt::format("missing field `{}`", F::kNames[field]));
    }
  }
  reader.finish();
  return msg;
}

}  // namespace

// --- KexError -------------------------------------------------------------------------------

KexError::KexError(Kind kind, std::string display) : base::Error(std::move(display)), kind_(kind) {}

KexError KexError::crypto(CryptoError error) {
  // The display text is built from the error before the next statement moves the error away.
  KexError e(Kind::Crypto, fmt::format("hybrid_kex crypto: {}", error.what()));
  e.crypto_ = std::move(error);
  return e;
}

KexError KexError::algorithm_mismatch(std::string observed, std::string_view expected) {
  // Formats the observed label first, because it is moved into the new error afterwards.
  KexError e(
      Kind::AlgorithmMismatch,
      fmt::format("hybrid_kex algorithm mismatch: observed {}, expected {}", observed, expected));
  e.observed_ = std::move(observed);
  e.expected_ = expected;
  return e;
}

KexError KexError::ml_kem_only_rejected() {
  return KexError(Kind::MlKemOnlyRejected,
                  "hybrid_kex: ML-KEM-only mode rejected — v1 requires X25519 fallback");
}

std::string KexError::debug_string() const {
  switch (kind_) {
    case Kind::Crypto:
      // Relies on crypto_ being set, which the crypto() factory does for this kind.
      return fmt::format("Crypto({})", crypto_->debug_string());
    case Kind::AlgorithmMismatch:
      return fmt::format("AlgorithmMismatch {{ observed: {}, expected: {} }}", quoted(observed_),
                         quoted(expected_));
    case Kind::MlKemOnlyRejected:
      break;
  }
  return "MlKemOnlyRejected";
}

// --- The exchange ---------------------------------------------------------------------------

HybridKexInitiation kex_initiate(std::span<const std::uint8_t, kX25519KeyBytes> peer_x25519_public,
                                 std::span<const std::uint8_t> peer_mlkem768_encapsulation_key) {
  // The whole exchange runs inside as_kex, so a CryptoError from the agreement, the encapsulation
  // or the derivation reaches the caller as a KexError.
  return as_kex([&] {
    // The ephemeral key pair is made anew on each call, so repeated calls for one peer give
    // different messages and session keys.
    const X25519EphemeralAgreement agreement = x25519_ephemeral_agree(peer_x25519_public);
    const MlKem768Encapsulation encapsulation =
        mlkem768_encapsulate(peer_mlkem768_encapsulation_key);
    HybridKexInitiation out;
    // The peer's public key and encapsulation key go into the salt here. The responder puts its
    // own keys in the same places, which is what makes the results match.
    out.session_key = derive_hybrid(agreement.shared_secret, encapsulation.shared_secret,
                                    agreement.ephemeral_public, peer_x25519_public,
                                    encapsulation.ciphertext, peer_mlkem768_encapsulation_key);
    // The label tells the responder which exchange was run. It is compared for equality there, so
    // it must stay the same constant on both sides.
    out.message.algorithm = std::string(kHybridKexAlgorithm);
    out.message.x25519_ephemeral_pub = agreement.ephemeral_public;
    out.message.mlkem768_ciphertext.assign(encapsulation.ciphertext.begin(),
                                           encapsulation.ciphertext.end());
    return out;
  });
}

ClassicalKexInitiation kex_initiate_classical(
    std::span<const std::uint8_t, kX25519KeyBytes> peer_x25519_public) {
  return as_kex([&] {
    const X25519EphemeralAgreement agreement = x25519_ephemeral_agree(peer_x25519_public);
    ClassicalKexInitiation out;
    // The ephemeral key comes first in the salt and the responder's key second, whichever side is
    // computing.
    out.session_key =
        derive_classical(agreement.shared_secret, agreement.ephemeral_public, peer_x25519_public);
    out.message.algorithm = std::string(kClassicalKexAlgorithm);
    out.message.x25519_ephemeral_pub = agreement.ephemeral_public;
    return out;
  });
}

SessionKey kex_respond_hybrid(std::span<const std::uint8_t, kX25519KeyBytes> own_x25519_private,
                              std::span<const std::uint8_t> own_mlkem768_seed,
                              std::span<const std::uint8_t> own_mlkem768_encapsulation_key,
                              const HybridHandshakeMsg& message) {
  // The label is compared before any private key is used, so a message for another exchange costs
  // no key operations.
  if (message.algorithm != kHybridKexAlgorithm) {
    throw KexError::algorithm_mismatch(message.algorithm, kHybridKexAlgorithm);
  }
  // The private key is only read in place; the secrets derived from it wipe themselves.
  const X25519PublicKey own_public = x25519_public_key(own_x25519_private);
  const X25519SharedSecret x25519_secret = x25519(own_x25519_private, message.x25519_ephemeral_pub);
  // ML-KEM answers a well-formed but altered ciphertext with a different secret, not with an
  // error. A normal return therefore does not prove that the peer holds the same key; a mismatch
  // shows only when the key is used.
  const MlKem768SharedSecret mlkem_secret =
      as_kex([&] { return mlkem768_decapsulate(own_mlkem768_seed, message.mlkem768_ciphertext); });
  return as_kex([&] {
    // The encapsulation key serves only as salt here and must be the one the initiator
    // encapsulated to, byte for byte. Any other yields a different session key without an
    // exception.
    return derive_hybrid(x25519_secret, mlkem_secret, message.x25519_ephemeral_pub, own_public,
                         message.mlkem768_ciphertext, own_mlkem768_encapsulation_key);
  });
}

SessionKey kex_respond_classical(std::span<const std::uint8_t, kX25519KeyBytes> own_x25519_private,
                                 const ClassicalHandshakeMsg& message) {
  if (message.algorithm != kClassicalKexAlgorithm) {
    throw KexError::algorithm_mismatch(message.algorithm, kClassicalKexAlgorithm);
  }
  const X25519PublicKey own_public = x25519_public_key(own_x25519_private);
  const X25519SharedSecret x25519_secret = x25519(own_x25519_private, message.x25519_ephemeral_pub);
  // Takes own_public where the initiator passed the peer's key, so both sides build the same salt.
  return as_kex(
      [&] { return derive_classical(x25519_secret, message.x25519_ephemeral_pub, own_public); });
}

// --- JSON form ------------------------------------------------------------------------------

std::string encode_hybrid_handshake_json(const HybridHandshakeMsg& message) {
  // Written by hand in compact form. The names must match those in
  // Fields<HybridHandshakeMsg>::kNames, or decoding would skip the value as unknown and then
  // report the field as missing.
  std::string out = "{\"algorithm\":";
  base::json::write_string(message.algorithm, out);
  out += ",\"x25519_ephemeral_pub\":";
  write_bytes(message.x25519_ephemeral_pub, out);
  out += ",\"mlkem768_ciphertext\":";
  write_bytes(message.mlkem768_ciphertext, out);
  out += '}';
  return out;
}

std::string encode_classical_handshake_json(const ClassicalHandshakeMsg& message) {
  std::string out = "{\"algorithm\":";
  base::json::write_string(message.algorithm, out);
  out += ",\"x25519_ephemeral_pub\":";
  write_bytes(message.x25519_ephemeral_pub, out);
  out += '}';
  return out;
}

HybridHandshakeMsg decode_hybrid_handshake_json(std::string_view text) {
  return decode<HybridHandshakeMsg>(text);
}

ClassicalHandshakeMsg decode_classical_handshake_json(std::string_view text) {
  return decode<ClassicalHandshakeMsg>(text);
}

// --- The federation responder ---------------------------------------------------------------

FederationSessionError::FederationSessionError(Kind kind, std::string display)
    : base::Error(std::move(display)), kind_(kind) {}

FederationSessionError FederationSessionError::kex_failed(KexError error) {
  // The display embeds the debug form of the inner error, so a wrong label reads "KEX primitive
  // failed: AlgorithmMismatch { ... }". It is built before the error is moved into kex_.
  FederationSessionError e(Kind::KexFailed,
                           fmt::format("KEX primitive failed: {}", error.debug_string()));
  e.kex_ = std::move(error);
  return e;
}

FederationSessionError FederationSessionError::missing_mlkem_private_key() {
  return FederationSessionError(Kind::MissingMlKemPrivateKey,
                                "hybrid responder missing ML-KEM-768 private key");
}

FederationSessionError FederationSessionError::classical_retired() {
  return FederationSessionError(Kind::ClassicalRetired,
                                "classical KEX is retired (FenraEdge#481, HNDL discipline) — "
                                "hybrid X25519+ML-KEM-768 is mandatory");
}

FederationSessionError FederationSessionError::ml_kem_only_rejected() {
  return FederationSessionError(Kind::MlKemOnlyRejected,
                                "ML-KEM-only mode rejected — both peers MUST support X25519");
}

FederationSessionError FederationSessionError::peer_lacks_mlkem() {
  return FederationSessionError(Kind::PeerLacksMlKem,
                                "peer KEX advertisement lacks ML-KEM-768 — hybrid "
                                "X25519+ML-KEM-768 is mandatory (FenraEdge#481, HNDL discipline)");
}

FederationSessionError FederationSessionError::algorithm_mismatch(std::string context,
                                                                  std::string observed,
                                                                  std::string expected) {
  // The three strings survive only inside the display text; this factory stores no separate
  // copies.
  return FederationSessionError(
      Kind::AlgorithmMismatch,
      fmt::format("{} algorithm mismatch — observed {}, expected {}", context, observed, expected));
}

SessionKey respond_federation_handshake(const FederationResponderKeys& keys,
                                        const HandshakeMessage& message) {
  const auto* hybrid = std::get_if<HybridHandshakeMsg>(&message);
  // Any alternative other than the hybrid message ends here, before the keys are looked at. A
  // classical message thus gives ClassicalRetired even when the ML-KEM keys are absent.
  if (hybrid == nullptr) throw FederationSessionError::classical_retired();
  // Both halves are needed: the seed recovers the ML-KEM secret, and the encapsulation key is part
  // of the salt.
  if (!keys.mlkem768_seed || !keys.mlkem768_encapsulation_key) {
    throw FederationSessionError::missing_mlkem_private_key();
  }
  try {
    return kex_respond_hybrid(keys.x25519_private, *keys.mlkem768_seed,
                              *keys.mlkem768_encapsulation_key, *hybrid);
  } catch (KexError& error) {
    // Callers get a single error type for exchange failures, with the KexError kept inside for its
    // details.
    throw FederationSessionError::kex_failed(std::move(error));
  }
}

}  // namespace fenra::crypto
