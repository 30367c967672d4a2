/*
 * Loads a TPM plug-in library at run time and wraps its C entry points as methods that return
 * bytes or throw KeyringError. load() opens the library, checks its ABI version, and resolves the
 * required entries and then the optional groups that version may offer. An operation hands the
 * plug-in an empty output pointer and length, and take_output turns what comes back into an owned
 * copy. The object owns the library handle, and the entry pointers are valid just as long as that
 * handle is open.
 */
#include "fenra/keyring/tpm_plugin.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "fenra/keyring/error.hpp"

namespace fenra::keyring {
namespace {

constexpr const char* kNoSignerPath = "fenra-tpm-plugin has no signer path (ABI v1)";
constexpr const char* kNoQuotePath = "fenra-tpm-plugin has no quote path (ABI < v3)";

// dlerror() is per thread and cleared by reading; a null answer still needs a text.
std::string loader_error() {
  const char* text = dlerror();
  return text != nullptr ? text : "unknown dynamic loader error";
}

// Resolves `symbol`; null when it is missing. Clears any stale loader error first so that the
// text read after a failure belongs to this lookup.
void* find_symbol(void* handle, const char* symbol) {
  dlerror();
  return dlsym(handle, symbol);
}

// Nothing checks that the entry really has this signature; the type named at the call must match
// the plug-in's ABI, or the call is undefined behaviour.
template <typename Fn>
Fn as_entry(void* symbol) {
  return reinterpret_cast<Fn>(symbol);
}

// Resolves a group of optional entries: all of them, or none when any one is missing.
std::optional<std::array<void*, 3>> resolve_group(void* handle,
                                                  const std::array<const char*, 3>& names) {
  std::array<void*, 3> found{};
  for (std::size_t i = 0; i < names.size(); ++i) {
    found[i] = find_symbol(handle, names[i]);
    if (found[i] == nullptr) return std::nullopt;
  }
  return found;
}

// Needs four readable bytes. 04 01 00 00 gives 4 + 256 = 260. The casts come before the shifts
// because a byte promoted to int could be shifted into the sign bit.
std::uint32_t read_le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

// Splits a quote into exactly four fields, each a 4-byte little-endian length followed by that
// many bytes, with nothing after the last. Empty fields are allowed, so sixteen zero bytes parse
// as four of them.
TpmQuoteFields parse_tpm_quote(std::span<const std::uint8_t> output) {
  const auto malformed = [] {
    return KeyringError::hardware_error(
        "fenra-tpm-plugin quote framing malformed (expected 4 fields)");
  };
  if (output.size() <= 3) throw malformed();

  std::array<Bytes, 4> fields;
  std::size_t count = 0;
  std::size_t offset = 0;
  while (true) {
    // At least 4 bytes remain here: checked on entry and at the end of every round.
    const std::size_t length = read_le32(output.data() + offset);
    offset += 4;
    // Compared with what is left, not as offset + length, so a huge length cannot overflow the
    // sum. offset stays at or below the size, so the subtraction cannot wrap.
    if (length > output.size() - offset) {
      throw KeyringError::hardware_error("fenra-tpm-plugin quote framing truncated");
    }
    // Further fields are walked but not kept; count then exceeds four and the end check refuses
    // the input.
    if (count < fields.size()) {
      fields[count].assign(output.begin() + offset, output.begin() + offset + length);
    }
    ++count;
    offset += length;
    // Too little is left for another length. That is a proper end just when no byte remains and
    // four fields were read: three fields, or four with two stray bytes, are malformed.
    if (output.size() - offset < 4) {
      if (offset == output.size() && count == fields.size()) break;
      throw malformed();
    }
  }
  return {std::move(fields[0]), std::move(fields[1]), std::move(fields[2]), std::move(fields[3])};
}

TpmPlugin TpmPlugin::load() {
  // The environment variable takes precedence over the default name.
  const char* from_env = std::getenv(kTpmPluginEnv);
  const std::string name = from_env != nullptr ? from_env : kDefaultTpmPluginName;

  TpmPlugin plugin;
  // RTLD_LAZY puts off binding functions until their first call; RTLD_LOCAL keeps the plug-in's
  // symbols from resolving references in libraries loaded later.
  plugin.handle_ = dlopen(name.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (plugin.handle_ == nullptr) {
    throw KeyringError::not_supported(
        fmt::format("fenra-tpm-plugin not loadable ({}): {}", name, loader_error()));
  }
  // From here on `plugin` closes the library if a check below throws.

  void* version = find_symbol(plugin.handle_, "fenra_tpm_plugin_abi_version");
  if (version == nullptr) {
    throw KeyringError::hardware_error(
        fmt::format("plugin missing abi_version symbol: {}", loader_error()));
  }
  // Read before the other lookups because the version decides which entries are looked for at all.
  plugin.abi_version_ = as_entry<AbiVersionFn>(version)();
  if (plugin.abi_version_ < kTpmPluginMinAbi || plugin.abi_version_ > kTpmPluginMaxAbi) {
    throw KeyringError::not_supported(
        fmt::format("fenra-tpm-plugin ABI v{} unsupported (this build speaks v{}..=v{})",
                    plugin.abi_version_, kTpmPluginMinAbi, kTpmPluginMaxAbi));
  }

  // Throws at the first missing entry, so a loaded plug-in has all four of the entries below. The
  // message reads the loader error right after the lookup, before another call can replace it.
  const auto required = [&plugin](const char* symbol, const char* what) {
    void* found = find_symbol(plugin.handle_, symbol);
    if (found == nullptr) {
      throw KeyringError::hardware_error(
          fmt::format("plugin missing {} symbol: {}", what, loader_error()));
    }
    return found;
  };
  plugin.available_ = as_entry<AvailableFn>(required("fenra_tpm_available", "available"));
  plugin.seal_ = as_entry<TransformFn>(required("fenra_tpm_seal", "seal"));
  plugin.unseal_ = as_entry<TransformFn>(required("fenra_tpm_unseal", "unseal"));
  plugin.free_ = as_entry<FreeFn>(required("fenra_tpm_free", "free"));

  // A plug-in that reports v2 but lacks one of the three still loads, without any signer entry
  // set. Sealing works, and the signer methods refuse with not_supported.
  if (plugin.abi_version_ >= 2) {
    if (const auto group = resolve_group(
            plugin.handle_,
            {"fenra_tpm_signer_create", "fenra_tpm_signer_public", "fenra_tpm_signer_sign"})) {
      plugin.signer_create_ = as_entry<CreateFn>((*group)[0]);
      plugin.signer_public_ = as_entry<TransformFn>((*group)[1]);
      plugin.signer_sign_ = as_entry<SignFn>((*group)[2]);
    }
  }
  if (plugin.abi_version_ >= 3) {
    if (const auto group = resolve_group(plugin.handle_, {"fenra_tpm_ak_create", "fenra_tpm_quote",
                                                          "fenra_tpm_ek_certificate"})) {
      // The types describe call shapes, not purposes: the certificate call takes no input, as a
      // create call does, and a quote takes two inputs, as signing does.
      plugin.ak_create_ = as_entry<CreateFn>((*group)[0]);
      plugin.quote_ = as_entry<SignFn>((*group)[1]);
      plugin.ek_certificate_ = as_entry<CreateFn>((*group)[2]);
    }
  }
  return plugin;
}

// The assignment starts by closing what this object holds, so handle_ must already be null from
// its member initialiser.
TpmPlugin::TpmPlugin(TpmPlugin&& other) noexcept { *this = std::move(other); }

// Closes this object's own library, then takes over the other's handle and entries. Nulling the
// source leaves one owner, so the library is closed once. An entry pointer added to the class has
// to be moved here too.
TpmPlugin& TpmPlugin::operator=(TpmPlugin&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, nullptr);
    abi_version_ = std::exchange(other.abi_version_, 0);
    available_ = std::exchange(other.available_, nullptr);
    seal_ = std::exchange(other.seal_, nullptr);
    unseal_ = std::exchange(other.unseal_, nullptr);
    free_ = std::exchange(other.free_, nullptr);
    signer_create_ = std::exchange(other.signer_create_, nullptr);
    signer_public_ = std::exchange(other.signer_public_, nullptr);
    signer_sign_ = std::exchange(other.signer_sign_, nullptr);
    ak_create_ = std::exchange(other.ak_create_, nullptr);
    quote_ = std::exchange(other.quote_, nullptr);
    ek_certificate_ = std::exchange(other.ek_certificate_, nullptr);
  }
  return *this;
}

TpmPlugin::~TpmPlugin() { close(); }

// Clearing the handle makes a second call do nothing. The entry pointers keep their old addresses,
// so none may be called after this.
void TpmPlugin::close() noexcept {
  if (handle_ != nullptr) {
    dlclose(handle_);
    handle_ = nullptr;
  }
}

// Common end of the plug-in operations. A non-zero status throws without looking at the output,
// and success with no output gives an empty result.
Bytes TpmPlugin::take_output(std::string_view operation, int status, std::uint8_t* out,
                             std::size_t out_len) const {
  if (status != 0) {
    throw KeyringError::hardware_error(
        fmt::format("fenra-tpm-plugin {} failed (code {})", operation, status));
  }
  if (out == nullptr || out_len == 0) return {};
  // The plug-in's buffer goes back to it even if the copy cannot be made.
  struct Release {
    // The plug-in allocated the buffer, so its own free function must release it; the host may use
    // a different allocator.
    FreeFn free;
    std::uint8_t* out;
    std::size_t len;
    ~Release() { free(out, len); }
  } release{free_, out, out_len};
  Bytes bytes(out_len);
  std::memcpy(bytes.data(), out, out_len);
  return bytes;
}

// Hands on the plug-in's raw answer; the callers accept just 1 as usable.
int TpmPlugin::available() const { return available_(); }

Bytes TpmPlugin::seal(std::span<const std::uint8_t> data) const {
  // Starting from null and zero means that a plug-in which reports success without setting them
  // yields an empty result, not a read through a stray pointer.
  std::uint8_t* out = nullptr;
  std::size_t out_len = 0;
  const int status = seal_(data.data(), data.size(), &out, &out_len);
  return take_output("seal", status, out, out_len);
}

// The result is plaintext in ordinary memory. Wiping it is up to the caller, as the blob storage
// does with the master.
Bytes TpmPlugin::unseal(std::span<const std::uint8_t> data) const {
  std::uint8_t* out = nullptr;
  std::size_t out_len = 0;
  const int status = unseal_(data.data(), data.size(), &out, &out_len);
  return take_output("unseal", status, out, out_len);
}

// The returned blob stands for the key from then on: PluginTpmSigner stores it and passes it back
// to signer_public and signer_sign.
Bytes TpmPlugin::signer_create() const {
  if (!has_signer()) throw KeyringError::not_supported(kNoSignerPath);
  std::uint8_t* out = nullptr;
  std::size_t out_len = 0;
  const int status = signer_create_(&out, &out_len);
  return take_output("signer_create", status, out, out_len);
}

Bytes TpmPlugin::signer_public(std::span<const std::uint8_t> key_blob) const {
  if (!has_signer()) throw KeyringError::not_supported(kNoSignerPath);
  std::uint8_t* out = nullptr;
  std::size_t out_len = 0;
  const int status = signer_public_(key_blob.data(), key_blob.size(), &out, &out_len);
  return take_output("signer_public", status, out, out_len);
}

Bytes TpmPlugin::signer_sign(std::span<const std::uint8_t> key_blob,
                             std::span<const std::uint8_t> message) const {
  // Checked before the call because the entry pointer is not set when the plug-in has no signer
  // group.
  if (!has_signer()) throw KeyringError::not_supported(kNoSignerPath);
  std::uint8_t* out = nullptr;
  std::size_t out_len = 0;
  const int status = signer_sign_(key_blob.data(), key_blob.size(), message.data(), message.size(),
                                  &out, &out_len);
  return take_output("signer_sign", status, out, out_len);
}

Bytes TpmPlugin::ak_create() const {
  if (!has_attestation()) throw KeyringError::not_supported(kNoQuotePath);
  std::uint8_t* out = nullptr;
  std::size_t out_len = 0;
  const int status = ak_create_(&out, &out_len);
  return take_output("ak_create", status, out, out_len);
}

TpmQuoteFields TpmPlugin::quote(std::span<const std::uint8_t> ak_blob,
                                std::span<const std::uint8_t> nonce) const {
  if (!has_attestation()) throw KeyringError::not_supported(kNoQuotePath);
  std::uint8_t* out = nullptr;
  std::size_t out_len = 0;
  const int status =
      quote_(ak_blob.data(), ak_blob.size(), nonce.data(), nonce.size(), &out, &out_len);
  // The output is copied and handed back to the plug-in before parsing, so a framing error leaves
  // no buffer behind. The temporary lives until the parser returns, and the parser copies the
  // fields out of it.
  return parse_tpm_quote(take_output("quote", status, out, out_len));
}

// Can throw even where quoting works; PluginTpmSigner then reports the quote without a
// certificate.
Bytes TpmPlugin::ek_certificate() const {
  if (!has_attestation()) throw KeyringError::not_supported(kNoQuotePath);
  std::uint8_t* out = nullptr;
  std::size_t out_len = 0;
  const int status = ek_certificate_(&out, &out_len);
  return take_output("ek_certificate", status, out, out_len);
}

}  // namespace fenra::keyring
