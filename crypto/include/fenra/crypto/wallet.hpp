#pragma once

// The identity's Ethereum-style secp256k1 wallet: a signing key derived from a 32-byte wallet
// seed, EVM addresses (EIP-55 checksummed), recoverable ECDSA signatures over 32-byte hashes and
// EIP-712 typed data, address recovery, and legacy EIP-155 transactions in RLP.
//
// Every function here is pure and reentrant. The signing key is never stored: callers derive it
// from the seed on each use and drop it after (its scalar is wiped when destroyed).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fenra/crypto/secret.hpp"

namespace fenra::crypto {

using Uint128 = unsigned __int128;

using WalletSeed = std::span<const std::uint8_t, 32>;
using EvmAddress = std::array<std::uint8_t, 20>;
using WalletPublicKey = std::array<std::uint8_t, 65>;  // 04 || X || Y

// The secp256k1 scalar d (1 <= d < n) and its public point, uncompressed.
class WalletSigningKey {
 public:
  // The key of a given big-endian scalar; CryptoError::InvalidPrivateKey unless 1 <= d < n.
  static WalletSigningKey from_scalar(std::span<const std::uint8_t, 32> scalar);
  std::span<const std::uint8_t, 32> scalar() const noexcept { return scalar_.bytes(); }
  const WalletPublicKey& public_key() const noexcept { return public_key_; }

 private:
  WalletSigningKey(const SecretBytes<32>& scalar, const WalletPublicKey& public_key)
      : scalar_(scalar), public_key_(public_key) {}

  SecretBytes<32> scalar_;
  WalletPublicKey public_key_;
};

struct RecoverableSignature {
  std::array<std::uint8_t, 32> r{};
  std::array<std::uint8_t, 32> s{};  // always at most n/2
  std::uint8_t recovery_id = 0;      // bit 0: y parity of the nonce point; bit 1: its x >= n
  // r || s || recovery_id.
  std::array<std::uint8_t, 65> bytes() const;
};

struct EvmTransactionFields {
  Uint128 nonce = 0;
  Uint128 gas_price = 0;
  Uint128 gas_limit = 0;
  std::optional<EvmAddress> to;  // absent: contract creation
  Uint128 value = 0;
  std::vector<std::uint8_t> data;
};

struct TransactionSignature {
  std::array<std::uint8_t, 32> r{};
  std::array<std::uint8_t, 32> s{};
  std::uint64_t v = 0;  // chain_id * 2 + 35 + recovery id
};

// HKDF-SHA256(salt "FENRA-wallet-v1", ikm, info "secp256k1-evm-signing-key"), 32 bytes: the
// scalar of a wallet seed, and the wallet seed an identity with a software Ed25519 key takes
// from that key's seed (so the address stays what it was before wallet seeds were stored).
SecretBytes<32> wallet_hkdf(std::span<const std::uint8_t, 32> ikm);

// wallet_hkdf of the seed as d.
WalletSigningKey derive_wallet_signing_key(WalletSeed seed);
WalletPublicKey wallet_public_key(WalletSeed seed);
// Keccak-256 of the 64 coordinate bytes (byte 0 is not examined), last 20 bytes, checksummed.
std::string evm_address_from_public_key(std::span<const std::uint8_t, 65> public_key);
// EIP-55: "0x" and 40 hexadecimal digits, letters upper case where the hash nibble is >= 8.
std::string checksum_address(std::span<const std::uint8_t, 20> address);

// Deterministic (RFC 6979) low-s ECDSA over the hash as given.
RecoverableSignature sign_prehash(const WalletSigningKey& key,
                                  std::span<const std::uint8_t, 32> hash);
// sign_prehash of Keccak-256(19 01 || domain_separator || message_hash).
RecoverableSignature sign_typed_data(const WalletSigningKey& key,
                                     std::span<const std::uint8_t, 32> domain_separator,
                                     std::span<const std::uint8_t, 32> message_hash);
// r || s || v with v in 0..3 or 27..30; only low-s signatures recover. None on any failure.
std::optional<EvmAddress> recover_evm_address(std::span<const std::uint8_t, 32> hash,
                                              std::span<const std::uint8_t, 65> signature);

// RLP [nonce, gas_price, gas_limit, to, value, data, chain_id, "", ""].
std::vector<std::uint8_t> transaction_signing_bytes(const EvmTransactionFields& fields,
                                                    std::uint64_t chain_id);
std::array<std::uint8_t, 32> transaction_signing_hash(const EvmTransactionFields& fields,
                                                      std::uint64_t chain_id);
TransactionSignature sign_transaction(const WalletSigningKey& key,
                                      const EvmTransactionFields& fields, std::uint64_t chain_id);
// RLP [nonce, gas_price, gas_limit, to, value, data, v, r, s].
std::vector<std::uint8_t> signed_transaction_bytes(const EvmTransactionFields& fields,
                                                   const TransactionSignature& signature);
std::array<std::uint8_t, 32> signed_transaction_hash(const EvmTransactionFields& fields,
                                                     const TransactionSignature& signature);

}  // namespace fenra::crypto
