#include "fenra/engine/trace/ner_tokenizer.hpp"

#include <gtest/gtest.h>

#include "ner_test_support.hpp"

namespace fenra::engine::trace {
namespace {

using Offsets = std::vector<std::pair<std::size_t, std::size_t>>;

constexpr const char* kWordPiece = R"({
  "added_tokens": [{"id": 9, "content": "[PAD]", "special": true}],
  "normalizer": {"type": "BertNormalizer", "clean_text": true, "handle_chinese_chars": true,
                 "strip_accents": null, "lowercase": false},
  "pre_tokenizer": {"type": "BertPreTokenizer"},
  "post_processor": {"type": "BertProcessing", "sep": ["[SEP]", 2], "cls": ["[CLS]", 1]},
  "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
            "max_input_chars_per_word": 100,
            "vocab": {"[UNK]": 0, "[CLS]": 1, "[SEP]": 2, "un": 3, "##believ": 4, "##able": 5,
                      "it": 6, "!": 7, "caf": 8, "##\u00e9": 10, "\u4e2d": 11}}
})";

constexpr const char* kUnigram = R"({
  "added_tokens": [{"id": 1, "content": "<pad>", "special": true}],
  "normalizer": null,
  "pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always"},
  "post_processor": {"type": "TemplateProcessing",
    "single": [{"SpecialToken": {"id": "<s>", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
               {"SpecialToken": {"id": "</s>", "type_id": 0}}],
    "special_tokens": {"<s>": {"id": "<s>", "ids": [0], "tokens": ["<s>"]},
                       "</s>": {"id": "</s>", "ids": [2], "tokens": ["</s>"]}}},
  "model": {"type": "Unigram", "unk_id": 3,
            "vocab": [["<s>", 0], ["<pad>", 0], ["</s>", 0], ["<unk>", 0], ["\u2581", -2],
                      ["\u2581Ali", -1], ["ce", -1], ["\u2581Alice", -1.5], ["\u2581in", -1],
                      ["\u2581A", -3], ["l", -3], ["i", -3], ["c", -3], ["e", -3]]}
})";

TEST(NerTokenizer, WordPieceKeepsTheBytesOfEachPiece) {
  const Tokenizer tok = Tokenizer::from_json(kWordPiece);
  // Pieces of a word, punctuation on its own, a word no piece covers as one [UNK], a two-byte
  // letter, and a CJK ideograph split off its neighbours; control characters are dropped.
  const Encoding e = tok.encode("unbelievable it!\x01 xyz caf\u00e9\u4e2d", true);
  EXPECT_EQ(e.ids, (std::vector<std::int64_t>{1, 3, 4, 5, 6, 7, 0, 8, 10, 11, 2}));
  EXPECT_EQ(e.offsets, (Offsets{{0, 0},
                                {0, 2},
                                {2, 8},
                                {8, 12},
                                {13, 15},
                                {15, 16},
                                {18, 21},
                                {22, 25},
                                {25, 27},
                                {27, 30},
                                {0, 0}}));
  EXPECT_EQ(e.attention_mask, std::vector<std::int64_t>(11, 1));
  EXPECT_EQ(tok.encode("it", false).ids, std::vector<std::int64_t>{6});
  EXPECT_EQ(tok.token_to_id("[PAD]"), 9);
  EXPECT_EQ(tok.token_to_id("<pad>"), std::nullopt);
}

TEST(NerTokenizer, UnigramTakesTheBestSegmentation) {
  Tokenizer tok = Tokenizer::from_json(kUnigram);
  // "▁Alice" (-1.5) beats "▁Ali" + "ce" (-2); the marker of a space carries no bytes, so a
  // lone marker token has empty offsets; unknown characters in a row share one <unk>.
  const Encoding e = tok.encode("Alice  in \u20ac\u20ac", true);
  EXPECT_EQ(e.ids, (std::vector<std::int64_t>{0, 7, 4, 8, 4, 3, 2}));
  EXPECT_EQ(e.offsets, (Offsets{{0, 0}, {0, 5}, {0, 0}, {7, 9}, {0, 0}, {10, 16}, {0, 0}}));
  EXPECT_TRUE(tok.encode("", false).ids.empty());
  EXPECT_EQ(tok.token_to_id("<pad>"), 1);

  // Batch encodings are cut from the right to the truncation length, special tokens kept.
  tok.set_truncation(3);
  const std::string_view text = "Alice in Alice";
  const std::vector<Encoding> batch = tok.encode_batch(std::span(&text, 1), true);
  EXPECT_EQ(batch[0].ids, (std::vector<std::int64_t>{0, 7, 2}));
  EXPECT_EQ(tok.encode(text, true).ids.size(), 5u);
  EXPECT_THROW(tok.set_truncation(1), TokenizerError);
}

// The tiny XLM-R tokenizer normalizes as the real ones do: a compiled character map, then runs
// of spaces folded into one; each normalized character keeps the input bytes it came from.
TEST(NerTokenizer, CharacterMapAndReplaceKeepTheInputOffsets) {
  testing::TempDir tmp;
  testing::make_model(tmp.path(), "xlmr");
  const Tokenizer tok = Tokenizer::from_file(tmp.path() / "tokenizer.json");
  const Encoding plain = tok.encode("Alice Smith 1", false);
  const Encoding mapped = tok.encode("\uff21lice   Smith \u2460", false);
  EXPECT_EQ(mapped.ids, plain.ids);
  EXPECT_EQ(mapped.offsets, (Offsets{{0, 7}, {10, 15}, {16, 19}}));
  EXPECT_EQ(plain.offsets, (Offsets{{0, 5}, {6, 11}, {12, 13}}));
}

TEST(NerTokenizer, RefusesWhatItCannotRead) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"added_tokens": [], "normalizer": null, "pre_tokenizer": null, "post_processor": null})",
       "tokenizer.json: tokenizer: missing field `model`"},
      {R"({"added_tokens": [], "normalizer": null, "pre_tokenizer": null, "post_processor": null,
           "model": {"type": "WordPiece", "unk_token": "[UNK]", "vocab": {"a": 0}}})",
       "tokenizer.json: WordPiece model: `unk_token` [UNK] is not in the vocab"},
      {R"({"added_tokens": [], "normalizer": null, "pre_tokenizer": null, "post_processor": null,
           "model": {"type": "BPE", "vocab": {}}})",
       "tokenizer.json: model `BPE` is not supported"},
      {R"({"added_tokens": [], "normalizer": null, "pre_tokenizer": {"type": "ByteLevel"},
           "post_processor": null, "model": {"type": "Unigram", "vocab": []}})",
       "tokenizer.json: pre_tokenizer `ByteLevel` is not supported"},
      {"[1]", "tokenizer.json: the document must be an object"},
  };
  for (const auto& [json, text] : cases) {
    try {
      Tokenizer::from_json(json);
      ADD_FAILURE() << "accepted: " << json;
    } catch (const TokenizerError& e) {
      EXPECT_EQ(std::string(e.what()), text);
    }
  }
}

}  // namespace
}  // namespace fenra::engine::trace
