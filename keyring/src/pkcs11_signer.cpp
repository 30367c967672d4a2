/*
 * Signs with a private key that stays on a PKCS#11 token, reached through a library loaded at run
 * time. create() loads and initialises the module, picks a slot, logs in, finds the key pair and
 * reads the public key once. The signer keeps the slot, the algorithm, the public key and the
 * key's identifier, but no object handle: each sign() opens a session of its own, logs in if a PIN
 * is configured and looks the private key up again. The shared Module has to outlive the sessions,
 * since their function table belongs to the loaded library.
 */
#include "fenra/keyring/pkcs11_signer.hpp"

#include <dlfcn.h>
#include <fmt/format.h>
#include <p11-kit/pkcs11.h>

#include <array>
#include <utility>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/foreign_call.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/crypto/secret.hpp"
#include "fenra/keyring/error.hpp"
#include "pkcs11_ec_point.hpp"

namespace fenra::keyring {

// Owns the loaded library. `functions` is only valid while the library is loaded, so sessions must
// be closed before the last shared_ptr goes. The null test covers a dlopen that failed after the
// struct was made.
struct Pkcs11Signer::Module {
  void* handle = nullptr;
  CK_FUNCTION_LIST* functions = nullptr;
  ~Module() {
    if (handle != nullptr) dlclose(handle);
  }
};

namespace {

// The PKCS#11 layer's text for a return value: the CKR_ name where it is a common one.
std::string rv_text(CK_RV rv) {
  // sign() searches this text for DATA_LEN_RANGE, so removing that entry would also lose its hint
  // about the input size.
  static constexpr std::pair<CK_RV, const char*> kNames[] = {
      {CKR_CANCEL, "CKR_CANCEL"},
      {CKR_HOST_MEMORY, "CKR_HOST_MEMORY"},
      {CKR_SLOT_ID_INVALID, "CKR_SLOT_ID_INVALID"},
      {CKR_GENERAL_ERROR, "CKR_GENERAL_ERROR"},
      {CKR_FUNCTION_FAILED, "CKR_FUNCTION_FAILED"},
      {CKR_ARGUMENTS_BAD, "CKR_ARGUMENTS_BAD"},
      {CKR_ATTRIBUTE_TYPE_INVALID, "CKR_ATTRIBUTE_TYPE_INVALID"},
      {CKR_ATTRIBUTE_VALUE_INVALID, "CKR_ATTRIBUTE_VALUE_INVALID"},
      {CKR_DATA_INVALID, "CKR_DATA_INVALID"},
      {CKR_DATA_LEN_RANGE, "CKR_DATA_LEN_RANGE"},
      {CKR_DEVICE_ERROR, "CKR_DEVICE_ERROR"},
      {CKR_DEVICE_REMOVED, "CKR_DEVICE_REMOVED"},
      {CKR_FUNCTION_NOT_SUPPORTED, "CKR_FUNCTION_NOT_SUPPORTED"},
      {CKR_KEY_HANDLE_INVALID, "CKR_KEY_HANDLE_INVALID"},
      {CKR_KEY_TYPE_INCONSISTENT, "CKR_KEY_TYPE_INCONSISTENT"},
      {CKR_KEY_FUNCTION_NOT_PERMITTED, "CKR_KEY_FUNCTION_NOT_PERMITTED"},
      {CKR_MECHANISM_INVALID, "CKR_MECHANISM_INVALID"},
      {CKR_MECHANISM_PARAM_INVALID, "CKR_MECHANISM_PARAM_INVALID"},
      {CKR_OBJECT_HANDLE_INVALID, "CKR_OBJECT_HANDLE_INVALID"},
      {CKR_OPERATION_ACTIVE, "CKR_OPERATION_ACTIVE"},
      {CKR_PIN_INCORRECT, "CKR_PIN_INCORRECT"},
      {CKR_PIN_LEN_RANGE, "CKR_PIN_LEN_RANGE"},
      {CKR_PIN_LOCKED, "CKR_PIN_LOCKED"},
      {CKR_SESSION_HANDLE_INVALID, "CKR_SESSION_HANDLE_INVALID"},
      {CKR_TOKEN_NOT_PRESENT, "CKR_TOKEN_NOT_PRESENT"},
      {CKR_TOKEN_NOT_RECOGNIZED, "CKR_TOKEN_NOT_RECOGNIZED"},
      {CKR_USER_ALREADY_LOGGED_IN, "CKR_USER_ALREADY_LOGGED_IN"},
      {CKR_USER_NOT_LOGGED_IN, "CKR_USER_NOT_LOGGED_IN"},
      {CKR_USER_PIN_NOT_INITIALIZED, "CKR_USER_PIN_NOT_INITIALIZED"},
      {CKR_USER_TYPE_INVALID, "CKR_USER_TYPE_INVALID"},
      {CKR_BUFFER_TOO_SMALL, "CKR_BUFFER_TOO_SMALL"},
      {CKR_CRYPTOKI_NOT_INITIALIZED, "CKR_CRYPTOKI_NOT_INITIALIZED"},
      {CKR_CRYPTOKI_ALREADY_INITIALIZED, "CKR_CRYPTOKI_ALREADY_INITIALIZED"},
  };
  for (const auto& [code, name] : kNames) {
    if (code == rv) return name;
  }
  // Codes without an entry, such as vendor ones, appear in hex: 0x80000001 gives `CKR 0x80000001`.
  return fmt::format("CKR 0x{:08x}", static_cast<unsigned long>(rv));
}

KeyringError hardware(std::string_view what, CK_RV rv) {
  return KeyringError::hardware_error(fmt::format("{}: {}", what, rv_text(rv)));
}

std::shared_ptr<Pkcs11Signer::Module> load_module(const std::filesystem::path& path) {
  auto module = std::make_shared<Pkcs11Signer::Module>();
  // The handle is stored in the shared object at once, so the later throws unload the library
  // through ~Module. A path without a slash makes dlopen search the system library directories.
  // RTLD_LOCAL keeps the module's symbols out of reach of libraries loaded later.
  module->handle = dlopen(path.c_str(), RTLD_LOCAL | RTLD_LAZY);
  if (module->handle == nullptr) {
    const char* error = dlerror();
    throw KeyringError::hardware_error(
        fmt::format("load PKCS#11 module: {}", error != nullptr ? error : "dlopen failed"));
  }
  // The one function looked up by name; the others are called through the table it fills in.
  // PKCS#11 allows this call before C_Initialize.
  auto* get_list =
      reinterpret_cast<CK_C_GetFunctionList>(dlsym(module->handle, "C_GetFunctionList"));
  if (get_list == nullptr) {
    throw KeyringError::hardware_error(
        fmt::format("load PKCS#11 module: {}: no C_GetFunctionList", path.string()));
  }
  const CK_RV rv = get_list(&module->functions);
  // Success with a null table is refused too. That error reads `CKR 0x00000000`, because CKR_OK
  // has no entry among the names.
  if (rv != CKR_OK || module->functions == nullptr) throw hardware("load PKCS#11 module", rv);
  return module;
}

// One session, closed when the object goes (also on every failure path).
class Session {
 public:
  Session(CK_FUNCTION_LIST* f, CK_SLOT_ID slot) : f_(f) {
    // When this fails the constructor throws, the destructor does not run, and no unopened handle
    // is closed. Without CKF_RW_SESSION the session is read-only, which is enough to find keys and
    // sign.
    const CK_RV rv = f_->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &handle_);
    if (rv != CKR_OK) throw hardware("open session", rv);
  }
  // Closing an application's last session with a token also ends its login, so a later Session has
  // to log in again.
  ~Session() { f_->C_CloseSession(handle_); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  CK_SESSION_HANDLE handle() const { return handle_; }

  // No result code but CKR_OK is success: an already-logged-in user fails too.
  void login(const std::optional<std::string>& pin) const {
    // Without a PIN the session stays logged out. A token that hides private objects until login
    // then simply finds no match, which callers report as key_not_found.
    if (!pin) return;
    // C_Login wants a non-const pointer, hence the copy. It is wiped before the result is checked,
    // so the throw cannot skip the wipe.
    std::vector<std::uint8_t> copy(pin->begin(), pin->end());
    const CK_RV rv = f_->C_Login(handle_, CKU_USER, copy.data(), copy.size());
    crypto::secure_wipe(copy.data(), copy.size());
    if (rv != CKR_OK) throw hardware("C_Login", rv);
  }

  // The first object the template matches, or none.
  std::optional<CK_OBJECT_HANDLE> find(std::vector<CK_ATTRIBUTE>& tmpl) const {
    CK_RV rv = f_->C_FindObjectsInit(handle_, tmpl.data(), tmpl.size());
    if (rv != CKR_OK) throw hardware("find_objects", rv);
    CK_OBJECT_HANDLE object = 0;
    CK_ULONG count = 0;
    // Asks for a single handle; when several objects match, the token's order decides which one is
    // used.
    rv = f_->C_FindObjects(handle_, &object, 1, &count);
    // The search is ended even when C_FindObjects failed. While it stayed active, another
    // C_FindObjectsInit on this session would return CKR_OPERATION_ACTIVE. The earlier error is
    // reported first.
    const CK_RV final_rv = f_->C_FindObjectsFinal(handle_);
    if (rv != CKR_OK) throw hardware("find_objects", rv);
    if (final_rv != CKR_OK) throw hardware("find_objects", final_rv);
    if (count == 0) return std::nullopt;
    return object;
  }

  // The attribute's value; none when the token does not return it. Throws on a failed call.
  std::optional<Bytes> attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                                 std::string_view name) const {
    // With a null pValue the first call returns only the length; the second fills a buffer of that
    // size.
    CK_ATTRIBUTE query{type, nullptr, 0};
    CK_RV rv = f_->C_GetAttributeValue(handle_, object, &query, 1);
    // Tested before the general failure: for a value it withholds, such as a sensitive attribute,
    // a token returns an error code and sets the length to this marker. That counts as absent, and
    // the marker must never become a buffer size.
    if (rv == CKR_ATTRIBUTE_TYPE_INVALID || query.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
      return std::nullopt;
    }
    if (rv != CKR_OK) throw hardware(fmt::format("get_attributes({})", name), rv);
    Bytes value(query.ulValueLen);
    query.pValue = value.data();
    rv = f_->C_GetAttributeValue(handle_, object, &query, 1);
    if (rv != CKR_OK) throw hardware(fmt::format("get_attributes({})", name), rv);
    // The second call may write fewer bytes than the first announced, so the final length counts.
    value.resize(query.ulValueLen);
    return value;
  }

 private:
  CK_FUNCTION_LIST* f_;
  CK_SESSION_HANDLE handle_ = 0;
};

CK_OBJECT_HANDLE find_by_config(const Session& session, const Pkcs11SignerConfig& config,
                                CK_OBJECT_CLASS cls) {
  // CK_ATTRIBUTE stores raw pointers, so `cls`, `label` and `id` must stay alive and unchanged
  // until find() returns; this is why the copies sit outside the ifs. Only configured fields join
  // the template: with both set an object must match both, with neither the class alone decides.
  std::vector<CK_ATTRIBUTE> tmpl{{CKA_CLASS, &cls, sizeof cls}};
  std::string label = config.object_label.value_or("");
  Bytes id = config.object_id.value_or(Bytes{});
  if (config.object_label) tmpl.push_back({CKA_LABEL, label.data(), label.size()});
  if (config.object_id) tmpl.push_back({CKA_ID, id.data(), id.size()});
  if (auto object = session.find(tmpl)) return *object;
  throw KeyringError::key_not_found(config.object_label.value_or("<by id>"));
}

CK_OBJECT_HANDLE find_by_id(const Session& session, CK_OBJECT_CLASS cls, const Bytes& id) {
  // The template needs a non-const pointer, so the identifier is copied, and the copy has to last
  // until find() returns.
  Bytes value = id;
  std::vector<CK_ATTRIBUTE> tmpl{{CKA_CLASS, &cls, sizeof cls},
                                 {CKA_ID, value.data(), value.size()}};
  if (auto object = session.find(tmpl)) return *object;
  throw KeyringError::key_not_found(
      fmt::format("class=ObjectClass {{ val: {} }} id={}", cls, base::hex_encode(id)));
}

// Reads the attribute in the host's byte order. min() keeps the copy within both buffers: surplus
// bytes are ignored and missing ones stay zero. On a little-endian host with an 8-byte CK_ULONG,
// 03 followed by seven zero bytes gives 3, which is CKK_EC.
CK_ULONG ulong_of(const Bytes& value) {
  CK_ULONG out = 0;
  std::memcpy(&out, value.data(), std::min(value.size(), sizeof out));
  return out;
}

}  // namespace

namespace detail {

// A P-256 value of 67 bytes starts 04 41 04: the tag, the length 0x41 = 65, then the point with
// its own 0x04. The result is the 65 bytes from offset 2. A bare 65-byte point also starts with
// 0x04 but cannot pass, because a stated length of 65 needs at least 67 bytes.
Bytes unwrap_ec_point(const Bytes& value, std::size_t expected) {
  if (value.size() < 2 || value[0] != 0x04) {
    throw KeyringError::hardware_error("CKA_EC_POINT is not a DER OCTET STRING");
  }
  std::size_t length = 0;
  std::size_t offset = 0;
  // Below 0x80 the byte is the length itself; 0x81 means that one length byte follows, so 04 81 41
  // puts the content at offset 3. Other forms, 0x80 and 0x82 included, are refused.
  if (value[1] < 0x80) {
    length = value[1];
    offset = 2;
  } else if (value[1] == 0x81 && value.size() >= 3) {
    length = value[2];
    offset = 3;
  } else {
    throw KeyringError::hardware_error("CKA_EC_POINT has an unsupported DER length form");
  }
  // Must come before the copy at the end, whose iterators would otherwise run past the value.
  if (value.size() < offset + length) {
    throw KeyringError::hardware_error("CKA_EC_POINT length exceeds the attribute value");
  }
  if (length != expected) {
    throw KeyringError::hardware_error(
        fmt::format("Ec_POINT decoded to {} bytes, expected {}", length, expected));
  }
  return Bytes(value.begin() + static_cast<std::ptrdiff_t>(offset),
               value.begin() + static_cast<std::ptrdiff_t>(offset + length));
}

}  // namespace detail

Pkcs11Signer::Pkcs11Signer(std::string alias, Pkcs11SignerConfig config,
                           std::shared_ptr<Module> module, unsigned long slot,
                           ClassicalAlgorithm algorithm, Bytes public_key,
                           std::optional<Bytes> private_key_id)
    : config_(std::move(config)),
      alias_(std::move(alias)),
      module_(std::move(module)),
      slot_(slot),
      algorithm_(algorithm),
      public_key_(std::move(public_key)),
      private_key_id_(std::move(private_key_id)) {}

Pkcs11Signer::~Pkcs11Signer() {
  // Overwrites the PIN in place before the string member releases its buffer.
  if (config_.user_pin) crypto::secure_wipe(config_.user_pin->data(), config_.user_pin->size());
}

std::shared_ptr<HardwareSigner> Pkcs11Signer::create(std::string alias, Pkcs11SignerConfig config) {
  auto module = load_module(config.module_path);
  CK_FUNCTION_LIST* f = module->functions;

  CK_C_INITIALIZE_ARGS init{};
  // With no mutex callbacks given, this flag tells the module that several threads may call it and
  // that it should use the operating system's locks.
  init.flags = CKF_OS_LOCKING_OK;
  CK_RV rv = f->C_Initialize(&init);
  if (rv != CKR_OK) throw hardware("C_Initialize", rv);

  CK_ULONG count = 0;
  // Asks for the count first, then for the list. CK_TRUE lists only slots with a token, so
  // slot_index counts those and is not a slot ID: with IDs 0, 5 and 9 and slot 5 empty, index 1
  // selects 9.
  rv = f->C_GetSlotList(CK_TRUE, nullptr, &count);
  std::vector<CK_SLOT_ID> slots(count);
  if (rv == CKR_OK && count > 0) rv = f->C_GetSlotList(CK_TRUE, slots.data(), &count);
  if (rv != CKR_OK) throw hardware("get_slots_with_token", rv);
  // The second call may report fewer slots than the first. Without the trim, leftover zero entries
  // would pass the index check as slot 0.
  slots.resize(count);
  if (config.slot_index >= slots.size()) {
    throw KeyringError::hardware_error(fmt::format("no token in slot index {}", config.slot_index));
  }
  const CK_SLOT_ID slot = slots[config.slot_index];

  // Declared after `module`, so on a throw the session is closed before the library can be
  // unloaded.
  Session session(f, slot);
  session.login(config.user_pin);
  const CK_OBJECT_HANDLE private_key = find_by_config(session, config, CKO_PRIVATE_KEY);

  std::optional<Bytes> private_id;
  try {
    private_id = session.attribute(private_key, CKA_ID, "Id");
    // An empty identifier cannot tell one key from another, so it is treated as absent.
    if (private_id && private_id->empty()) private_id.reset();
  } catch (const KeyringError&) {
    private_id.reset();  // no identifier to go by: the configuration finds the public key
  }
  // Going by the private key's own identifier ties the two halves together even when their labels
  // differ. If no public key carries that identifier, this throws and does not fall back to the
  // configuration.
  const CK_OBJECT_HANDLE public_key = private_id ? find_by_id(session, CKO_PUBLIC_KEY, *private_id)
                                                 : find_by_config(session, config, CKO_PUBLIC_KEY);

  const auto key_type = session.attribute(public_key, CKA_KEY_TYPE, "KeyType");
  if (!key_type) throw KeyringError::hardware_error("token did not return CKA_KEY_TYPE");
  ClassicalAlgorithm algorithm;
  std::size_t point_size;
  // Selects the algorithm and the point length that unwrap_ec_point will insist on: 65 bytes for
  // P-256 (0x04, X, Y) and 32 for Ed25519. A P-384 key also has type CKK_EC, but its 97-byte point
  // fails that length check.
  switch (const CK_ULONG type = ulong_of(*key_type)) {
    case CKK_EC:
      algorithm = ClassicalAlgorithm::EcdsaP256;
      point_size = 65;
      break;
    case CKK_EC_EDWARDS:
      algorithm = ClassicalAlgorithm::Ed25519;
      point_size = 32;
      break;
    default:
      throw KeyringError::not_supported(fmt::format(
          "PKCS#11 key type KeyType {{ val: {} }} (federation user identity is Ed25519 or P-256)",
          type));
  }
  const auto point = session.attribute(public_key, CKA_EC_POINT, "EcPoint");
  if (!point) throw KeyringError::hardware_error("token did not return CKA_EC_POINT");
  Bytes public_bytes = detail::unwrap_ec_point(*point, point_size);

  // `module` is empty after this move, yet `session` still has to close through its function
  // table. The signer being returned holds the reference that keeps the library loaded until then.
  return std::shared_ptr<HardwareSigner>(
      new Pkcs11Signer(std::move(alias), std::move(config), std::move(module), slot, algorithm,
                       std::move(public_bytes), std::move(private_id)));
}

Bytes Pkcs11Signer::sign(std::span<const std::uint8_t> message) const {
  CK_FUNCTION_LIST* f = module_->functions;
  Session session(f, slot_);
  session.login(config_.user_pin);
  // Uses the identifier that create() read from the private key, or repeats the configured search
  // when the token gave none.
  const CK_OBJECT_HANDLE key = private_key_id_
                                   ? find_by_id(session, CKO_PRIVATE_KEY, *private_key_id_)
                                   : find_by_config(session, config_, CKO_PRIVATE_KEY);

  // The signature is at most 64 bytes for both algorithms; the module reports the exact length.
  auto run = [&](CK_MECHANISM_TYPE type, std::span<const std::uint8_t> input,
                 std::string_view what) -> Bytes {
    CK_MECHANISM mechanism{type, nullptr, 0};
    // C_Sign takes a non-const input pointer, so the message or digest is copied.
    Bytes data(input.begin(), input.end());
    // The module leaks working state of its own in these (SoftHSM: the curve of every Ed25519
    // key it signs with).
    CK_RV rv =
        base::foreign_call([&] { return f->C_SignInit(session.handle(), &mechanism, key); });
    Bytes signature(64);
    CK_ULONG length = signature.size();
    // C_Sign runs only after a successful C_SignInit. `length` goes in as the buffer size, 64, and
    // comes back as the number of bytes written; a longer signature would fail with
    // CKR_BUFFER_TOO_SMALL.
    if (rv == CKR_OK) {
      rv = base::foreign_call([&] {
        return f->C_Sign(session.handle(), data.data(), data.size(), signature.data(), &length);
      });
    }
    if (rv != CKR_OK) {
      const std::string text = rv_text(rv);
      if (type == CKM_EDDSA && text.find("DATA_LEN_RANGE") != std::string::npos) {
        throw KeyringError::hardware_error(fmt::format(
            "C_Sign (EdDSA): preimage is {} bytes — exceeds the token's single-shot EdDSA input "
            "limit; keep the signed preimage small (e.g. sign a hash-commitment, not inline "
            "certs)",
            input.size()));
      }
      throw KeyringError::hardware_error(fmt::format("{}: {}", what, text));
    }
    signature.resize(length);
    return signature;
  };

  switch (algorithm_) {
    case ClassicalAlgorithm::EcdsaP256: {
      // CKM_ECDSA signs a finished digest, so SHA-256 is computed here. EdDSA hashes internally
      // and gets the whole message, which is why only that branch can exceed a token's limit on
      // long input.
      const auto digest = crypto::sha256(message);
      return run(CKM_ECDSA, digest, "C_Sign (ECDSA)");
    }
    case ClassicalAlgorithm::Ed25519:
      return run(CKM_EDDSA, message, "C_Sign (EdDSA)");
    default:
      break;
  }
  throw KeyringError::not_supported("PKCS#11 P-384 signing (federation key is Ed25519/P-256)");
}

PlatformAttestation Pkcs11Signer::attestation() const {
  return SoftwareAttestation{"pkcs11-external-token", "external-secure-element",
                             "PKCS#11 attestation cert (PIV slot f9) not yet read"};
}

// Sessions in this class are read-only and could not create or destroy token objects, so this
// method and delete_key refuse without contacting the token.
void Pkcs11Signer::generate_key(const KeyGenOptions& /*options*/) const {
  throw KeyringError::not_supported(
      "PKCS#11 in-band keygen — provision the key on the token (ykman)");
}

void Pkcs11Signer::delete_key(std::string_view /*alias*/) const {
  throw KeyringError::not_supported("PKCS#11 key deletion — manage token objects with ykman");
}

StorageDescriptor Pkcs11Signer::storage_descriptor() const {
  return {StorageDescriptor::Hardware{HardwareType::ExternalSecureElement, std::nullopt}};
}

}  // namespace fenra::keyring
