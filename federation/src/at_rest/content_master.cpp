// The content master's rows, their resolution and the self-retention grants (see
// content_master.hpp).

#include "fenra/federation/at_rest/content_master.hpp"

#include <algorithm>

#include "fenra/base/encoding.hpp"
#include "fenra/crypto/rng.hpp"
#include "fenra/crypto/secret.hpp"
#include "fenra/federation/blob/floor.hpp"

namespace fenra::federation::at_rest {

namespace {

constexpr std::string_view kHardwareUnreachable =
    "content master is recorded hardware-rooted but the hardware-sealed seed cannot be reached "
    "on this host \u2014 refusing to re-mint over a corpus sealed under it "
    "(BLOB_ENCRYPTION_AT_REST.md \u00a711.7)";

// Covers the capacity rather than the size, so leftovers past the current length are cleared too.
void wipe(std::vector<std::uint8_t>& bytes) noexcept {
  if (bytes.capacity() > 0) crypto::secure_wipe(bytes.data(), bytes.capacity());
}

}  // namespace

// A missing source and a failing one both become a base::Error with the same opening words, which
// lets callers handle them in one catch. The create flag is passed through unchanged.
HardwareContentMasterSource::Derived derive_hardware_content_master(
    const HardwareContentMasterSource* source, bool create) {
  if (source == nullptr) {
    throw base::Error(
        "hardware content master unavailable: no hardware-backed secure storage on this "
        "platform (no TPM / Keystore / Secure Enclave)");
  }
  try {
    return source->derive(create);
  } catch (const base::Error& error) {
    throw base::Error(std::string("hardware content master unavailable: ") + error.what());
  }
}

// Tries hardware first and falls back to a random software key on any base::Error. This is the one
// place here that derives with create set. A hardware row holds no key bytes, only the descriptor;
// a software row holds the key and keeps the hardware failure's reason in its descriptor.
ContentMasterRecord new_content_master_row(const HardwareContentMasterSource* source) {
  std::string reason;
  try {
    HardwareContentMasterSource::Derived derived =
        derive_hardware_content_master(source, /*create=*/true);
    crypto::secure_wipe(derived.key.data(), derived.key.size());  // a hardware key is not kept
    return ContentMasterRecord{"hardware", std::nullopt, std::move(derived.descriptor)};
  } catch (const base::Error& error) {
    reason = error.what();
  }
  std::array<std::uint8_t, 32> random{};
  try {
    crypto::fill_random(random);
  } catch (const base::Error& error) {
    throw BlobError::backend(std::string("content-master rng: ") + error.what());
  }
  ContentMasterRecord row{"software", base::base64_encode(random),
                          "software content-at-rest master (" + reason + ")"};
  // Wiped only after the row has taken its base64 copy.
  crypto::secure_wipe(random.data(), random.size());
  return row;
}

// Handles software rows alone; a "hardware" kind would be refused here as unknown, which is why
// the resolver branches before calling it.
ContentMasterKey decode_content_master_row(std::string_view key_kind,
                                           const std::optional<std::string>& master_key_b64) {
  if (key_kind != "software") {
    throw AtRestCryptoError::crypto("content master row has unknown key_kind " +
                                    blob::quoted_debug(key_kind));
  }
  if (!master_key_b64) {
    throw AtRestCryptoError::crypto("content master row says software but carries no key bytes");
  }
  std::vector<std::uint8_t> decoded;
  try {
    decoded = base::base64_decode(*master_key_b64);
  } catch (const base::Error& error) {
    throw AtRestCryptoError::crypto(std::string("content-master b64: ") + error.what());
  }
  // The key is exactly 32 bytes, so a row that decodes to 16 is refused rather than padded, and
  // its bytes are wiped first.
  if (decoded.size() != 32) {
    const std::size_t length = decoded.size();
    wipe(decoded);
    throw AtRestCryptoError::crypto("content master is " + std::to_string(length) +
                                    " bytes, expected 32");
  }
  ContentMasterKey key{};
  std::copy(decoded.begin(), decoded.end(), key.begin());
  // The key now lives in the returned array, so the heap copy is cleared; the caller must wipe
  // what it receives.
  wipe(decoded);
  return key;
}

// The cached hardware key stays in memory for the resolver's lifetime and is cleared here.
ContentMasterResolver::~ContentMasterResolver() {
  if (hardware_key_) crypto::secure_wipe(hardware_key_->data(), hardware_key_->size());
}

// Software rows are decoded on each call, whereas the hardware key is derived once and then served
// from the cache.
ContentMasterKey ContentMasterResolver::content_master_key_from_row(
    const ContentMasterRecord& row) const {
  if (row.key_kind != "hardware") return decode_content_master_row(row.key_kind, row.master_key_b64);
  {
    std::lock_guard guard(lock_);
    if (hardware_key_) return *hardware_key_;
  }
  // Derived without the lock: the platform may block, and every derivation gives the same key.
  HardwareContentMasterSource::Derived derived;
  try {
    // With create false a missing seed is an error and not a reason to mint a new one, which could
    // not open what the old key sealed.
    derived = derive_hardware_content_master(source_.get(), /*create=*/false);
  } catch (const base::Error&) {
    throw AtRestCryptoError::crypto(std::string(kHardwareUnreachable));
  }
  std::lock_guard guard(lock_);
  // Two threads may both have derived by now. The first to take the lock fills the cache, the
  // other keeps that value, and each wipes its local copy.
  if (!hardware_key_) hardware_key_ = derived.key;
  crypto::secure_wipe(derived.key.data(), derived.key.size());
  return *hardware_key_;
}

// Wraps each DEK under the content master and stores it like any other grant, but under the
// reserved self-retention recipient and algorithm. The master is resolved once for the whole
// batch, and grants put before a failure are not undone here.
void retain_deks_for_self(const BlobStorage& store, std::span<const BlobDek> deks,
                          std::string_view cohort_scope) {
  ContentMasterKey master = store.resolve_content_master_key();
  try {
    for (const BlobDek& entry : deks) {
      std::string wrap;
      try {
        wrap = wrap_dek_for_persist(master, entry.dek.bytes());
      } catch (const AtRestCryptoError& error) {
        throw at_rest_crypto_error(error);
      }
      store.put_at_rest_grant(entry.at_rest_sha256, kSelfRetentionRecipient,
                              kSelfRetentionWrapAlgorithm, wrap, cohort_scope);
    }
  } catch (...) {
    // Catching everything ensures the master is wiped on the failure path too, whether the wrap or
    // the store threw; the error then continues unchanged.
    crypto::secure_wipe(master.data(), master.size());
    throw;
  }
  crypto::secure_wipe(master.data(), master.size());
}

}  // namespace fenra::federation::at_rest
