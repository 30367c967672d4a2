#pragma once

// The reader of `tokenizer.json` tokenizer definitions and the encoder built from one: the text
// is normalized, cut into words and split into vocabulary pieces, each token keeping the byte
// range of the input it came from. Supported: the BertNormalizer, Precompiled (a compiled
// character map), Replace, Lowercase and Sequence normalizers; the BertPreTokenizer,
// WhitespaceSplit, Metaspace and Sequence pre-tokenizers; the WordPiece and Unigram models; the
// BertProcessing, RobertaProcessing and TemplateProcessing post-processors. Anything else is
// refused when the file is read, so a model never runs on pieces it was not trained on.
//
// A Tokenizer is immutable once read (apart from its truncation setting, which the loader sets
// once before the backend is shared) and may encode on several threads at once.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/error.hpp"

namespace fenra::engine::trace {

// A tokenizer definition that cannot be read or uses what this encoder does not carry.
class TokenizerError : public base::Error {
 public:
  using base::Error::Error;
};

struct Encoding {
  std::vector<std::int64_t> ids;
  // 1 per real token.
  std::vector<std::int64_t> attention_mask;
  // Byte range [first, second) of each token in the encoded text; empty for special tokens.
  std::vector<std::pair<std::size_t, std::size_t>> offsets;
};

class Tokenizer {
 public:
  // Reads a definition from its JSON text. Throws TokenizerError.
  static Tokenizer from_json(std::string_view json);
  // Reads the file. Throws TokenizerError (the read error included).
  static Tokenizer from_file(const std::filesystem::path& path);

  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  ~Tokenizer();

  // Truncation of batch encodings: at most `max_length` tokens with the special tokens, cut from
  // the right. A length below the number of special tokens is refused (TokenizerError).
  void set_truncation(std::size_t max_length);

  // One text, never truncated.
  Encoding encode(std::string_view text, bool add_special_tokens) const;
  // Several texts, each truncated as set by set_truncation.
  std::vector<Encoding> encode_batch(std::span<const std::string_view> texts,
                                     bool add_special_tokens) const;

  // The id of a token of the vocabulary or of the added tokens.
  std::optional<std::int64_t> token_to_id(std::string_view token) const;

  struct Impl;

 private:
  explicit Tokenizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::optional<std::size_t> truncation_;
};

}  // namespace fenra::engine::trace
