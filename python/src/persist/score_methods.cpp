// The score doors (score_methods.hpp): the filter and cursor decoded with the lock held
// elsewhere in the frame, then the store's directory operation on the engine's runtime.

#include "persist/score_methods.hpp"

#include "fenra/codecs/attestation_filter.hpp"
#include "fenra/codecs/local_attestation.hpp"
#include "fenra/codecs/scores.hpp"
#include "persist/engine_store.hpp"

namespace fenra::py::persist_engine {

namespace {

template <typename Read>
auto decode(std::string_view text, const std::string& argument, Read&& read) {
  try {
    return read(argument);
  } catch (const base::Error& error) {  // the reader's ParseError or its ValueReadError
    throw engine::EngineError(engine::EngineError::Kind::kInvalidArgument,
                              std::string(text) + error.what());
  }
}

records::AttestationFilter attestation_filter(const std::string& json) {
  return decode(score_texts::kFilter, json, [](const std::string& text) {
    return codecs::read_attestation_filter_text(text);
  });
}

}  // namespace

std::string list_scores(engine::EngineHandle& h, const std::string& filter_json,
                        const std::optional<std::string>& cursor_json, std::int64_t limit,
                        const std::optional<std::string>& caller_occurrence_key_id) {
  const records::AttestationFilter filter = attestation_filter(filter_json);
  std::optional<records::AttestationCursor> cursor;
  if (cursor_json) {
    cursor = decode(score_texts::kCursor, *cursor_json, [](const std::string& text) {
      return codecs::read_attestation_cursor_text(text);
    });
  }
  // The limit goes to the store unclamped: it refuses anything outside 1..10000 itself.
  const records::ScoresPage page = engine_store(h).services.directory->list_scores(
      filter, cursor, limit, caller_occurrence_key_id.value_or(""));
  return codecs::write_scores_page(page);
}

std::string resolve_scores(engine::EngineHandle& h, const std::string& filter_json,
                           const std::string& policy, bool trace,
                           const std::optional<std::string>& caller_occurrence_key_id) {
  const records::AttestationFilter filter = attestation_filter(filter_json);
  const records::ComposedVerdict verdict = engine_store(h).services.directory->resolve_scores(
      filter, policy, trace, caller_occurrence_key_id.value_or(""));
  return codecs::write_composed_verdict(verdict);
}

}  // namespace fenra::py::persist_engine
