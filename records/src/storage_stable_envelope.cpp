#include "fenra/records/storage_stable_envelope.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "fenra/base/error.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"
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

void ensure_storage_stable_envelope(base::json::Value& envelope) {
  std::string canonical;
  try {
    canonical = base::json::jcs_canonical_bytes(envelope);
  } catch (const base::json::JcsError& error) {
    throw FederationError::invalid_argument(
        std::string("envelope canonicalize: canonicalization byte-equivalence violated: ") +
        error.what());
  }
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
    throw FederationError::invalid_argument(stability_refusal(canonical, written));
  }
  envelope = std::move(read_back);
}

}  // namespace fenra::records
