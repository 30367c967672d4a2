#pragma once

// The encoder network of the named-entity model, run on the CPU in 32-bit floats: embeddings,
// post-norm transformer layers and the linear classifier head, over weights held in a
// memory-mapped safetensors file. Immutable once built, so forward() may run on any thread.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/engine/trace/ner_backend.hpp"

namespace fenra::engine::trace {

// A safetensors file mapped read-only. Only 32-bit float tensors are served; a tensor whose
// bytes are not 4-aligned in the file is copied once, the others are read in place.
class SafeTensors {
 public:
  // Maps and checks the header: every tensor lies inside the file and its byte length matches
  // its shape. Throws NerError.
  explicit SafeTensors(const std::filesystem::path& path);
  ~SafeTensors();
  SafeTensors(const SafeTensors&) = delete;
  SafeTensors& operator=(const SafeTensors&) = delete;

  bool contains(const std::string& name) const { return tensors_.contains(name); }
  // The data of `name`, which must have exactly `shape`. Throws NerError naming the tensor.
  const float* get(const std::string& name, const std::vector<std::size_t>& shape) const;

 private:
  struct Entry {
    std::string dtype;
    std::vector<std::size_t> shape;
    std::size_t begin;  // byte offsets into the data section
    std::size_t end;
  };
  void* map_ = nullptr;
  std::size_t size_ = 0;
  const unsigned char* data_ = nullptr;
  std::map<std::string, Entry> tensors_;
  mutable std::deque<std::vector<float>> copies_;
};

enum class Activation { Gelu, Relu };

struct EncoderConfig {
  std::size_t hidden = 0;
  std::size_t layers = 0;
  std::size_t heads = 0;
  std::size_t intermediate = 0;
  std::size_t vocab = 0;
  std::size_t max_positions = 0;
  std::size_t type_vocab = 0;  // XLM-RoBERTa's token types; 0 for DistilBERT
  std::int64_t pad_token_id = 0;
  double eps = 1e-12;
  Activation activation = Activation::Gelu;
};

// Reads the backbone's standard keys from `config.json` text. Throws NerError (the missing or
// mistyped key, or a shape that cannot hold: hidden width not divisible by the heads).
EncoderConfig parse_encoder_config(std::string_view text, NerBackbone backbone);

class Encoder {
 public:
  struct Linear {
    const float* weight = nullptr;  // (out, in), row major
    const float* bias = nullptr;    // (out)
    std::size_t out = 0;
    std::size_t in = 0;
  };
  struct Norm {
    const float* weight = nullptr;
    const float* bias = nullptr;
  };
  struct Layer {
    Linear query, key, value, attn_out;
    Norm attn_norm;
    Linear ffn_in, ffn_out;
    Norm out_norm;
  };

  // Builds the backbone from `weights` (XLM-RoBERTa under "roberta.", DistilBERT at the root or
  // under "distilbert."). Throws NerError naming the tensor that is missing or misshapen.
  static std::shared_ptr<Encoder> build(std::shared_ptr<const SafeTensors> weights,
                                        const EncoderConfig& config, NerBackbone backbone);
  // Adds the head under "classifier." from the hidden width to `labels` classes.
  void build_head(std::size_t labels);

  std::size_t labels() const { return head_.out; }

  // Class scores; `mask` 1 marks a real token. Throws NerError on a shape mismatch or an id
  // outside the vocabulary.
  ScoreTensor forward(const IdTensor& ids, const IdTensor& mask) const;

 private:
  std::shared_ptr<const SafeTensors> weights_;
  EncoderConfig config_;
  NerBackbone backbone_ = NerBackbone::XlmRoberta;
  const float* word_ = nullptr;
  const float* position_ = nullptr;
  const float* type0_ = nullptr;  // token type 0, XLM-RoBERTa only
  Norm embed_norm_;
  std::vector<Layer> layers_;
  Linear head_;
};

// y = x W^T + b for `rows` rows of x. Blocked over rows and outputs; no allocation.
void linear_forward(const float* x, std::size_t rows, const Encoder::Linear& l, float* y);

}  // namespace fenra::engine::trace
