// The read API's directory listings (lens_methods.hpp): key records, revocations and
// attestations. Arguments are decoded first (filter before cursor), then the caller's scope is
// formed (an unresolvable key fails even where the listing is not narrowed by it), then the
// store function of the engine's backend runs and its page is written as JSON.

#include <string_view>

#include "fenra/base/json/reader.hpp"
#include "fenra/codecs/attestation_filter.hpp"
#include "fenra/codecs/detail/walk.hpp"
#include "fenra/codecs/local_attestation.hpp"
#include "fenra/engine/trace/analytics.hpp"
#include "fenra/engine/trace/trace_reads.hpp"
#include "fenra/store/common/read_query/directory_pages.hpp"
#include "fenra/store/backend.hpp"
#include "persist/engine_methods.hpp"

namespace fenra::py::persist_engine {

namespace {

namespace et = engine::trace;
namespace rq = store::read_query;

// Reads one JSON argument; a text that does not decode is a value error "<type> JSON decode:
// <reader's text>".
template <typename Read>
auto decode(std::string_view type, const std::string& text, Read read) {
  try {
    return read(text);
  } catch (const base::Error& error) {  // the reader's ParseError or its ValueReadError
    throw engine::EngineError(engine::EngineError::Kind::kInvalidArgument,
                              std::string(type) + " JSON decode: " + error.what());
  }
}

template <typename Read>
auto decode_cursor(std::string_view type, const std::optional<std::string>& text, Read read)
    -> std::optional<decltype(read(std::string()))> {
  if (!text) return std::nullopt;
  return decode(type, *text, read);
}

template <typename T>
T read_table_document(const std::string& text) {
  return codecs::detail::read_document(text, codecs::fields<T>, false);
}

records::AttestationCursor read_cursor(const std::string& text) {
  return codecs::read_attestation_cursor_text(text);
}

// The caller's scope by the engine's one rule: the store's own directory is opened only for a
// caller that names a key.
rq::CallerScope caller_scope(const engine::EngineHandle& h,
                             const std::optional<std::string>& caller_occurrence_key_id) {
  return engine::analytics::resolve_caller_admission(h.parts(), caller_occurrence_key_id);
}

}  // namespace

std::string list_federation_keys(engine::EngineHandle& h, const std::string& filter_json,
                                 const std::optional<std::string>& cursor_json, std::int64_t limit,
                                 const std::optional<std::string>& caller_occurrence_key_id) {
  const auto filter =
      decode("FederationKeyFilter", filter_json, read_table_document<rq::FederationKeyFilter>);
  const auto cursor =
      decode_cursor("FederationKeyCursor", cursor_json, read_table_document<rq::FederationKeyCursor>);
  // Key records carry no cohort columns: the scope is formed, then narrows nothing.
  (void)caller_scope(h, caller_occurrence_key_id);
  const engine::EngineParts& parts = h.parts();
  return parts.backend->list_federation_keys_json(filter, cursor, limit);
}

std::string list_revocations(engine::EngineHandle& h, const std::string& filter_json,
                             const std::optional<std::string>& cursor_json, std::int64_t limit,
                             const std::optional<std::string>& caller_occurrence_key_id) {
  const auto filter =
      decode("RevocationFilter", filter_json, read_table_document<rq::RevocationFilter>);
  const auto cursor =
      decode_cursor("RevocationCursor", cursor_json, read_table_document<rq::RevocationCursor>);
  (void)caller_scope(h, caller_occurrence_key_id);
  const engine::EngineParts& parts = h.parts();
  return parts.backend->list_revocations_json(filter, cursor, limit);
}

std::string list_attestations(engine::EngineHandle& h, const std::string& filter_json,
                              const std::optional<std::string>& cursor_json, std::int64_t limit,
                              const std::optional<std::string>& caller_occurrence_key_id) {
  const records::AttestationFilter filter =
      decode("AttestationFilter", filter_json, [](const std::string& text) {
        return codecs::read_attestation_filter_text(text);
      });
  const auto cursor = decode_cursor("AttestationCursor", cursor_json, read_cursor);
  const rq::CallerScope scope = caller_scope(h, caller_occurrence_key_id);
  const engine::EngineParts& parts = h.parts();
  return rq::write_json(parts.backend->list_attestations(filter, cursor, limit, scope));
}

std::string list_attestations_for(engine::EngineHandle& h, const std::string& target_key_id,
                                  const std::optional<std::string>& cursor_json,
                                  std::int64_t limit,
                                  const std::optional<std::string>& caller_occurrence_key_id) {
  const auto cursor = decode_cursor("AttestationCursor", cursor_json, read_cursor);
  const rq::CallerScope scope = caller_scope(h, caller_occurrence_key_id);
  const engine::EngineParts& parts = h.parts();
  return rq::write_json(parts.backend->list_attestations_for(target_key_id, cursor, limit, scope));
}

}  // namespace fenra::py::persist_engine
