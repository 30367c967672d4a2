/*
 * Checks wallet key derivation, address text, ECDSA signing with recovery, typed data and legacy
 * transaction encoding. Expected values come from wallet.json and from the published EIP-55,
 * EIP-155 and EIP-712 examples, so the code is not only compared with itself. Signature entries in
 * the file name their key by its index in the "keys" array, so reordering that array changes what
 * they test. Hex texts become fixed-size arrays through the small helpers at the top before they
 * reach the library.
 */
#include "fenra/crypto/wallet.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fenra/crypto/error.hpp"
#include "fenra/crypto/hash.hpp"
#include "test_support.hpp"

namespace fenra::crypto {
namespace {

using test::bytes_member;
using test::hex;
using test::integer_member;
using test::load_vectors;
using test::member;
using test::string_member;
using test::unhex;

// Converts a decoded vector to the array size the library takes. A wrong length records a test
// failure but does not stop the test, since the fatal ASSERT macros cannot be used in a function
// that returns a value. The copy is bounded by the shorter length, so short input is padded with
// zeros and long input is cut.
template <std::size_t N>
std::array<std::uint8_t, N> fixed(const std::vector<std::uint8_t>& bytes) {
  std::array<std::uint8_t, N> out{};
  EXPECT_EQ(bytes.size(), N);
  std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
  return out;
}

// Lays out r, s and the recovery byte as 32 + 32 + 1 bytes. Both scalars must be exactly 32 bytes;
// the length is not checked here.
std::array<std::uint8_t, 65> signature_bytes(const std::vector<std::uint8_t>& r,
                                             const std::vector<std::uint8_t>& s, std::uint8_t v) {
  std::array<std::uint8_t, 65> out{};
  std::copy(r.begin(), r.end(), out.begin());
  std::copy(s.begin(), s.end(), out.begin() + 32);
  out[64] = v;
  return out;
}

// Drops the two characters of the "0x" prefix and decodes the other 40 digits to 20 bytes.
EvmAddress address_bytes(const std::string& checksummed) {
  return fixed<20>(unhex(checksummed.substr(2)));
}

std::string to_lower(std::string text) {
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char can hold.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

TEST(Wallet, KeysAndAddressesMatchTheIndependentImplementation) {
  const auto vectors = load_vectors("wallet.json");
  for (const auto& v : member(vectors, "keys").as_array()) {
    const auto seed = fixed<32>(bytes_member(v, "seed"));
    const auto key = derive_wallet_signing_key(seed);
    EXPECT_EQ(hex(key.scalar()), string_member(v, "scalar"));
    EXPECT_EQ(hex(key.public_key()), string_member(v, "public_key"));
    // The same public key must come out whether it is read from the signing key or computed
    // straight from the seed.
    EXPECT_EQ(hex(wallet_public_key(seed)), string_member(v, "public_key"));
    EXPECT_EQ(evm_address_from_public_key(key.public_key()), string_member(v, "address"));
  }
}

TEST(Wallet, ChecksumAddressFollowsThePublishedExamples) {
  // The EIP-55 examples: mixed case, all upper, all lower, and the zero address (digits only).
  for (const std::string expected :
       {"0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed", "0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359",
        "0xdbF03B407c01E7cD3CBea99509d93f8DDDC8C6FB", "0xD1220A0cf47c7B9Be7A2E6BA89F429762e7b9aDb",
        "0x52908400098527886E0F7030069857D2E4169EE7", "0x8617E340B3D01FA5F11F306F4090FD50E238070D",
        "0xde709f2102306220921060314715629080e2fb77", "0x27b1fdb04752bbc536007a920d24acb045561c26",
        "0x0000000000000000000000000000000000000000"}) {
    // Decoding to bytes discards letter case, so checksum_address has to rebuild the upper and
    // lower case from the 20 bytes alone.
    EXPECT_EQ(checksum_address(address_bytes(to_lower(expected))), expected);
  }
  // Byte 0 of the public key is not examined.
  auto key = derive_wallet_signing_key(fixed<32>(std::vector<std::uint8_t>(32, 9))).public_key();
  const auto address = evm_address_from_public_key(key);
  key[0] = 0x07;
  EXPECT_EQ(evm_address_from_public_key(key), address);
}

TEST(Wallet, PrehashSignaturesAreDeterministicLowSAndRecover) {
  const auto vectors = load_vectors("wallet.json");
  const auto& keys = member(vectors, "keys").as_array();
  for (const auto& v : member(vectors, "signatures").as_array()) {
    const auto& k = keys.at(static_cast<std::size_t>(integer_member(v, "key")));
    const auto key = derive_wallet_signing_key(fixed<32>(bytes_member(k, "seed")));
    const auto hash = fixed<32>(bytes_member(v, "hash"));
    const auto sig = sign_prehash(key, hash);
    SCOPED_TRACE(string_member(v, "hash"));
    EXPECT_EQ(hex(sig.r), string_member(v, "r"));
    EXPECT_EQ(hex(sig.s), string_member(v, "s"));
    EXPECT_EQ(sig.recovery_id, integer_member(v, "recovery_id"));
    // Signing the same hash twice must give identical bytes, so no fresh randomness may enter the
    // signature.
    EXPECT_EQ(sig.bytes(), sign_prehash(key, hash).bytes());

    const auto expected = address_bytes(string_member(k, "address"));
    // From here the scalars come from the file rather than from sig, so recovery is tested apart
    // from the signer. With id 0, the bytes tried are 0 and 27 for the right key and 1 for the
    // wrong parity. Replacing s by n - s negates the curve point and flips its parity, which is
    // why the high-s case pairs with id ^ 1: only the low-s rule is left to refuse it.
    const auto r = bytes_member(v, "r");
    const auto s = bytes_member(v, "s");
    const auto id = static_cast<std::uint8_t>(sig.recovery_id);
    EXPECT_EQ(recover_evm_address(hash, sig.bytes()), expected);
    EXPECT_EQ(recover_evm_address(hash, signature_bytes(r, s, id + 27)), expected);
    // The other parity recovers some other key, never this one.
    EXPECT_NE(recover_evm_address(hash, signature_bytes(r, s, id ^ 1)), expected);
    // The high-s twin is a valid ECDSA signature that recovery refuses.
    EXPECT_EQ(recover_evm_address(hash, signature_bytes(r, bytes_member(v, "high_s"), id ^ 1)),
              std::nullopt);
  }
}

TEST(Wallet, RecoveryRefusesBadRecoveryIdsAndScalars) {
  const auto key = derive_wallet_signing_key(fixed<32>(std::vector<std::uint8_t>(32, 3)));
  const std::array<std::uint8_t, 32> hash{1, 2, 3};
  const auto sig = sign_prehash(key, hash);
  const std::vector<std::uint8_t> r(sig.r.begin(), sig.r.end());
  const std::vector<std::uint8_t> s(sig.s.begin(), sig.s.end());
  const std::vector<std::uint8_t> zero(32, 0);
  // The order n of the secp256k1 group. Valid r and s lie in 1 to n - 1, so zero and n are the
  // nearest values outside that range.
  const auto n = unhex("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");
  // 4 lies just past the two-bit ids 0 to 3, 26 and 31 flank the same ids shifted by 27, and 255
  // is the largest byte.
  for (const std::uint8_t v : {4, 26, 31, 255}) {
    EXPECT_EQ(recover_evm_address(hash, signature_bytes(r, s, v)), std::nullopt) << int(v);
  }
  // One scalar is replaced at a time while the rest of the signature stays genuine, so a refusal
  // can only be due to that scalar.
  EXPECT_EQ(recover_evm_address(hash, signature_bytes(zero, s, sig.recovery_id)), std::nullopt);
  EXPECT_EQ(recover_evm_address(hash, signature_bytes(r, zero, sig.recovery_id)), std::nullopt);
  EXPECT_EQ(recover_evm_address(hash, signature_bytes(n, s, sig.recovery_id)), std::nullopt);
  // r + n is never below the field prime for this r (r is far above p - n), so bit 1 fails.
  EXPECT_EQ(recover_evm_address(hash, signature_bytes(r, s, sig.recovery_id | 2)), std::nullopt);
}

TEST(Wallet, TypedDataSignaturesMatchIndependentAndPublishedExamples) {
  const auto vectors = load_vectors("wallet.json");
  const auto& keys = member(vectors, "keys").as_array();
  for (const auto& v : member(vectors, "typed").as_array()) {
    const auto& k = keys.at(static_cast<std::size_t>(integer_member(v, "key")));
    const auto key = derive_wallet_signing_key(fixed<32>(bytes_member(k, "seed")));
    const auto sig = sign_typed_data(key, fixed<32>(bytes_member(v, "domain_separator")),
                                     fixed<32>(bytes_member(v, "message_hash")));
    EXPECT_EQ(hex(sig.r), string_member(v, "r"));
    EXPECT_EQ(hex(sig.s), string_member(v, "s"));
    EXPECT_EQ(sig.recovery_id, integer_member(v, "recovery_id"));
    // The signer was given the domain separator and message hash separately, while recovery uses
    // the finished digest from the file. Getting the right address therefore shows that both were
    // combined into that same digest.
    EXPECT_EQ(recover_evm_address(fixed<32>(bytes_member(v, "digest")), sig.bytes()),
              address_bytes(string_member(k, "address")));
  }
  // The published EIP-712 Mail example, whose signature carries v = 28.
  const auto& mail = member(vectors, "eip712_mail");
  // This key is given as a raw scalar, so it must go through from_scalar; deriving from it as a
  // seed would give another key and address.
  const auto key = WalletSigningKey::from_scalar(fixed<32>(bytes_member(mail, "scalar")));
  EXPECT_EQ(evm_address_from_public_key(key.public_key()), string_member(mail, "address"));
  const auto sig = sign_typed_data(key, fixed<32>(bytes_member(mail, "domain_separator")),
                                   fixed<32>(bytes_member(mail, "message_hash")));
  EXPECT_EQ(hex(sig.r), string_member(mail, "r"));
  EXPECT_EQ(hex(sig.s), string_member(mail, "s"));
  // The file stores v with the offset of 27, so v = 28 means recovery id 1.
  EXPECT_EQ(sig.recovery_id + 27, integer_member(mail, "v"));
}

TEST(Wallet, FromScalarRefusesZeroAndTheGroupOrder) {
  for (const auto* scalar : {"0000000000000000000000000000000000000000000000000000000000000000",
                             "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141"}) {
    EXPECT_THROW(WalletSigningKey::from_scalar(fixed<32>(unhex(scalar))), CryptoError) << scalar;
  }
}

// The EIP-155 example: nonce 9, 20 gwei, 21000 gas, to 0x3535..., 1 ether, chain 1, key 0x4646...
TEST(Wallet, TransactionsEncodeAndSignAsThePublishedEip155Example) {
  EvmTransactionFields fields;
  fields.nonce = 9;
  fields.gas_price = 20000000000ULL;
  fields.gas_limit = 21000;
  fields.to = fixed<20>(std::vector<std::uint8_t>(20, 0x35));
  fields.value = 1000000000000000000ULL;
  // The first byte is c0 plus the payload length. Nonce 1, gas price 6, gas limit 3, address 21,
  // value 9, empty data 1 and the closing chain id, 0, 0 with 3 make 44 bytes, hence ec. Zero and
  // empty data both encode as 80.
  EXPECT_EQ(hex(transaction_signing_bytes(fields, 1)),
            "ec098504a817c800825208943535353535353535353535353535353535353535880de0b6b3a7640000"
            "80018080");
  EXPECT_EQ(hex(transaction_signing_hash(fields, 1)),
            "daf5a779ae972f972197303d7b574746c7ef83eadac0f2791ad23db92e4c8e53");
  const auto key = WalletSigningKey::from_scalar(fixed<32>(std::vector<std::uint8_t>(32, 0x46)));
  const auto sig = sign_transaction(key, fields, 1);
  // v is chain id * 2 + 35 + recovery id, here 2 + 35 + 0.
  EXPECT_EQ(sig.v, 37u);
  EXPECT_EQ(hex(sig.r), "28ef61340bd939bc2195fe537567866003e1a15d3c71ff63e1590620aa636276");
  EXPECT_EQ(hex(sig.s), "67cbe9d8997f761aecb703304b3800ccf555c9f3dc64214b297fb1966a3b6d83");
  // The signed list keeps the first six fields and puts v, r and s in place of the chain id and
  // two zeros. The payload grows from 44 to 41 + 1 + 33 + 33 = 108 bytes, past the 55-byte limit
  // of the short form, so the header becomes f8 6c.
  const std::string signed_hex =
      "f86c098504a817c800825208943535353535353535353535353535353535353535880de0b6b3a7640000"
      "8025a028ef61340bd939bc2195fe537567866003e1a15d3c71ff63e1590620aa636276a067cbe9d8997f"
      "761aecb703304b3800ccf555c9f3dc64214b297fb1966a3b6d83";
  EXPECT_EQ(hex(signed_transaction_bytes(fields, sig)), signed_hex);
  EXPECT_EQ(signed_transaction_hash(fields, sig), keccak256(unhex(signed_hex)));
}

TEST(Wallet, TransactionEncodingEdges) {
  struct Case {
    const char* name;
    EvmTransactionFields fields;
    std::uint64_t chain_id;
    std::string expected;
  };
  // A missing `to` encodes as the empty string 80, while the all-zero address in the next case is
  // still a 20-byte string with prefix 94. The two must not be confused, since a missing address
  // means contract creation.
  EvmTransactionFields creation;  // no `to`, zero value, one data byte below 80
  creation.data = {0x7f};
  EvmTransactionFields long_data;  // 56 data bytes take the long string form
  long_data.to = EvmAddress{};
  long_data.data.assign(56, 0xab);
  EvmTransactionFields wide;  // 128-bit integers and a one-byte integer at 80
  wide.nonce = 0x80;
  wide.value = ~Uint128{0};
  const std::string ab56 = hex(long_data.data);
  // Expected texts follow the field order nonce, gas price, gas limit, to, value, data, chain id,
  // 0, 0. The payloads are 9, 86 and 28 bytes, giving headers c9, f8 56 and dc. The byte 7f stands
  // for itself, whereas 80 needs the prefix 81. The 56 data bytes take b8 38, and the 16-byte
  // value takes 90.
  const std::vector<Case> cases = {
      {"contract creation", creation, 1,
       "c9"
       "8080808080"
       "7f"
       "01"
       "8080"},
      {"long data", long_data, 0,
       "f856"
       "808080"
       "94" +
           std::string(40, '0') +
           "80"
           "b838" +
           ab56 +
           "80"
           "8080"},
      {"wide integers", wide, 0x1234,
       "dc"
       "8180"
       "808080"
       "90" +
           std::string(32, 'f') +
           "80"
           "821234"
           "8080"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(transaction_signing_bytes(c.fields, c.chain_id)), c.expected) << c.name;
  }
}

TEST(Wallet, TransactionSignaturesRecoverAndCarryTheChainInV) {
  const auto key = derive_wallet_signing_key(fixed<32>(std::vector<std::uint8_t>(32, 5)));
  EvmTransactionFields fields;
  fields.gas_limit = 21000;
  fields.data.assign(300, 0x11);  // a list payload over 255 bytes: F9 and a two-byte length
  // The largest chain id pushes v past 32 bits: 4294967295 * 2 + 35 is 8589934625, so a narrower v
  // would fail here.
  for (const std::uint64_t chain : {1ULL, 137ULL, 0xffffffffULL}) {
    const auto sig = sign_transaction(key, fields, chain);
    const auto prehash = sign_prehash(key, transaction_signing_hash(fields, chain));
    EXPECT_EQ(sig.v, chain * 2 + 35 + prehash.recovery_id);
    // Because signing is deterministic, an equal r shows that sign_transaction signs the
    // transaction's signing hash.
    EXPECT_EQ(sig.r, prehash.r);
    EXPECT_EQ(recover_evm_address(transaction_signing_hash(fields, chain), prehash.bytes()),
              address_bytes(evm_address_from_public_key(key.public_key())));
    const auto signed_bytes = signed_transaction_bytes(fields, sig);
    EXPECT_EQ(signed_bytes[0], 0xf9);
    // The two bytes after f9 hold the payload length, high byte first. The added 3 covers the
    // header itself, so the sum must equal the whole encoding.
    EXPECT_EQ((signed_bytes[1] << 8 | signed_bytes[2]) + 3u, signed_bytes.size());
  }
}

}  // namespace
}  // namespace fenra::crypto
