// The Secure Enclave keychain on macOS, over the Security framework. Built only for Apple
// targets; the portable rules live in secure_enclave.cpp.

#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>

#include <string>
#include <utility>

#include "fenra/keyring/error.hpp"
#include "fenra/keyring/secure_enclave.hpp"

namespace fenra::keyring {
namespace {

// The platform's private-key-usage access-control flag; no user presence is asked for.
constexpr SecAccessControlCreateFlags kPrivateKeyUsage =
    static_cast<SecAccessControlCreateFlags>(0x40000000);

// Owns one Core Foundation reference; releases it when destroyed.
template <typename T>
class CfOwned {
 public:
  CfOwned() = default;
  // Takes over a reference the caller already owns, as Create and Copy functions return. A
  // borrowed reference from a Get function would be released once too often.
  explicit CfOwned(T ref) noexcept : ref_(ref) {}
  ~CfOwned() {
    if (ref_ != nullptr) CFRelease(ref_);
  }
  CfOwned(CfOwned&& other) noexcept : ref_(std::exchange(other.ref_, nullptr)) {}
  CfOwned& operator=(CfOwned&& other) noexcept {
    // Without this test a self-move would release the reference and then store the dangling
    // pointer again.
    if (this != &other) {
      if (ref_ != nullptr) CFRelease(ref_);
      ref_ = std::exchange(other.ref_, nullptr);
    }
    return *this;
  }
  CfOwned(const CfOwned&) = delete;
  CfOwned& operator=(const CfOwned&) = delete;

  T get() const noexcept { return ref_; }
  // Writing over a held reference would lose it without a release.
  T* out() noexcept { return &ref_; }  // for Copy/Create out-parameters; must be empty
  T release() noexcept { return std::exchange(ref_, nullptr); }
  explicit operator bool() const noexcept { return ref_ != nullptr; }

 private:
  T ref_ = nullptr;
};

// CFDataCreate copies the bytes, so the span need not outlive the call.
CfOwned<CFDataRef> make_data(std::span<const std::uint8_t> bytes) {
  return CfOwned<CFDataRef>(
      CFDataCreate(kCFAllocatorDefault, bytes.data(), static_cast<CFIndex>(bytes.size())));
}

// `data` must not be null; callers test the owning wrapper first. The result is a copy that stays
// valid after the CFData is released.
Bytes bytes_of(CFDataRef data) {
  const UInt8* p = CFDataGetBytePtr(data);
  return Bytes(p, p + CFDataGetLength(data));
}

// Null text and text that cannot be converted both give an empty string. The capacity is the worst
// case for UTF-8 plus one byte for the terminating NUL, so the string is cut back afterwards to
// what was really written.
std::string utf8_of(CFStringRef text) {
  if (text == nullptr) return {};
  const CFIndex capacity =
      CFStringGetMaximumSizeForEncoding(CFStringGetLength(text), kCFStringEncodingUTF8) + 1;
  std::string out(static_cast<std::size_t>(capacity), '\0');
  if (!CFStringGetCString(text, out.data(), capacity, kCFStringEncodingUTF8)) return {};
  out.resize(std::char_traits<char>::length(out.c_str()));
  return out;
}

// `error` must not be null, so callers check that the platform filled in an error before asking
// for its text.
std::string describe(CFErrorRef error) {
  const CfOwned<CFStringRef> description(CFErrorCopyDescription(error));
  return utf8_of(description.get());
}

// `keys` and `values` are parallel arrays of at least `count` entries. The type callbacks make the
// dictionary retain its entries, so the caller's own references need not outlive it.
CfOwned<CFDictionaryRef> make_dictionary(const void* const* keys, const void* const* values,
                                         CFIndex count) {
  return CfOwned<CFDictionaryRef>(CFDictionaryCreate(kCFAllocatorDefault, keys, values, count,
                                                     &kCFTypeDictionaryKeyCallBacks,
                                                     &kCFTypeDictionaryValueCallBacks));
}

// Holds the private key reference behind the portable Key interface. The methods below downcast
// with static_cast, unchecked, so a Key passed to them must be one that find_private_key of this
// keychain returned.
class MacKey final : public EnclaveKeychain::Key {
 public:
  explicit MacKey(SecKeyRef key) noexcept : key_(key) {}
  SecKeyRef get() const noexcept { return key_.get(); }

 private:
  CfOwned<SecKeyRef> key_;
};

class MacEnclaveKeychain final : public EnclaveKeychain {
 public:
  // Looks up one private EC key by its application tag and asks for a reference to it, not its
  // data. Every status other than success gives nullptr, with no distinction between a key that is
  // absent and a lookup that failed.
  std::unique_ptr<Key> find_private_key(std::span<const std::uint8_t> tag) const override {
    const auto tag_data = make_data(tag);
    const void* keys[] = {kSecClass,     kSecAttrKeyType, kSecAttrKeyClass, kSecAttrApplicationTag,
                          kSecReturnRef, kSecMatchLimit};
    const void* values[] = {kSecClassKey,
                            kSecAttrKeyTypeECSECPrimeRandom,
                            kSecAttrKeyClassPrivate,
                            tag_data.get(),
                            kCFBooleanTrue,
                            kSecMatchLimitOne};
    const auto query = make_dictionary(keys, values, 6);
    CFTypeRef found = nullptr;
    const OSStatus status = SecItemCopyMatching(query.get(), &found);
    CfOwned<CFTypeRef> owned(found);
    if (status != errSecSuccess || !owned) return nullptr;
    auto key = std::make_unique<MacKey>(static_cast<SecKeyRef>(const_cast<void*>(found)));
    // Given up only after make_unique has returned: if its allocation throws, `owned` still
    // releases the reference, and afterwards only `key` does.
    owned.release();  // now owned by `key`
    return key;
  }

  // Derives the public half from the private reference, so no separate public item has to be
  // stored or searched for. For a 256-bit EC key the external form is the uncompressed point, 1 +
  // 32 + 32 = 65 bytes.
  PublicKeyResult copy_public_key(const Key& key) const override {
    const CfOwned<SecKeyRef> public_key(SecKeyCopyPublicKey(static_cast<const MacKey&>(key).get()));
    if (!public_key) return {PublicKeyResult::Status::NoPublicKey, {}};
    const CfOwned<CFDataRef> external(SecKeyCopyExternalRepresentation(public_key.get(), nullptr));
    if (!external) return {PublicKeyResult::Status::NoExternalRepresentation, {}};
    return {PublicKeyResult::Status::Ok, bytes_of(external.get())};
  }

  // Pass the message itself, not its digest: this algorithm applies SHA-256 on its own, and a
  // digest would be hashed a second time. The signature comes back DER-encoded, so its length
  // varies. A failure has no signature and carries the platform's text, or an empty string when it
  // gave no error.
  SignResult create_signature(const Key& key,
                              std::span<const std::uint8_t> message) const override {
    const auto data = make_data(message);
    CfOwned<CFErrorRef> error;
    const CfOwned<CFDataRef> signature(SecKeyCreateSignature(
        static_cast<const MacKey&>(key).get(), kSecKeyAlgorithmECDSASignatureMessageX962SHA256,
        data.get(), error.out()));
    if (!signature) return {std::nullopt, error ? describe(error.get()) : std::string()};
    return {bytes_of(signature.get()), {}};
  }

  // Works from the inside out: the access control goes into the private-key attributes, and those
  // go into the attributes of the key pair. The key is stored permanently under `tag`, so only a
  // status is returned and find_private_key fetches the key later by the same tag.
  CreateResult create_enclave_key(std::span<const std::uint8_t> tag) const override {
    CfOwned<CFErrorRef> access_error;
    // The accessibility class makes the key usable only while the device is unlocked and keeps it
    // from moving to another device.
    const CfOwned<SecAccessControlRef> access(SecAccessControlCreateWithFlags(
        kCFAllocatorDefault, kSecAttrAccessibleWhenUnlockedThisDeviceOnly, kPrivateKeyUsage,
        access_error.out()));
    if (!access) {
      // Reported as errSecParam, in the platform's words when it has them.
      const CfOwned<CFStringRef> message(SecCopyErrorMessageString(errSecParam, nullptr));
      CreateResult result{CreateResult::Status::AccessControlFailed, std::nullopt};
      if (message) result.error = utf8_of(message.get());
      return result;
    }

    const auto tag_data = make_data(tag);
    const void* private_keys[] = {kSecAttrIsPermanent, kSecAttrApplicationTag,
                                  kSecAttrAccessControl};
    const void* private_values[] = {kCFBooleanTrue, tag_data.get(), access.get()};
    const auto private_attributes = make_dictionary(private_keys, private_values, 3);

    const SInt32 bits = 256;
    // CFNumberCreate reads the value through the pointer as the stated type, so `bits` has to stay
    // an SInt32 to match kCFNumberSInt32Type.
    const CfOwned<CFNumberRef> size(
        CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &bits));
    const void* keys[] = {kSecAttrKeyType, kSecAttrKeySizeInBits, kSecAttrTokenID,
                          kSecPrivateKeyAttrs};
    // The token ID is what puts the key into the Secure Enclave; create_keychain_key leaves it out
    // and gets an ordinary keychain key.
    const void* values[] = {kSecAttrKeyTypeECSECPrimeRandom, size.get(),
                            kSecAttrTokenIDSecureEnclave, private_attributes.get()};
    const auto attributes = make_dictionary(keys, values, 4);

    CfOwned<CFErrorRef> error;
    const CfOwned<SecKeyRef> created(SecKeyCreateRandomKey(attributes.get(), error.out()));
    if (!created) {
      CreateResult result{CreateResult::Status::CreateFailed, std::nullopt};
      if (error) result.error = describe(error.get());
      return result;
    }
    return {CreateResult::Status::Ok, std::nullopt};
  }

  // Matches on the same class, type and tag as find_private_key. The OSStatus is handed back
  // unchanged, so a tag with no key shows up as errSecItemNotFound and the caller decides whether
  // that counts as a failure.
  int delete_private_key(std::span<const std::uint8_t> tag) const override {
    const auto tag_data = make_data(tag);
    const void* keys[] = {kSecClass, kSecAttrKeyType, kSecAttrKeyClass, kSecAttrApplicationTag};
    const void* values[] = {kSecClassKey, kSecAttrKeyTypeECSECPrimeRandom, kSecAttrKeyClassPrivate,
                            tag_data.get()};
    const auto query = make_dictionary(keys, values, 4);
    return static_cast<int>(SecItemDelete(query.get()));
  }

  void request_app_attest(std::span<const std::uint8_t> /*challenge*/) const override {
    throw KeyringError::not_supported("App Attest is only available on iOS/iPadOS");
  }

  // The counterpart of create_enclave_key without a token ID or an access control object, so
  // AccessControlFailed cannot occur here. The key is likewise permanent and found again by its
  // tag.
  CreateResult create_keychain_key(std::span<const std::uint8_t> tag) const override {
    const auto tag_data = make_data(tag);
    const void* private_keys[] = {kSecAttrIsPermanent, kSecAttrApplicationTag};
    const void* private_values[] = {kCFBooleanTrue, tag_data.get()};
    const auto private_attributes = make_dictionary(private_keys, private_values, 2);

    const SInt32 bits = 256;
    const CfOwned<CFNumberRef> size(
        CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &bits));
    const void* keys[] = {kSecAttrKeyType, kSecAttrKeySizeInBits, kSecPrivateKeyAttrs};
    const void* values[] = {kSecAttrKeyTypeECSECPrimeRandom, size.get(), private_attributes.get()};
    const auto attributes = make_dictionary(keys, values, 3);

    CfOwned<CFErrorRef> error;
    const CfOwned<SecKeyRef> created(SecKeyCreateRandomKey(attributes.get(), error.out()));
    if (!created) {
      CreateResult result{CreateResult::Status::CreateFailed, std::nullopt};
      if (error) result.error = describe(error.get());
      return result;
    }
    return {CreateResult::Status::Ok, std::nullopt};
  }

  // Encryption needs only the public half, taken from the private key reference. Each call uses a
  // fresh ephemeral key, so encrypting the same plaintext twice gives different results.
  CryptResult ecies_encrypt(const Key& key,
                            std::span<const std::uint8_t> plaintext) const override {
    const CfOwned<SecKeyRef> public_key(SecKeyCopyPublicKey(static_cast<const MacKey&>(key).get()));
    if (!public_key) return {CryptResult::Status::NoPublicKey, {}, std::nullopt};
    const auto data = make_data(plaintext);
    CfOwned<CFErrorRef> error;
    const CfOwned<CFDataRef> sealed(SecKeyCreateEncryptedData(
        public_key.get(), kSecKeyAlgorithmECIESEncryptionStandardX963SHA256AESGCM, data.get(),
        error.out()));
    // When the platform gives no error object the text is nullopt rather than an empty string,
    // unlike in create_signature.
    if (!sealed) {
      return {CryptResult::Status::Failed,
              {},
              error ? std::optional<std::string>(describe(error.get())) : std::nullopt};
    }
    return {CryptResult::Status::Ok, bytes_of(sealed.get()), std::nullopt};
  }

  // Uses the private key itself, and the algorithm must stay the same as in ecies_encrypt or
  // existing ciphertexts can no longer be opened. AES-GCM authenticates the data, so an altered or
  // truncated ciphertext gives Failed, not wrong plaintext.
  CryptResult ecies_decrypt(const Key& key,
                            std::span<const std::uint8_t> ciphertext) const override {
    const auto data = make_data(ciphertext);
    CfOwned<CFErrorRef> error;
    const CfOwned<CFDataRef> opened(SecKeyCreateDecryptedData(
        static_cast<const MacKey&>(key).get(),
        kSecKeyAlgorithmECIESEncryptionStandardX963SHA256AESGCM, data.get(), error.out()));
    if (!opened) {
      return {CryptResult::Status::Failed,
              {},
              error ? std::optional<std::string>(describe(error.get())) : std::nullopt};
    }
    return {CryptResult::Status::Ok, bytes_of(opened.get()), std::nullopt};
  }
};

}  // namespace

// The local static is initialised once, even when several threads make the first call together.
// The keychain object has no data members, so one instance can serve every caller.
std::shared_ptr<const EnclaveKeychain> platform_enclave_keychain() {
  static const auto keychain = std::make_shared<const MacEnclaveKeychain>();
  return keychain;
}

}  // namespace fenra::keyring
