/*
 * Opens an Ed25519 key held in a PIV slot of a PKCS#11 token and signs with it. Two routes lead to
 * the token: the pkcs11-tool program reads the public key and generates a pair, while signatures
 * go through the module loaded into this process. open_piv_signer reads the key first, generates
 * one if allowed, and builds a signer around the public key it found. That key is fixed from then
 * on, and each signature is verified against it before it is returned. Both routes find the key by
 * the label from piv_key_label.
 */
#include "routes/self/identity/token_signer.hpp"

#include <dlfcn.h>
#include <p11-kit-1/p11-kit/pkcs11.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <vector>

#include "routes/accord/yubikey_tools.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/foreign_call.hpp"
#include "fenra/crypto/ed25519.hpp"
#include "fenra/crypto/secret.hpp"
#include "fenra/keyring/error.hpp"

namespace fenra::server::routes::self::identity {

namespace fs = std::filesystem;

namespace {

// The variable is set for the child process only; the PIN itself comes from the settings.
constexpr std::string_view kPinVariable = "FENRA_PIV_PIN";
// The DER prefix of an Ed25519 SubjectPublicKeyInfo (RFC 8410); the 32 key bytes follow.
constexpr std::uint8_t kEd25519SpkiPrefix[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                               0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};

// A private scratch folder for one tool run's input and output files, removed on scope exit.
class Scratch {
 public:
  Scratch() {
    // Shared by all instances, so simultaneous tool runs get separate folders: process 812 uses
    // fenra-piv-812-0, then fenra-piv-812-1.
    static std::atomic<unsigned> counter{0};
    path_ = fs::temp_directory_path() / ("fenra-piv-" + std::to_string(::getpid()) + "-" +
                                         std::to_string(counter.fetch_add(1)));
    std::error_code ec;
    fs::create_directory(path_, ec);
    if (ec) throw keyring::KeyringError::hardware_error("scratch folder: " + ec.message());
    fs::permissions(path_, fs::perms::owner_all, ec);
  }
  ~Scratch() {
    // The overload with an error code does not report failures by throwing, which matters in a
    // destructor that may run during another exception.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  fs::path operator/(std::string_view name) const { return path_ / name; }

 private:
  fs::path path_;
};

// A file that cannot be opened gives an empty string, which ed25519_key_of then turns down by its
// length.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The 32 key bytes of a DER or PEM Ed25519 SubjectPublicKeyInfo; none for anything else.
std::optional<keyring::Bytes> ed25519_key_of(std::string text) {
  constexpr std::string_view kBegin = "-----BEGIN PUBLIC KEY-----";
  constexpr std::string_view kEnd = "-----END PUBLIC KEY-----";
  std::vector<std::uint8_t> der;
  // The PEM header decides the format; text without it is taken as raw DER bytes.
  if (const auto begin = text.find(kBegin); begin != std::string::npos) {
    const auto end = text.find(kEnd, begin);
    if (end == std::string::npos) return std::nullopt;
    std::string body;
    for (std::size_t i = begin + kBegin.size(); i < end; ++i) {
      // Only line breaks are dropped. Anything else that is not base64 is left for the decoder to
      // judge.
      if (text[i] != '\n' && text[i] != '\r') body.push_back(text[i]);
    }
    try {
      der = base::base64_decode(body);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  } else {
    der.assign(text.begin(), text.end());
  }
  // The length is tested first, so the comparison has its 12 prefix bytes to read. Exactly 12 + 32
  // = 44 bytes are accepted, which also rules out trailing data.
  if (der.size() != sizeof kEd25519SpkiPrefix + 32 ||
      !std::equal(std::begin(kEd25519SpkiPrefix), std::end(kEd25519SpkiPrefix), der.begin())) {
    return std::nullopt;
  }
  return keyring::Bytes(der.end() - 32, der.end());
}

// The token's module loaded into the process for signing: the tool signs long messages in
// parts, which an Ed25519 token mechanism does not take, so the signature is one C_Sign here.
// Loaded once per signer; calls are serialized by the signer's lock.
class TokenModule {
 public:
  explicit TokenModule(const std::string& path) {
    // RTLD_NOW resolves the module's symbols at once, so a missing dependency fails here and not
    // in the middle of a signature. RTLD_LOCAL keeps those symbols from being used by libraries
    // loaded later.
    handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      const char* why = ::dlerror();
      throw keyring::KeyringError::hardware_not_available("load PKCS#11 module " + path + ": " +
                                                          (why ? why : "unknown error"));
    }
    // The one symbol looked up by name; the other calls go through the function table it returns.
    auto get = reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR)>(
        ::dlsym(handle_, "C_GetFunctionList"));
    if (get == nullptr || get(&functions_) != CKR_OK || functions_ == nullptr) {
      ::dlclose(handle_);
      throw keyring::KeyringError::hardware_not_available("PKCS#11 module " + path +
                                                          " has no function list");
    }
    CK_C_INITIALIZE_ARGS args{};
    // Lets the module use the system's locks. Each signer's mutex covers only that signer, so two
    // signers over one module can call into it at once.
    args.flags = CKF_OS_LOCKING_OK;
    const CK_RV rv = functions_->C_Initialize(&args);
    // "Already initialized" counts as success, as another signer in this process may have come
    // first.
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
      ::dlclose(handle_);
      throw keyring::KeyringError::hardware_not_available("C_Initialize: rv " + hex(rv));
    }
  }
  // The module stays loaded and initialised for the rest of the process: another signer over the
  // same module shares its one initialisation, which finalising here would end under it.
  ~TokenModule() = default;
  TokenModule(const TokenModule&) = delete;
  TokenModule& operator=(const TokenModule&) = delete;

  // Uses a fresh session per signature: pick the slot, log in, find the key by label, sign.
  // Failures are thrown as KeyringError, and the session is closed on every way out.
  keyring::Bytes sign(const std::string& label, const std::optional<std::string>& pin,
                      std::span<const std::uint8_t> message) const {
    CK_FUNCTION_LIST_PTR f = functions_;
    CK_ULONG count = 0;
    // With a null list the call only reports how many slots there are; the second call fills the
    // list. CK_TRUE limits both to slots with a token present.
    check(f->C_GetSlotList(CK_TRUE, nullptr, &count), "C_GetSlotList");
    if (count == 0) throw keyring::KeyringError::hardware_not_available("no token present");
    std::vector<CK_SLOT_ID> slots(count);
    check(f->C_GetSlotList(CK_TRUE, slots.data(), &count), "C_GetSlotList");
    CK_SESSION_HANDLE session = 0;
    // The first slot with a token is used. A serial session without the read-write flag is enough
    // for signing.
    check(f->C_OpenSession(slots[0], CKF_SERIAL_SESSION, nullptr, nullptr, &session),
          "C_OpenSession");
    // Declared only after the open succeeded, so there is a session to close when any later step
    // throws.
    struct Close {
      CK_FUNCTION_LIST_PTR f;
      CK_SESSION_HANDLE s;
      ~Close() { f->C_CloseSession(s); }
    } close{f, session};
    // Without a PIN the login is left out and the token decides whether the key may be used.
    if (pin) {
      // C_Login takes a non-const pointer, hence the copy. It is wiped before the result is looked
      // at, so a refused PIN is wiped as well.
      std::string text = *pin;
      const CK_RV rv = f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(text.data()),
                                  text.size());
      crypto::secure_wipe(reinterpret_cast<std::uint8_t*>(text.data()), text.size());
      // Login state belongs to the whole application, not to one session, so another signer's open
      // session can have logged in already.
      if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) check(rv, "C_Login");
    }
    CK_OBJECT_CLASS klass = CKO_PRIVATE_KEY;
    std::string label_text = label;
    // The entries point at the two locals above, which have to stay alive during
    // C_FindObjectsInit. The class is part of the search because a public key may carry the same
    // label.
    CK_ATTRIBUTE find[] = {{CKA_CLASS, &klass, sizeof klass},
                           {CKA_LABEL, label_text.data(), label_text.size()}};
    check(f->C_FindObjectsInit(session, find, 2), "C_FindObjectsInit");
    CK_OBJECT_HANDLE key = 0;
    CK_ULONG found = 0;
    // At most one handle is asked for, so with several matches the first one is used. The result
    // is kept aside so that the search is ended before check can throw.
    const CK_RV rv = f->C_FindObjects(session, &key, 1, &found);
    f->C_FindObjectsFinal(session);
    check(rv, "C_FindObjects");
    if (found == 0) throw keyring::KeyringError::key_not_found(label);
    // With no parameter the mechanism is plain Ed25519 over the message itself, not over a hash of
    // it.
    CK_MECHANISM mechanism{CKM_EDDSA, nullptr, 0};
    // The module leaks working state of its own in these (SoftHSM: the curve of every Ed25519
    // key it signs with).
    check(base::foreign_call([&] { return f->C_SignInit(session, &mechanism, key); }),
          "C_SignInit");
    std::vector<CK_BYTE> input(message.begin(), message.end());
    keyring::Bytes signature(64);
    // Goes in as the buffer's capacity and comes back as the length written; the resize below
    // passes a short answer on to the caller's 64-byte check.
    CK_ULONG length = signature.size();
    check(base::foreign_call([&] {
            return f->C_Sign(session, input.data(), input.size(), signature.data(), &length);
          }),
          "C_Sign");
    signature.resize(length);
    return signature;
  }

 private:
  // Return codes are printed in hexadecimal as in the PKCS#11 headers: CKR_PIN_INCORRECT shows as
  // 0xa0.
  static std::string hex(CK_RV rv) {
    std::ostringstream out;
    out << "0x" << std::hex << rv;
    return out.str();
  }
  // Every failed call becomes signing_failed, a refused PIN included; the call's name in the text
  // tells them apart.
  static void check(CK_RV rv, std::string_view call) {
    if (rv != CKR_OK) {
      throw keyring::KeyringError::signing_failed(std::string(call) + ": rv " + hex(rv));
    }
  }

  void* handle_ = nullptr;
  CK_FUNCTION_LIST_PTR functions_ = nullptr;
};

// Represents one key known to exist on the token when the signer was opened. The alias is only its
// name towards the keyring; the label derived from the settings selects the key.
class PivTokenSigner final : public keyring::HardwareSigner {
 public:
  PivTokenSigner(PivSettings settings, std::string alias, keyring::Bytes public_key)
      : settings_(std::move(settings)),
        label_(piv_key_label(settings_)),
        alias_(std::move(alias)),
        public_key_(std::move(public_key)) {}

  keyring::ClassicalAlgorithm algorithm() const override {
    return keyring::ClassicalAlgorithm::Ed25519;
  }
  keyring::HardwareType hardware_type() const override {
    return keyring::HardwareType::ExternalSecureElement;
  }
  // The copy read at opening, so asking for it needs neither the token nor a lock.
  keyring::Bytes public_key() const override { return public_key_; }

  keyring::Bytes sign(std::span<const std::uint8_t> message) const override {
    keyring::Bytes signature;
    {
      // Covers both the first load and the signing, so threads sharing this signer neither load
      // the module twice nor overlap on the token. The verification below runs outside the lock.
      std::lock_guard lock(sign_lock_);
      // If loading throws, module_ stays null and the next signature tries again.
      if (!module_) module_ = std::make_unique<TokenModule>(settings_.module_path);
      signature = module_->sign(label_, settings_.pin, message);
    }
    if (signature.size() != 64) {
      throw keyring::KeyringError::signing_failed(
          "the token answered a " + std::to_string(signature.size()) + "-byte signature, not 64");
    }
    keyring::Bytes out = std::move(signature);
    // A token that signs with another key than the one it listed is not this identity's.
    if (!crypto::ed25519_verify(public_key_, message, out)) {
      throw keyring::KeyringError::signing_failed("the token's signature does not verify");
    }
    return out;
  }

  keyring::PlatformAttestation attestation() const override {
    return keyring::SoftwareAttestation{"pkcs11-piv", "token",
                                        "The Ed25519 key is held by a PKCS#11 token in PIV slot " +
                                            settings_.piv_slot +
                                            "; no attestation of the token is carried."};
  }
  // A signer is only built after its key was read, so there is nothing left to generate. New keys
  // come from open_piv_signer.
  void generate_key(const keyring::KeyGenOptions&) const override {
    throw keyring::KeyringError::key_already_exists(alias_);
  }
  bool has_key(std::string_view alias) const override { return alias == alias_; }
  void delete_key(std::string_view) const override {
    throw keyring::KeyringError::hardware_error(
        "the token's key is removed with the token's tools");
  }
  std::string_view key_id() const noexcept override { return alias_; }
  keyring::StorageDescriptor storage_descriptor() const override {
    return {keyring::StorageDescriptor::Hardware{keyring::HardwareType::ExternalSecureElement,
                                                 std::nullopt}};
  }

  // Static because the public key must be read before a signer can exist.
  static routes::accord::Child run_tool(const PivSettings& settings, std::vector<std::string> args) {
    std::vector<std::string> full{"--module", settings.module_path};
    std::vector<std::string> env;
    if (settings.pin) {
      // The argument names only the environment variable, since command lines can be seen by other
      // users of the machine. These options precede the caller's own arguments.
      full.insert(full.end(), {"--login", "--pin", "env:" + std::string(kPinVariable)});
      env.push_back(std::string(kPinVariable) + "=" + *settings.pin);
    }
    full.insert(full.end(), args.begin(), args.end());
    return routes::accord::run_child("pkcs11-tool", full, env);
  }

  static std::string failure_text(const routes::accord::Child& child) {
    // A child that did not start has no exit code or error output, so start_error is the only
    // reason to give.
    if (!child.started)
      return "could not run `pkcs11-tool` (is opensc installed?): " + child.start_error;
    std::string err = child.err;
    while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) err.pop_back();
    // A child that ended without an exit code shows as "exit None".
    return "exit " + (child.exit_code ? std::to_string(*child.exit_code) : std::string("None")) +
           ": " + err;
  }

 private:
  routes::accord::Child run(std::vector<std::string> args) const { return run_tool(settings_, args); }

  // Members are initialised in this order, and label_ is computed from settings_, so settings_ has
  // to stay above it.
  PivSettings settings_;
  std::string label_;
  std::string alias_;
  keyring::Bytes public_key_;
  mutable std::mutex sign_lock_;
  mutable std::unique_ptr<TokenModule> module_;  // loaded on the first signature
};

// Has three outcomes: the key, none with the reason in why, or an exception when the tool could
// not be started. The last is kept apart so that a missing program does not lead to an attempt to
// generate a key.
std::optional<keyring::Bytes> read_slot_key(const PivSettings& settings, std::string& why) {
  Scratch scratch;
  const routes::accord::Child child = PivTokenSigner::run_tool(
      settings, {"--read-object", "--type", "pubkey", "--label", piv_key_label(settings), "-o",
                 (scratch / "public").string()});
  if (!child.started) {
    throw keyring::KeyringError::hardware_not_available(PivTokenSigner::failure_text(child));
  }
  // The exit code is optional, and an empty one also compares unequal to 0, so a child without a
  // code counts as failed.
  if (child.exit_code != 0) {
    why = PivTokenSigner::failure_text(child);
    return std::nullopt;
  }
  auto key = ed25519_key_of(read_all(scratch / "public"));
  if (!key) why = "the slot's key is not Ed25519";
  return key;
}

}  // namespace

// Sets only the module path; the other settings keep the defaults of PivSettings.
PivSettings default_piv_settings() {
  PivSettings settings;
  settings.module_path = routes::accord::ykcs11_module_path();
  return settings;
}

// Reading, generating and signing all select by this label, so the three have to get it from here.
// An explicit key_label wins, and piv_slot then appears only in messages. Slot "9d" gives "Private
// key for slot 9d".
std::string piv_key_label(const PivSettings& settings) {
  if (settings.key_label) return *settings.key_label;
  if (settings.piv_slot == "9c") return "Private key for Digital Signature";
  if (settings.piv_slot == "9a") return "Private key for PIV Authentication";
  return "Private key for slot " + settings.piv_slot;
}

std::shared_ptr<const keyring::HardwareSigner> open_piv_signer(const PivSettings& settings,
                                                               std::string alias, bool mint) {
  std::error_code ec;
  // Checked before any child is started, so a missing module is reported as such and not as a tool
  // failure. An empty path fails here too.
  if (!fs::is_regular_file(settings.module_path, ec)) {
    throw keyring::KeyringError::hardware_not_available("PKCS#11 module " + settings.module_path +
                                                        " not found");
  }
  std::string why;
  std::optional<keyring::Bytes> key = read_slot_key(settings, why);
  // Generating takes both the caller's mint and the settings' provision; otherwise a slot without
  // a usable key ends in key_not_found below.
  if (!key && mint && settings.provision) {
    const routes::accord::Child made =
        PivTokenSigner::run_tool(settings, {"--keypairgen", "--key-type", "EC:edwards25519",
                                            "--usage-sign", "--label", piv_key_label(settings)});
    if (!made.started || made.exit_code != 0) {
      throw keyring::KeyringError::key_generation_failed("provision PIV slot " + settings.piv_slot +
                                                         ": " + PivTokenSigner::failure_text(made));
    }
    // Read back from the token, so the signer gets its public key in the same way whether the pair
    // is new or old. A failure here puts a fresh reason in why.
    key = read_slot_key(settings, why);
  }
  if (!key) {
    throw keyring::KeyringError::key_not_found("PIV slot " + settings.piv_slot + " (" + why + ")");
  }
  return std::make_shared<const PivTokenSigner>(settings, std::move(alias), std::move(*key));
}

}  // namespace fenra::server::routes::self::identity
