// The rendition index read: every derived rendition recorded for one original blob (thumbnail,
// poster, transcode, caption track and the like), ascending by the rendition's digest. The rows
// are written and retired with the attestations that declare them; this door only reads them
// from the engine's directory and keeps nothing.

#include <string>
#include <utility>
#include <vector>

#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/rendition.hpp"
#include "persist/engine_methods.hpp"
#include "persist/engine_store.hpp"

namespace fenra::py::persist_engine {

namespace {

namespace json = base::json;

json::Value optional_pixels(const std::optional<std::uint32_t>& pixels) {
  return pixels ? json::Value(static_cast<std::uint64_t>(*pixels)) : json::Value(nullptr);
}

}  // namespace

std::string list_derived_json(engine::EngineHandle& h, const std::string& original_sha256_hex) {
  const EngineStore store = engine_store(h);
  std::vector<records::Rendition> renditions;
  try {
    renditions = store.services.directory->list_derived_hex(original_sha256_hex);
  } catch (const records::FederationError& refused) {
    // A digest that is not 64 hexadecimal digits is the caller's mistake, and the caller is told
    // which: the text rides on the ValueError rather than in the log alone.
    if (refused.get<records::federation_error::InvalidArgument>() == nullptr) throw;
    throw engine::EngineError(engine::EngineError::Kind::kInvalidArgument, refused.detail());
  }
  json::Array out;
  out.reserve(renditions.size());
  for (const records::Rendition& rendition : renditions) {
    json::Object entry;
    entry.push_back("rendition_sha256_hex", rendition.rendition_sha256_hex);
    entry.push_back("original_sha256_hex", rendition.original_sha256_hex);
    entry.push_back("format", rendition.format);
    entry.push_back("size", rendition.size);
    entry.push_back("width", optional_pixels(rendition.width));
    entry.push_back("height", optional_pixels(rendition.height));
    entry.push_back("role", rendition.role);
    entry.push_back("source_attestation_id", rendition.source_attestation_id);
    entry.push_back("cohort_scope", rendition.cohort_scope);
    out.emplace_back(std::move(entry));
  }
  return json::write_compact(json::Value(std::move(out)));
}

}  // namespace fenra::py::persist_engine
