// The corpus rollup doors (lens_stats_methods.hpp).

#include "persist/lens_stats_methods.hpp"

#include <string_view>

#include "fenra/base/instant.hpp"
#include "fenra/codecs/detail/walk.hpp"
#include "fenra/engine/lens/repository_statistics.hpp"
#include "fenra/engine/trace/analytics.hpp"
#include "fenra/store/common/read_query/read_error.hpp"

namespace fenra::py::persist_engine {

namespace {

namespace an = engine::analytics;

// `read(text)`, or ValueError "<prefix><reader message>".
template <typename Read>
auto decode(std::string_view prefix, const std::string& text, Read&& read) {
  // The reader's message is appended directly, so the prefix must bring its own separator, as
  // "since RFC3339: " does. Exceptions not derived from `base::Error` pass through unchanged.
  try {
    return read(text);
  } catch (const base::Error& error) {  // the reader's ParseError, ValueReadError or the
                                        // instant parser's InstantParseError
    throw engine::EngineError(engine::EngineError::Kind::kInvalidArgument,
                              std::string(prefix) + error.what());
  }
}

}  // namespace

// Hands the caller's key on as given, where the other two rollups resolve it here first.
std::string get_repository_statistics(engine::EngineHandle& h, const std::string& filter_json,
                                      const std::optional<std::string>& caller_occurrence_key_id) {
  const store::read_query::RepositoryFilter filter =
      decode("RepositoryFilter JSON decode: ", filter_json, engine::lens::read_repository_filter);
  return engine::lens::get_repository_statistics(h.parts(), filter, caller_occurrence_key_id);
}

std::string corpus_shape(engine::EngineHandle& h, const std::string& filter_json,
                         const std::optional<std::string>& caller_occurrence_key_id) {
  const an::CorpusShapeFilter filter =
      decode("CorpusShapeFilter JSON decode: ", filter_json, [](const std::string& text) {
        // The lambda binds the field table and the flag, giving `decode` the one-argument reader
        // it calls.
        return codecs::detail::read_document(text, codecs::fields<an::CorpusShapeFilter>, true);
      });
  // The scope is resolved while the arguments are formed, so a key that fails to resolve stops the
  // call before `corpus_shape` starts.
  return an::corpus_shape(
      h.parts(), an::resolve_caller_admission(h.parts(), caller_occurrence_key_id), filter);
}

// `since` is parsed before `until`, so when both are malformed the error names `since`.
std::string aggregate_scrub_stats(engine::EngineHandle& h, const std::string& since_iso8601,
                                  const std::string& until_iso8601,
                                  const std::optional<std::string>& caller_occurrence_key_id) {
  an::TimeWindow window;
  window.since = decode("since RFC3339: ", since_iso8601, base::parse_rfc3339_strict);
  window.until = decode("until RFC3339: ", until_iso8601, base::parse_rfc3339_strict);
  // Refused before the caller is resolved: an empty or inverted window is the caller's mistake,
  // not an empty answer.
  if (!(window.since < window.until)) {
    // Equal bounds are refused too: 10:00 to 10:00 fails the strict comparison just as 11:00 to
    // 10:00 does. The message shows both parsed instants, which helps when the inputs used
    // different offsets.
    throw store::read_query::ReadError::invalid_argument(
        "TimeWindow: since (" + base::utc_text(window.since) + ") must be < until (" +
        base::utc_text(window.until) + ")");
  }
  // From here `since` is strictly earlier than `until`, so the aggregation receives a window of
  // non-zero length.
  return an::aggregate_scrub_stats(
      h.parts(), an::resolve_caller_admission(h.parts(), caller_occurrence_key_id), window);
}

}  // namespace fenra::py::persist_engine
