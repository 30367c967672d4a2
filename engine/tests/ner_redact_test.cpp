/*
 * Checks how token classes become redacted text, first step by step and then as a whole. Class ids
 * and byte offsets turn into entity spans, spans turn into numbered placeholders, and finally
 * crafted models run the full path with a result cache and counters. The caller owns the cache and
 * the counters and passes them to successive calls, so the expected counts depend on call order.
 */
#include "fenra/engine/trace/ner_redact.hpp"

#include <gtest/gtest.h>

#include "fenra/engine/trace/scrub_walk.hpp"
#include "ner_test_support.hpp"

namespace fenra::engine::trace {
namespace {

using testing::make_model;
using testing::TempDir;

// The index is the class id, so 1 is B-PER and 4 is I-LOC. The last two entries lack a B- or I-
// prefix to test those label forms.
const std::vector<std::string> kLabels = {"O", "B-PER", "I-PER", "B-LOC", "I-LOC", "PER", "XX-PER"};

TEST(NerTagging, SpansFollowTheBIRule) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> ids;  // one class per token; tokens are 2 bytes, 1 apart
    std::vector<EntitySpan> spans;
  };
  const std::vector<Case> cases = {
      {"B then I is one span", {1, 2, 0}, {{0, 5, "PER"}}},
      {"B then B is two", {1, 1}, {{0, 2, "PER"}, {3, 5, "PER"}}},
      {"I with nothing open opens one", {0, 2, 2}, {{3, 8, "PER"}}},
      {"B-PER then I-LOC is two", {1, 4}, {{0, 2, "PER"}, {3, 5, "LOC"}}},
      {"a bare label continues itself", {5, 5}, {{0, 5, "PER"}}},
      {"a dash elsewhere never continues", {6, 6}, {{0, 2, "PER"}, {3, 5, "PER"}}},
      {"a class id beyond the labels is O", {1, 9, 2}, {{0, 2, "PER"}, {6, 8, "PER"}}},
      {"an entity still open at the end ends at its last token", {0, 0, 3}, {{6, 8, "LOC"}}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::size_t, std::size_t>> offsets;
    // Token i covers bytes 3i up to but not including 3i + 2. Tokens 0 and 1 joined therefore span
    // 0 to 5, with the gap byte between them included.
    for (std::size_t i = 0; i < c.ids.size(); ++i) offsets.emplace_back(3 * i, 3 * i + 2);
    EXPECT_EQ(spans_from_row(c.ids, offsets, kLabels), c.spans) << c.name;
  }
  // Special tokens (empty offsets) and pad positions beyond the encoding close a span.
  const std::vector<std::pair<std::size_t, std::size_t>> offsets = {{0, 0}, {0, 2}, {2, 2}, {3, 5}};
  // Token 1 opens 0 to 2 and the empty token 2 closes it. Token 3 is an I-PER with nothing open,
  // so it starts a second span at 3. The fifth class has no offset and adds nothing.
  EXPECT_EQ(spans_from_row(std::vector<std::uint32_t>{1, 1, 2, 2, 2}, offsets, kLabels),
            (std::vector<EntitySpan>{{0, 2, "PER"}, {3, 5, "PER"}}));
}

TEST(NerTagging, PlaceholdersNumberPerTypeInOrder) {
  ScrubStats stats;
  // Out of order on entry; an overlapping span and one past the end are skipped.
  const std::string out = redact_spans(
      "Ann met Bob in Rome",
      {{15, 19, "LOC"}, {8, 11, "PER"}, {0, 3, "PER"}, {1, 4, "PER"}, {17, 40, "LOC"}}, stats);
  // In order of start, 1 to 4 overlaps 0 to 3 and is skipped, and 17 to 40 exceeds the 19 bytes of
  // text. Numbers run from left to right within a type, so Ann is 1 and Bob is 2.
  EXPECT_EQ(out, "[PER_1] met [PER_2] in [LOC_1]");
  EXPECT_EQ(stats.entities_redacted, 3u);
  EXPECT_EQ(redact_spans("untouched", {}, stats), "untouched");
}

std::string words(std::size_t n, const char* word) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += std::string(i == 0 ? "" : " ") + word;
  return out;
}

TEST(NerRedact, CraftedModelsReplaceWhatTheyTag) {
  for (const auto& [name, backbone] : {std::pair{"xlmr", NerBackbone::XlmRoberta},
                                       std::pair{"distilbert", NerBackbone::DistilBert}}) {
    SCOPED_TRACE(name);
    TempDir tmp;
    make_model(tmp.path(), name, /*crafted=*/true);
    const NerBackend backend = load_backend(backbone, ner_model_files_in_dir(tmp.path()));
    NerResultCache cache;
    ScrubStats stats;
    const std::string sentence = "Alice Smith lives in Paris";
    const auto out =
        ner_scrub_texts_with(&backend, cache, {sentence, sentence, "the river", ""}, stats);
    EXPECT_EQ(out, (std::vector<std::string>{"[PER_1] lives in [LOC_1]", "[PER_1] lives in [LOC_1]",
                                             "the river", ""}));
    // The three distinct texts count once each, the empty one included. The repeated sentence adds
    // neither a hit nor a second pair of entities.
    EXPECT_EQ(stats.ner_cache_misses, 3u);
    EXPECT_EQ(stats.ner_cache_hits, 0u);
    EXPECT_EQ(stats.entities_redacted, 2u);

    // From the cache: no model, no new entities.
    ScrubStats again;
    EXPECT_EQ(ner_scrub_texts_with(&backend, cache, {sentence}, again),
              std::vector<std::string>{"[PER_1] lives in [LOC_1]"});
    EXPECT_EQ(again, (ScrubStats{.ner_cache_hits = 1}));
    EXPECT_TRUE(ner_scrub_texts_with(&backend, cache, {}, again).empty());
    EXPECT_EQ(again, (ScrubStats{.ner_cache_hits = 1}));

    // A long text is cut into windows of 192 tokens: a name in the last one is found too.
    const std::string long_text = "Alice " + words(998, "the") + " Paris";
    // 1 + 998 + 1 tokens make five full windows of 192 and a sixth of 40, which holds "Paris".
    EXPECT_EQ(backend.tokenizer().encode(long_text, false).ids.size(), 1000u);
    EXPECT_EQ(ner_scrub_texts_with(&backend, cache, {long_text}, again)[0],
              "[PER_1] " + words(998, "the") + " [LOC_1]");
    // A name split by a window boundary becomes two placeholders of its type.
    const std::string split = words(191, "the") + " Alice Smith";
    // The 191 words and "Alice" fill the first window exactly, so "Smith" opens the second, and
    // spans are not joined across windows.
    EXPECT_EQ(ner_scrub_texts_with(&backend, cache, {split}, again)[0],
              words(191, "the") + " [PER_1] [PER_2]");
  }
}

TEST(NerRedact, FailuresLeaveNothingRedactedOrCached) {
  ScrubStats stats;
  NerResultCache cache;
  try {
    // The missing model is reported even though there are no texts to scrub.
    ner_scrub_texts_with(nullptr, cache, {}, stats);
    ADD_FAILURE() << "no model accepted";
  } catch (const ScrubError& e) {
    EXPECT_EQ(e.kind(), ScrubError::Kind::NerModelMissing);
  }

  // Too few position embeddings for the window: the forward pass fails.
  TempDir tmp;
  // Six embeddings cover positions 0 to 5, and the batch below reaches position 6.
  make_model(tmp.path(), "xlmr", /*crafted=*/true, {"--max-pos", "6"});
  const NerBackend backend =
      load_backend(NerBackbone::XlmRoberta, ner_model_files_in_dir(tmp.path()));
  try {
    ner_scrub_texts_with(&backend, cache, {"Alice", "Alice Smith lives in Paris"}, stats);
    ADD_FAILURE() << "forward pass beyond its positions accepted";
  } catch (const ScrubError& e) {
    EXPECT_EQ(e.kind(), ScrubError::Kind::NerInference);
    EXPECT_EQ(std::string(e.what()),
              "NER inference failed: forward: backbone forward: position 6 is beyond the 6 "
              "position embeddings");
  }
  // The short text is not cached either: one failing forward pass discards the results of the
  // whole call.
  EXPECT_TRUE(cache.entries.empty());
  // Misses are counted before the model runs, so they remain after the failure, while no entity is
  // counted.
  EXPECT_EQ(stats, (ScrubStats{.ner_cache_misses = 2}));
}

}  // namespace
}  // namespace fenra::engine::trace
