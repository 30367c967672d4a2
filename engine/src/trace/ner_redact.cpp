/*
 * Finds named entities in a list of texts with a token classifier and replaces them by numbered
 * placeholders such as [PER_1]. The outermost call answers what it can from a shared cache and
 * sends the distinct remaining texts on for inference. There the texts are cut into token windows,
 * batched by length and scored; the best class of each token is merged into spans, which are
 * shifted back to text offsets before the text is rewritten. Inference runs under the backend's
 * mutex and cache access under the cache's own, and the two are not held together.
 */
#include "fenra/engine/trace/ner_redact.hpp"

#include <algorithm>
#include <map>

#include "fenra/engine/trace/scrub_walk.hpp"

namespace fenra::engine::trace {
namespace {

// The slice is a view into the caller's string, so the list of texts must stay alive and
// unmodified while windows exist.
struct Window {
  std::size_t text;   // index of the text in the call's list
  std::size_t start;  // byte offset of the slice in that text
  std::string_view slice;
};

// Encodes each text whole, without special tokens, to learn where its tokens lie, then cuts byte
// slices from the original string. The slices are tokenized again when batched, so the ids found
// here are dropped. An empty text gives no tokens and therefore no window.
std::vector<Window> windows_of(const NerBackend& backend, std::span<const std::string> texts) {
  std::vector<Window> windows;
  for (std::size_t t = 0; t < texts.size(); ++t) {
    Encoding enc;
    try {
      enc = backend.tokenizer().encode(texts[t], false);
    } catch (const std::exception& e) {
      throw ScrubError::ner_inference(std::string("tokenize: ") + e.what());
    }
    const std::size_t n = enc.ids.size();
    for (std::size_t u = 0; u < n; u += kNerWindowTokens) {
      // The last window may be short: with a window of 4 and 10 tokens, the third pass has u = 8
      // and last = min(12, 10) - 1 = 9.
      const std::size_t last = std::min(u + kNerWindowTokens, n) - 1;
      const std::size_t begin = enc.offsets[u].first;
      const std::size_t end = enc.offsets[last].second;
      if (end <= begin) continue;
      windows.push_back({t, begin, std::string_view(texts[t]).substr(begin, end - begin)});
    }
  }
  // Shortest first, so each batch holds windows of similar length; ties keep their order.
  std::stable_sort(windows.begin(), windows.end(), [](const Window& a, const Window& b) {
    return a.slice.size() < b.slice.size();
  });
  return windows;
}

// The padding token's spelling differs between vocabularies, so both forms are tried before the
// fixed fallback.
std::int64_t pad_id(const Tokenizer& tokenizer) {
  if (auto id = tokenizer.token_to_id("<pad>")) return *id;
  if (auto id = tokenizer.token_to_id("[PAD]")) return *id;
  return 1;
}

}  // namespace

NerResultCache& ner_result_cache() {
  static NerResultCache cache;
  return cache;
}

// Merges per-token classes into byte spans. A B- label starts a new span, while an I- label
// extends the open one if the type is the same and otherwise starts its own. Classes B-PER, I-PER,
// O with offsets (0,3), (4,9), (10,12) give one PER span 0..9.
std::vector<EntitySpan> spans_from_row(std::span<const std::uint32_t> class_ids,
                                       std::span<const std::pair<std::size_t, std::size_t>> offsets,
                                       const std::vector<std::string>& labels) {
  std::vector<EntitySpan> spans;
  bool is_open = false;
  EntitySpan open{0, 0, {}};
  auto close = [&] {
    if (is_open) spans.push_back(open);
    is_open = false;
  };
  for (std::size_t i = 0; i < class_ids.size(); ++i) {
    // Rows are padded to the batch length, so they can be longer than the offsets. Special tokens
    // have empty offsets; both cases end the open span.
    if (i >= offsets.size() || offsets[i].first == offsets[i].second) {
      close();
      continue;
    }
    const std::uint32_t c = class_ids[i];
    // A class id beyond the label list counts as O, so it yields no entity.
    const std::string_view label = c < labels.size() ? std::string_view(labels[c]) : "O";
    if (label == "O") {
      close();
      continue;
    }
    const std::size_t dash = label.find('-');
    // A label without a dash is its own type and behaves like I-, so neighbouring tokens of that
    // label join into one span.
    char prefix = 'I';
    std::string_view type = label;
    bool may_continue = true;
    if (dash == 1) {
      prefix = label[0];
      type = label.substr(2);
    } else if (dash != std::string_view::npos) {
      // With a longer prefix the type is what follows the first dash, and each such token becomes
      // a span of its own.
      type = label.substr(dash + 1);
      may_continue = false;
    }
    if (is_open && may_continue && prefix == 'I' && open.type == type) {
      open.end = offsets[i].second;
      continue;
    }
    close();
    open = EntitySpan{offsets[i].first, offsets[i].second, std::string(type)};
    is_open = true;
  }
  close();
  return spans;
}

// Numbers placeholders per type within one text, in order of position. "Ann met Bob" with PER
// spans 0..3 and 8..11 becomes "[PER_1] met [PER_2]"; a repeated name gets a new number each time.
std::string redact_spans(std::string_view text, std::vector<EntitySpan> spans, ScrubStats& stats) {
  if (spans.empty()) return std::string(text);
  std::stable_sort(spans.begin(), spans.end(),
                   [](const EntitySpan& a, const EntitySpan& b) { return a.start < b.start; });
  std::string out;
  out.reserve(text.size());
  std::map<std::string, std::uint64_t> counters;
  std::size_t cursor = 0;
  for (const EntitySpan& span : spans) {
    // A span overlapping one already written, or reaching past the text, is skipped.
    if (span.start < cursor || span.end > text.size()) continue;
    out.append(text.substr(cursor, span.start - cursor));
    const std::uint64_t n = ++counters[span.type];
    out += "[" + span.type + "_" + std::to_string(n) + "]";
    ++stats.entities_redacted;
    cursor = span.end;
  }
  out.append(text.substr(cursor));
  return out;
}

std::vector<std::string> classify_and_redact(const NerBackend& backend,
                                             std::span<const std::string> texts,
                                             ScrubStats& stats) {
  // Held for the whole call, so tokenizing and forward passes of concurrent callers on one backend
  // run one after another.
  const std::lock_guard lock(backend.inference_mutex());
  const std::vector<Window> windows = windows_of(backend, texts);
  std::vector<std::vector<EntitySpan>> spans(texts.size());
  const std::int64_t pad = pad_id(backend.tokenizer());
  const auto forward =
      backend.backbone() == NerBackbone::DistilBert ? forward_distilbert : forward_xlm_r;
  std::vector<std::string_view> slices;
  std::vector<std::uint32_t> row;
  for (std::size_t first = 0; first < windows.size(); first += kNerBatchWindows) {
    const std::size_t count = std::min(kNerBatchWindows, windows.size() - first);
    slices.clear();
    for (std::size_t i = 0; i < count; ++i) slices.push_back(windows[first + i].slice);
    std::vector<Encoding> encodings;
    try {
      encodings = backend.tokenizer().encode_batch(slices, true);
    } catch (const std::exception& e) {
      throw ScrubError::ner_inference(std::string("encode_batch: ") + e.what());
    }
    // Shorter rows keep the pad id and a zero mask in their tail. Rows of 5 and 8 tokens give len
    // 8, and the first ends in three masked positions.
    std::size_t len = 0;
    for (const Encoding& e : encodings) len = std::max(len, e.ids.size());
    IdTensor ids{.batch = count, .seq = len, .data = std::vector<std::int64_t>(count * len, pad)};
    IdTensor mask{.batch = count, .seq = len, .data = std::vector<std::int64_t>(count * len, 0)};
    for (std::size_t i = 0; i < count; ++i) {
      std::copy(encodings[i].ids.begin(), encodings[i].ids.end(), ids.data.begin() + i * len);
      std::copy(encodings[i].attention_mask.begin(), encodings[i].attention_mask.end(),
                mask.data.begin() + i * len);
    }
    ScoreTensor scores;
    try {
      scores = forward(backend, ids, mask);
    } catch (const std::exception& e) {
      throw ScrubError::ner_inference(std::string("forward: ") + e.what());
    }
    // The pointer arithmetic below relies on this shape, so a mismatch is raised before any score
    // is read.
    if (scores.batch != count || scores.seq != len || scores.labels == 0) {
      throw ScrubError::ner_inference("argmax: scores of shape (" + std::to_string(scores.batch) +
                                      ", " + std::to_string(scores.seq) + ", " +
                                      std::to_string(scores.labels) + ")");
    }
    for (std::size_t i = 0; i < count; ++i) {
      row.assign(len, 0);
      for (std::size_t t = 0; t < len; ++t) {
        // Scores lie row by row, then token by token: with len 8 and 9 labels, row 1 token 2
        // starts at (8 + 2) * 9 = 90.
        const float* s = scores.data.data() + (i * len + t) * scores.labels;
        // The first of equal maxima wins.
        row[t] = static_cast<std::uint32_t>(std::max_element(s, s + scores.labels) - s);
      }
      const Window& w = windows[first + i];
      for (EntitySpan& span : spans_from_row(row, encodings[i].offsets, backend.labels())) {
        // Offsets from the batch are relative to the slice; adding its start makes them offsets in
        // the full text, which redact_spans expects.
        span.start += w.start;
        span.end += w.start;
        spans[w.text].push_back(std::move(span));
      }
    }
  }
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (std::size_t t = 0; t < texts.size(); ++t) {
    out.push_back(redact_spans(texts[t], std::move(spans[t]), stats));
  }
  return out;
}

// A null backend throws even for an empty list. The cache is keyed by text alone, so one cache
// must serve a single backend.
std::vector<std::string> ner_scrub_texts_with(const NerBackend* backend, NerResultCache& cache,
                                              std::vector<std::string> texts, ScrubStats& stats) {
  if (backend == nullptr) throw ScrubError::ner_model_missing();
  if (texts.empty()) return {};
  // Each input is answered from the cache, or points at a slot of `distinct`.
  constexpr std::size_t kCached = static_cast<std::size_t>(-1);
  std::vector<std::string> out(texts.size());
  std::vector<std::size_t> slot(texts.size(), kCached);
  std::vector<std::string> distinct;
  {
    const std::lock_guard lock(cache.mutex);
    // The keys view into `texts`, which therefore must not change while this map lives.
    std::unordered_map<std::string_view, std::size_t> seen;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (auto it = cache.entries.find(texts[i]); it != cache.entries.end()) {
        out[i] = it->second;
        ++stats.ner_cache_hits;
      } else if (auto s = seen.find(texts[i]); s != seen.end()) {
        slot[i] = s->second;
      } else {
        slot[i] = distinct.size();
        seen.emplace(texts[i], distinct.size());
        distinct.push_back(texts[i]);
      }
    }
  }
  if (!distinct.empty()) {
    // A repeat inside one call counts neither as hit nor miss: for {a, b, a} with b cached, there
    // is one hit and one miss.
    stats.ner_cache_misses += distinct.size();
    std::vector<std::string> redacted = classify_and_redact(*backend, distinct, stats);
    {
      // The lock was released during inference, so two callers may compute the same text; the
      // later write replaces the earlier. If inference throws, nothing is stored.
      const std::lock_guard lock(cache.mutex);
      for (std::size_t d = 0; d < distinct.size(); ++d) cache.entries[distinct[d]] = redacted[d];
    }
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (slot[i] != kCached) out[i] = redacted[slot[i]];
    }
  }
  return out;
}

std::vector<std::string> ner_scrub_texts(std::vector<std::string> texts, ScrubStats& stats) {
  return ner_scrub_texts_with(ner_backend(), ner_result_cache(), std::move(texts), stats);
}

}  // namespace fenra::engine::trace
