/*
 * Derives a secp256k1 signing key from a wallet seed, turns public keys into checksummed EVM
 * addresses, and signs typed data and legacy transactions. The signing paths differ in how they
 * build a 32-byte Keccak digest and then meet in sign_prehash. A transaction is encoded twice from
 * the same six fields: with the chain id and two zeros to get the hash to sign, then with v, r and
 * s to get the signed bytes. Recovery runs the other way, from a hash and a signature to the
 * signer's address.
 */
#include "fenra/crypto/wallet.hpp"

#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "fenra/base/encoding.hpp"
#include "fenra/crypto/error.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/crypto/kdf.hpp"
#include "fenra/crypto/rng.hpp"

namespace fenra::crypto {
namespace {

// Salt and info decide the wallet's address: changing either gives another key for the same seed.
constexpr std::string_view kWalletSalt = "FENRA-wallet-v1";
constexpr std::string_view kWalletInfo = "secp256k1-evm-signing-key";

std::span<const std::uint8_t> text_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// One context for the process, made once and only read afterwards: libsecp256k1 allows
// concurrent use of a context through its const functions. Blinding is refreshed at creation
// when the random source answers; without it signing stays correct.
const secp256k1_context* context() {
  // A function-local static is initialised once even when threads race here. If the lambda throws,
  // the next call tries again. The context is not destroyed, so it stays usable until the process
  // ends.
  static const secp256k1_context* const ctx = [] {
    secp256k1_context* made = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    if (made == nullptr) throw std::runtime_error("secp256k1 context creation failed");
    SecretBytes<32> blinding;
    try {
      fill_random(blinding.mutable_bytes());
      if (secp256k1_context_randomize(made, blinding.bytes().data()) != 1) {
        // Cannot happen for a fresh context; blinding is defence in depth only.
      }
    } catch (const CryptoError&) {
      // No blinding seed: the context keeps its default (unblinded) state.
    }
    return made;
  }();
  return ctx;
}

WalletPublicKey serialize_uncompressed(const secp256k1_pubkey& point) {
  WalletPublicKey out{};
  // The call reads len as the buffer's capacity and writes back the size used: 65 bytes, made of
  // 0x04, x and y.
  std::size_t len = out.size();
  secp256k1_ec_pubkey_serialize(context(), out.data(), &len, &point, SECP256K1_EC_UNCOMPRESSED);
  return out;
}

EvmAddress address_of(std::span<const std::uint8_t, 65> public_key) {
  // The leading 0x04 is a format marker and is not hashed. Of the 32 digest bytes the first 12 are
  // dropped, leaving the 20-byte address.
  const auto digest = keccak256(public_key.subspan<1, 64>());
  EvmAddress address{};
  std::copy(digest.begin() + 12, digest.end(), address.begin());
  return address;
}

// --- RLP ------------------------------------------------------------------------------------

void rlp_length_prefix(std::vector<std::uint8_t>& out, std::size_t length, std::uint8_t short_base,
                       std::uint8_t long_base) {
  // Up to 55 the length fits in the prefix byte itself: a 3-byte string starts with 0x83, a 3-byte
  // list payload with 0xc3.
  if (length <= 55) {
    out.push_back(static_cast<std::uint8_t>(short_base + length));
    return;
  }
  std::uint8_t be[sizeof(std::size_t)];
  std::size_t n = 0;
  // Collects the length bytes lowest first, to be written out in reverse. For a string of 1024
  // bytes be holds 00 04 and n is 2, so the output is b9 04 00.
  for (std::size_t v = length; v != 0; v >>= 8) be[n++] = static_cast<std::uint8_t>(v & 0xff);
  out.push_back(static_cast<std::uint8_t>(long_base + n));
  while (n > 0) out.push_back(be[--n]);
}

void rlp_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  // A single byte below 0x80 is its own encoding: 0x7f stays 7f, while 0x80 becomes 81 80. Empty
  // input takes the path below and gives just 0x80.
  if (bytes.size() == 1 && bytes[0] < 0x80) {
    out.push_back(bytes[0]);
    return;
  }
  rlp_length_prefix(out, bytes.size(), 0x80, 0xb7);
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Big-endian without leading zeros; zero is the empty string.
void rlp_uint_be(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> big_endian) {
  // RLP integers must have no leading zeros, so 00 00 01 2c is encoded as 82 01 2c. When every
  // byte is zero, skip reaches the end and the empty remainder gives 0x80.
  std::size_t skip = 0;
  while (skip < big_endian.size() && big_endian[skip] == 0) ++skip;
  rlp_bytes(out, big_endian.subspan(skip));
}

void rlp_uint(std::vector<std::uint8_t>& out, Uint128 value) {
  std::uint8_t be[16];
  for (int i = 15; i >= 0; --i) {
    be[i] = static_cast<std::uint8_t>(value & 0xff);
    value >>= 8;
  }
  rlp_uint_be(out, be);
}

// The prefix depends on the payload's final size, so the items are encoded into their own buffer
// first and copied behind it.
std::vector<std::uint8_t> rlp_list(const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> out;
  // Nine is the longest prefix: one marker byte and up to eight length bytes.
  out.reserve(payload.size() + 9);
  rlp_length_prefix(out, payload.size(), 0xc0, 0xf7);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// The six fields every legacy transaction list starts with.
std::vector<std::uint8_t> transaction_fields_payload(const EvmTransactionFields& fields) {
  std::vector<std::uint8_t> payload;
  rlp_uint(payload, fields.nonce);
  rlp_uint(payload, fields.gas_price);
  rlp_uint(payload, fields.gas_limit);
  if (fields.to) {
    rlp_bytes(payload, *fields.to);
  } else {
    // Without a recipient the field is still present, as the empty string; this marks contract
    // creation. Leaving it out would shift the fields after it.
    payload.push_back(0x80);
  }
  rlp_uint(payload, fields.value);
  rlp_bytes(payload, fields.data);
  return payload;
}

}  // namespace

std::array<std::uint8_t, 65> RecoverableSignature::bytes() const {
  std::array<std::uint8_t, 65> out{};
  std::copy(r.begin(), r.end(), out.begin());
  std::copy(s.begin(), s.end(), out.begin() + 32);
  // The recovery id is stored raw, without the customary 27 added. recover_evm_address accepts
  // both forms.
  out[64] = recovery_id;
  return out;
}

WalletSigningKey WalletSigningKey::from_scalar(std::span<const std::uint8_t, 32> scalar) {
  secp256k1_pubkey point;
  // Computing the public key doubles as the range check, so a scalar that is zero or too large is
  // refused before a key object exists.
  if (secp256k1_ec_pubkey_create(context(), &point, scalar.data()) != 1) {
    throw CryptoError::invalid_private_key("secp256k1 scalar is zero or not below the group order");
  }
  SecretBytes<32> copy;
  std::memcpy(copy.mutable_bytes().data(), scalar.data(), 32);
  return WalletSigningKey(copy, serialize_uncompressed(point));
}

SecretBytes<32> wallet_hkdf(std::span<const std::uint8_t, 32> ikm) {
  auto okm = hkdf_sha256(ikm, text_bytes(kWalletSalt), text_bytes(kWalletInfo), 32);
  SecretBytes<32> out;
  std::memcpy(out.mutable_bytes().data(), okm.data(), 32);
  // The key material now lives in out; the heap copy is cleared before it is freed.
  secure_wipe(okm.data(), okm.size());
  return out;
}

WalletSigningKey derive_wallet_signing_key(WalletSeed seed) {
  const SecretBytes<32> scalar = wallet_hkdf(seed);
  try {
    return WalletSigningKey::from_scalar(scalar.bytes());
  } catch (const CryptoError&) {
    // A zero or out-of-range HKDF output has probability about 2^-128.
    throw std::logic_error("HKDF output should be valid scalar");
  }
}

WalletPublicKey wallet_public_key(WalletSeed seed) {
  return derive_wallet_signing_key(seed).public_key();
}

std::string checksum_address(std::span<const std::uint8_t, 20> address) {
  const std::string lower = base::hex_encode(address);
  // EIP-55 hashes the 40 lowercase hex characters, not the 20 address bytes, and without the 0x.
  const auto hash = keccak256(text_bytes(lower));
  std::string out = "0x";
  out.reserve(42);
  for (std::size_t i = 0; i < lower.size(); ++i) {
    // Character i is matched with hex digit i of the hash: i = 4 takes the high nibble of hash[2],
    // i = 5 the low one.
    const std::uint8_t nibble = i % 2 == 0 ? hash[i / 2] >> 4 : hash[i / 2] & 0x0f;
    char c = lower[i];
    // A nibble of 8 or more makes a letter uppercase; decimal digits stay as they are.
    if (nibble >= 8 && c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    out.push_back(c);
  }
  return out;
}

std::string evm_address_from_public_key(std::span<const std::uint8_t, 65> public_key) {
  return checksum_address(address_of(public_key));
}

// Signs the 32 bytes as given, with no hashing or prefix added, so the caller must pass a finished
// digest.
RecoverableSignature sign_prehash(const WalletSigningKey& key,
                                  std::span<const std::uint8_t, 32> hash) {
  // libsecp256k1 draws the nonce by RFC 6979 (HMAC-SHA256, no extra data), returns the low-s
  // form and flips the parity bit of the recovery id when it negates s.
  secp256k1_ecdsa_recoverable_signature sig;
  if (secp256k1_ecdsa_sign_recoverable(context(), &sig, hash.data(), key.scalar().data(),
                                       secp256k1_nonce_function_rfc6979, nullptr) != 1) {
    throw std::logic_error("signing should not fail");
  }
  std::uint8_t compact[64];
  int recid = 0;
  secp256k1_ecdsa_recoverable_signature_serialize_compact(context(), compact, &recid, &sig);
  RecoverableSignature out;
  std::copy(compact, compact + 32, out.r.begin());
  std::copy(compact + 32, compact + 64, out.s.begin());
  out.recovery_id = static_cast<std::uint8_t>(recid);
  return out;
}

RecoverableSignature sign_typed_data(const WalletSigningKey& key,
                                     std::span<const std::uint8_t, 32> domain_separator,
                                     std::span<const std::uint8_t, 32> message_hash) {
  // EIP-712 layout: 2 prefix bytes, then the domain separator at 2 and the message hash at 34, 66
  // in all. A leading 0x19 cannot be mistaken for a transaction, whose RLP list starts at 0xc0 or
  // above.
  std::array<std::uint8_t, 66> preimage{};
  preimage[0] = 0x19;
  preimage[1] = 0x01;
  std::copy(domain_separator.begin(), domain_separator.end(), preimage.begin() + 2);
  std::copy(message_hash.begin(), message_hash.end(), preimage.begin() + 34);
  const auto digest = keccak256(preimage);
  return sign_prehash(key, digest);
}

std::optional<EvmAddress> recover_evm_address(std::span<const std::uint8_t, 32> hash,
                                              std::span<const std::uint8_t, 65> signature) {
  std::uint8_t v = signature[64];
  // Accepts ids 0 to 3 and the 27 to 30 form: 28 becomes 1. A value from 4 to 26 is left alone and
  // refused below, as is 31, which becomes 4.
  if (v > 26) v = static_cast<std::uint8_t>(v - 27);
  if (v >= 4) return std::nullopt;
  const secp256k1_context* ctx = context();
  // Parsing refuses r or s >= n; zero r or s parse but never recover.
  secp256k1_ecdsa_recoverable_signature rsig;
  if (secp256k1_ecdsa_recoverable_signature_parse_compact(ctx, &rsig, signature.data(), v) != 1) {
    return std::nullopt;
  }
  secp256k1_pubkey q;
  if (secp256k1_ecdsa_recover(ctx, &q, &rsig, hash.data()) != 1) return std::nullopt;
  // Recovery alone accepts high s; the verification that follows does not.
  secp256k1_ecdsa_signature plain;
  secp256k1_ecdsa_recoverable_signature_convert(ctx, &plain, &rsig);
  if (secp256k1_ecdsa_verify(ctx, &plain, hash.data(), &q) != 1) return std::nullopt;
  return address_of(serialize_uncompressed(q));
}

std::vector<std::uint8_t> transaction_signing_bytes(const EvmTransactionFields& fields,
                                                    std::uint64_t chain_id) {
  auto payload = transaction_fields_payload(fields);
  // EIP-155: the chain id and two empty items stand where v, r and s go later, which ties the
  // signature to one chain.
  rlp_uint(payload, chain_id);
  payload.push_back(0x80);
  payload.push_back(0x80);
  return rlp_list(payload);
}

std::array<std::uint8_t, 32> transaction_signing_hash(const EvmTransactionFields& fields,
                                                      std::uint64_t chain_id) {
  return keccak256(transaction_signing_bytes(fields, chain_id));
}

TransactionSignature sign_transaction(const WalletSigningKey& key,
                                      const EvmTransactionFields& fields, std::uint64_t chain_id) {
  const auto signature = sign_prehash(key, transaction_signing_hash(fields, chain_id));
  // v carries both the chain id and the recovery id: chain 1 with recovery id 0 gives 37, with
  // recovery id 1 it gives 38.
  TransactionSignature out;
  out.r = signature.r;
  out.s = signature.s;
  // Wraps for chain ids outside the supported range, as unsigned arithmetic does.
  out.v = chain_id * 2 + 35 + signature.recovery_id;
  return out;
}

std::vector<std::uint8_t> signed_transaction_bytes(const EvmTransactionFields& fields,
                                                   const TransactionSignature& signature) {
  auto payload = transaction_fields_payload(fields);
  rlp_uint(payload, signature.v);
  // r and s are RLP integers here, not fixed 32-byte strings, so a leading zero byte is dropped
  // and the encoded length can vary between signatures.
  rlp_uint_be(payload, signature.r);
  rlp_uint_be(payload, signature.s);
  return rlp_list(payload);
}

std::array<std::uint8_t, 32> signed_transaction_hash(const EvmTransactionFields& fields,
                                                     const TransactionSignature& signature) {
  // Covers the signature too, so this is the hash a transaction is known by on chain and differs
  // from the one that was signed.
  return keccak256(signed_transaction_bytes(fields, signature));
}

}  // namespace fenra::crypto
