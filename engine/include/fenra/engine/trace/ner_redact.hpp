#pragma once

// Named-entity redaction of free texts: every person, organisation, place or date mention the
// model finds becomes a numbered placeholder ([PER_1] for the first person of a text).
//
// Locks: the result cache has its own mutex, held only while texts are looked up or stored; the
// backend's inference mutex is held for a whole classify_and_redact. The two are never held
// together, so calls on many threads interleave their cache work and take turns at the model.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fenra/engine/trace/ner_backend.hpp"
#include "fenra/engine/trace/scrub_patterns.hpp"

namespace fenra::engine::trace {

inline constexpr std::size_t kNerWindowTokens = 192;
inline constexpr std::size_t kNerBatchWindows = 64;

// Exact input text to its redacted form; entries are never removed.
class NerResultCache {
 public:
  std::mutex mutex;  // guards `entries`
  std::unordered_map<std::string, std::string> entries;
};

// The one cache of the process, used by ner_scrub_texts.
NerResultCache& ner_result_cache();

struct EntitySpan {
  std::size_t start;  // byte offsets into the text, end exclusive
  std::size_t end;
  std::string type;  // the label without its B-/I- prefix
  bool operator==(const EntitySpan&) const = default;
};

// The spans of one encoded row: `class_ids` per position (pads included), `offsets` per token
// of the encoding (empty ones for special tokens).
std::vector<EntitySpan> spans_from_row(std::span<const std::uint32_t> class_ids,
                                       std::span<const std::pair<std::size_t, std::size_t>> offsets,
                                       const std::vector<std::string>& labels);

// `text` with each usable span replaced by "[TYPE_n]", numbered per type in order of position;
// adds the placeholders written to `entities_redacted`.
std::string redact_spans(std::string_view text, std::vector<EntitySpan> spans, ScrubStats& stats);

// One redacted text per distinct input text, same order. Holds the backend's inference mutex.
// Throws ScrubError (NerInference).
std::vector<std::string> classify_and_redact(const NerBackend& backend,
                                             std::span<const std::string> texts, ScrubStats& stats);

// ner_scrub_texts on a given backend and cache; `backend` null is NerModelMissing.
std::vector<std::string> ner_scrub_texts_with(const NerBackend* backend, NerResultCache& cache,
                                              std::vector<std::string> texts, ScrubStats& stats);

}  // namespace fenra::engine::trace
