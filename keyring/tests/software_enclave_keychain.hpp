/*
 * Replaces the platform keychain by an in-memory map from application tag to a list of P-256 keys.
 * The create calls add a key to the list, find_private_key hands out the newest one, and
 * ecies_encrypt and ecies_decrypt work on that handle. Encryption chains the private helpers: an
 * ephemeral key, ECDH, the KDF, then GCM; decryption rebuilds the ephemeral public key from the
 * blob and runs the same chain. A mutex guards the map and the counters, and the crypto helpers
 * keep no state.
 */
#pragma once

// A keychain double for the Secure Enclave storage tests: real P-256 keys (OpenSSL) under
// application tags, and ECIES in the platform's standard variant (ephemeral uncompressed point
// || AES-128-GCM ciphertext || 16-byte tag; key = X9.63 KDF with SHA-256 over the ECDH secret
// with the ephemeral point as shared information; 16 zero bytes as the GCM nonce), so blobs and
// key files have the platform's exact layout. Knobs make a step fail the way the platform can.
// Thread-safe.

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fenra/crypto/hash.hpp"
#include "fenra/keyring/error.hpp"
#include "fenra/keyring/secure_enclave.hpp"

namespace fenra::keyring::test {

class SoftwareEnclaveKeychain final : public EnclaveKeychain {
 public:
  using Pkey = std::shared_ptr<EVP_PKEY>;

  // Shares ownership of the key with the map, so a handle already given out keeps working after
  // delete_private_key or replace_key drops the entry.
  struct SoftKey final : Key {
    explicit SoftKey(Pkey pkey) : pkey(std::move(pkey)) {}
    Pkey pkey;
  };

  std::unique_ptr<Key> find_private_key(std::span<const std::uint8_t> tag) const override {
    std::lock_guard lock(mutex_);
    if (lookup_throws) throw KeyringError::hardware_error("keychain locked");
    const auto it = keys_.find(Bytes(tag.begin(), tag.end()));
    if (it == keys_.end() || it->second.empty()) return nullptr;
    // The newest key wins when several were created under one tag, since add appends to the list.
    // An unknown tag gives a null pointer, not an exception.
    return std::make_unique<SoftKey>(it->second.back().pkey);
  }
  PublicKeyResult copy_public_key(const Key& key) const override {
    // The downcast is unchecked: the key has to be a SoftKey, as find_private_key returns. The
    // same holds for both ECIES calls.
    return {PublicKeyResult::Status::Ok, public_point(*static_cast<const SoftKey&>(key).pkey)};
  }
  SignResult create_signature(const Key&, std::span<const std::uint8_t>) const override {
    return {std::nullopt, "not used by these tests"};
  }
  CreateResult create_enclave_key(std::span<const std::uint8_t> tag) const override {
    // A preset failure returns before add, so no key is stored and the creation counter stays as
    // it was.
    if (enclave_failure) return *enclave_failure;
    return add(tag, true);
  }
  int delete_private_key(std::span<const std::uint8_t> tag) const override {
    std::lock_guard lock(mutex_);
    // Erases the whole list under the tag, older keys included. The result is 0 if the tag was
    // present and -25300 if not.
    return keys_.erase(Bytes(tag.begin(), tag.end())) > 0 ? 0 : -25300;
  }
  void request_app_attest(std::span<const std::uint8_t>) const override {
    throw KeyringError::not_supported("App Attest is only available on iOS/iPadOS");
  }
  CreateResult create_keychain_key(std::span<const std::uint8_t> tag) const override {
    if (keychain_failure) return *keychain_failure;
    return add(tag, false);
  }
  CryptResult ecies_encrypt(const Key& key,
                            std::span<const std::uint8_t> plaintext) const override {
    if (encrypt_error) return {CryptResult::Status::Failed, {}, *encrypt_error};
    const Pkey recipient = static_cast<const SoftKey&>(key).pkey;
    // A fresh ephemeral key for each call gives a fresh AES key, which is what makes the fixed
    // all-zero nonce in gcm acceptable.
    const Pkey ephemeral = generate();
    const Bytes point = public_point(*ephemeral);
    const Bytes aes_key = kdf(derive(*ephemeral, *recipient), point);
    // The point goes first, in clear, because the receiver needs it to repeat the ECDH. For n
    // bytes of plaintext the result has 65 + n + 16 bytes.
    Bytes out = point;
    const Bytes sealed = gcm(true, aes_key, plaintext);
    out.insert(out.end(), sealed.begin(), sealed.end());
    return {CryptResult::Status::Ok, out, std::nullopt};
  }
  CryptResult ecies_decrypt(const Key& key,
                            std::span<const std::uint8_t> ciphertext) const override {
    // At least a point and a tag, 81 bytes. The check also keeps the slicing below and the
    // subtraction of 16 in gcm from going out of range.
    if (ciphertext.size() < 65 + 16) {
      return {CryptResult::Status::Failed,
              {},
              std::string("The operation couldn't be completed. (OSStatus error -50 - ECIES: "
                          "Decryption failed)")};
    }
    const Bytes point(ciphertext.begin(), ciphertext.begin() + 65);
    const Pkey ephemeral = from_point(point);
    if (!ephemeral) return {CryptResult::Status::Failed, {}, std::string("invalid ephemeral key")};
    // ECDH gives the same secret from this private key and the ephemeral public key as it gave the
    // sender. The point is also KDF input, so both sides must use identical bytes.
    const Bytes aes_key = kdf(derive(*static_cast<const SoftKey&>(key).pkey, *ephemeral), point);
    Bytes opened;
    try {
      // A wrong key or a changed ciphertext surfaces as an exception from gcm, which is turned
      // into a Failed result as for the other decryption errors.
      opened = gcm(false, aes_key, ciphertext.subspan(65));
    } catch (const std::runtime_error&) {
      return {
          CryptResult::Status::Failed, {}, std::string("ECIES: Decryption failed (tag mismatch)")};
    }
    return {CryptResult::Status::Ok, opened, std::nullopt};
  }

  // How many keys were created in the enclave and in the keychain.
  int enclave_keys_created() const {
    std::lock_guard lock(mutex_);
    return enclave_created_;
  }
  int keychain_keys_created() const {
    std::lock_guard lock(mutex_);
    return keychain_created_;
  }
  // Replaces the key under `tag` by a new one: what was encrypted to the old one no longer opens.
  void replace_key(std::string_view tag) {
    std::lock_guard lock(mutex_);
    // Assigns a list with a single new key, so older keys under the tag go as well. The creation
    // counters do not move, and tests can still count real creations.
    keys_[Bytes(tag.begin(), tag.end())] = {{generate(), true}};
  }

  // While one of these is set, the matching call returns it instead of doing its work;
  // lookup_throws makes find_private_key throw.
  std::optional<CreateResult> enclave_failure;
  std::optional<CreateResult> keychain_failure;
  std::optional<std::string> encrypt_error;
  bool lookup_throws = false;

  static CreateResult missing_entitlement() {
    return {CreateResult::Status::CreateFailed,
            std::string("The operation couldn't be completed. (OSStatus error -34018 - "
                        "MissingEntitlement)")};
  }

 private:
  struct Entry {
    Pkey pkey;
    bool in_enclave;
  };

  CreateResult add(std::span<const std::uint8_t> tag, bool in_enclave) const {
    std::lock_guard lock(mutex_);
    // Creating twice under one tag appends and keeps the earlier key, which nothing returns any
    // more.
    keys_[Bytes(tag.begin(), tag.end())].push_back({generate(), in_enclave});
    ++(in_enclave ? enclave_created_ : keychain_created_);
    return {CreateResult::Status::Ok, std::nullopt};
  }

  static Pkey generate() { return Pkey(EVP_EC_gen("P-256"), EVP_PKEY_free); }

  static Bytes public_point(EVP_PKEY& pkey) {
    // An uncompressed P-256 point is one format byte and two 32-byte coordinates, 65 bytes in all.
    Bytes out(65);
    std::size_t len = 0;
    EVP_PKEY_get_octet_string_param(&pkey, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, out.data(),
                                    out.size(), &len);
    out.resize(len);
    return out;
  }

  // Builds a public-only key from an encoded point. OpenSSL rejects bytes that are not a valid
  // point, and the result is then a null pointer, which ecies_decrypt tests for.
  static Pkey from_point(const Bytes& point) {
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    // Collects the pushed values into one array, so both pushes have to come first.
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* pkey = nullptr;
    if (EVP_PKEY_fromdata_init(ctx) != 1 ||
        EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) != 1) {
      pkey = nullptr;
    }
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    return Pkey(pkey, EVP_PKEY_free);
  }

  static Bytes derive(EVP_PKEY& own, EVP_PKEY& peer) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(&own, nullptr);
    // The ECDH secret is the x coordinate of the shared point, 32 bytes on P-256.
    Bytes secret(32);
    std::size_t len = secret.size();
    if (EVP_PKEY_derive_init(ctx) != 1 || EVP_PKEY_derive_set_peer(ctx, &peer) != 1 ||
        EVP_PKEY_derive(ctx, secret.data(), &len) != 1) {
      EVP_PKEY_CTX_free(ctx);
      throw std::runtime_error("ECDH failed");
    }
    EVP_PKEY_CTX_free(ctx);
    return secret;
  }

  // ANSI X9.63 KDF with SHA-256, one block: SHA-256(Z || 00000001 || shared info), 16 bytes.
  static Bytes kdf(const Bytes& secret, const Bytes& shared_info) {
    Bytes input = secret;
    input.insert(input.end(), {0, 0, 0, 1});
    input.insert(input.end(), shared_info.begin(), shared_info.end());
    const auto digest = crypto::sha256(input);
    // AES-128 needs 16 bytes and one SHA-256 block yields 32, so the counter stays at 1 and the
    // second half is dropped.
    return Bytes(digest.begin(), digest.begin() + 16);
  }

  // Seals to ciphertext followed by tag, or opens that same layout. Opening needs at least 16
  // bytes of input, which the caller ensures.
  static Bytes gcm(bool seal, const Bytes& key, std::span<const std::uint8_t> input) {
    const std::array<std::uint8_t, 16> iv{};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const std::size_t body = seal ? input.size() : input.size() - 16;
    Bytes out(body + (seal ? 16 : 0));
    int len = 0;
    // Initialises in two steps because the nonce length has to be set between choosing the cipher
    // and passing key and nonce: GCM defaults to 12 bytes and this variant uses 16.
    bool ok = (seal ? EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr)
                    : EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr)) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 16, nullptr) == 1 &&
              (seal ? EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), iv.data())
                    : EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.data(), iv.data())) == 1;
    if (ok && seal) {
      // The tag can be fetched only after the final call, and goes right behind the ciphertext.
      ok = EVP_EncryptUpdate(ctx, out.data(), &len, input.data(), static_cast<int>(body)) == 1 &&
           EVP_EncryptFinal_ex(ctx, out.data() + len, &len) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + body) == 1;
    } else if (ok) {
      Bytes tag(input.end() - 16, input.end());
      // The expected tag must be set before the final call, which is the one that verifies it.
      // Until that succeeds the decrypted bytes are unauthenticated, and on failure they are
      // discarded by the throw below.
      ok = EVP_DecryptUpdate(ctx, out.data(), &len, input.data(), static_cast<int>(body)) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
           EVP_DecryptFinal_ex(ctx, out.data() + len, &len) == 1;
    }
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) throw std::runtime_error("AES-GCM failed");
    return out;
  }

  mutable std::mutex mutex_;  // guards keys_ and the counters
  mutable std::map<Bytes, std::vector<Entry>> keys_;
  mutable int enclave_created_ = 0;
  mutable int keychain_created_ = 0;
};

}  // namespace fenra::keyring::test
