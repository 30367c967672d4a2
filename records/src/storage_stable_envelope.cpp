#include "fenra/records/storage_stable_envelope.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "fenra/base/encoding.hpp"
#include "fenra/base/error.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/jcs_read_back.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::records {

namespace {

// The writer that the stores use for envelope columns, as the refusal names it.
constexpr std::string_view kStoreWriterName = "base::json";

std::string stability_refusal(const std::string& canonical, const std::string& written) {
  std::string text = "envelope is not storage-stable under canonicalization: the JCS form and ";
  text += kStoreWriterName;
  text +=
      "'s writer disagree, so the stored column would not sha256sum to original_content_hash. "
      "This is the UTF-16-vs-UTF-8 object-key order axis (an object holding both a "
      "supplementary-plane key and a U+E000..U+FFFF key); rename the members to ASCII.";
  text += "\n  jcs:       ";
  text += canonical;
  text += "\n  ";
  text += kStoreWriterName;
  text += ": ";
  text += written;
  return text;
}

}  // namespace

std::string canonical_envelope_bytes(const base::json::Value& envelope) {
  try {
    return base::json::jcs_canonical_bytes(envelope);
  } catch (const base::json::JcsError& error) {
    // The canonicalizer's own message already starts "jcs (rfc 8785): ".
    throw FederationError::invalid_argument(
        std::string("envelope canonicalize: canonicalization byte-equivalence violated: ") +
        error.what());
  }
}

void ensure_storage_stable_envelope(base::json::Value& envelope) {
  const std::string canonical = canonical_envelope_bytes(envelope);
  (void)ensure_storage_stable_envelope(envelope, canonical);
}

std::string ensure_storage_stable_envelope(base::json::Value& envelope,
                                           std::string_view canonical) {
  base::json::Value read_back;
  try {
    read_back = base::json::parse(canonical);
  } catch (const base::Error& error) {
    throw FederationError::invalid_argument(
        std::string("canonical envelope bytes did not re-parse: ") + error.what() +
        " — this is a canonicalizer defect, not a caller error");
  }
  // The compact writer cannot fail, so the re-serialize step has no failure of its own here.
  std::string written = base::json::write_compact(read_back);
  if (written != canonical) {
    throw FederationError::invalid_argument(stability_refusal(std::string(canonical), written));
  }
  envelope = std::move(read_back);
  return written;
}

std::string settle_storage_stable_envelope(base::json::Value& envelope,
                                           std::string_view canonical) {
  // The rewrite leaves no repeated key and no nesting the reader refuses, and the reader reads
  // the compact writer's text back as the value written; so when that text is `canonical`, the
  // value is exactly the one reading `canonical` would give, and the check below is the same.
  if (base::json::jcs_read_back_in_place(envelope)) {
    std::string written = base::json::write_compact(envelope);
    if (written == canonical) return written;
  }
  return ensure_storage_stable_envelope(envelope, canonical);
}

void check_canonical_at_rest(const base::json::Value& envelope) {
  const std::string canonical = canonical_envelope_bytes(envelope);
  const std::string stored = base::json::write_compact(envelope);
  if (stored != canonical) {
    throw FederationError::invalid_argument(
        "envelope is not canonical at rest — sha256sum of the stored column will NOT equal "
        "original_content_hash.\n  stored:    " +
        stored + "\n  canonical: " + canonical);
  }
}

std::string envelope_content_hash(const base::json::Value& envelope) {
  const std::string bytes = canonical_envelope_bytes(envelope);
  return base::hex_encode(crypto::sha256(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
}

}  // namespace fenra::records
