#pragma once

// The named-entity model of the `full_traces` scrubber: a multilingual token-classification
// encoder (XLM-RoBERTa base or DistilBERT) with a linear classifier head, run on the CPU in
// 32-bit floats over weights memory-mapped from `model.safetensors`.
//
// One backend per process, loaded lazily by the first caller of ner_backend() from the
// directory or model id the FENRALENS_NER_* variables name. A failed load is remembered as
// absent for the life of the process; there is no reload. The backend's mutex serialises
// inference: the redaction step holds it for a whole classification call.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "fenra/base/error.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/engine/trace/ner_tokenizer.hpp"

namespace fenra::engine::trace {

// A loading or inference failure. what() is the whole chain: each context, ": ", its cause,
// down to the innermost error.
class NerError : public base::Error {
 public:
  using base::Error::Error;
};

enum class NerBackbone { XlmRoberta, DistilBert };

// "XLM-R-base" or "DistilBERT-multilingual".
std::string_view backbone_display_name(NerBackbone backbone);
// The built-in label set, in class-id order.
std::vector<std::string> builtin_labels(NerBackbone backbone);
// The backbone FENRALENS_NER_BACKBONE selects: "distilbert" in any ASCII case, else XLM-R.
NerBackbone ner_backbone_from_env();

struct NerModelSource {
  struct LocalDir {
    std::string dir;
  };
  struct Hub {
    std::string model_id;
  };
  std::variant<LocalDir, Hub> where;
};

// The model id used when neither FENRALENS_NER_MODEL_DIR nor FENRALENS_NER_MODEL_ID is set.
std::string_view default_ner_model_id(NerBackbone backbone);
// FENRALENS_NER_MODEL_DIR (even empty), else FENRALENS_NER_MODEL_ID, else the default id.
NerModelSource ner_model_source(NerBackbone backbone);

struct NerModelFiles {
  std::filesystem::path weights;
  std::filesystem::path tokenizer;
  std::filesystem::path config;
};

// (batch, sequence) 64-bit integers, row major.
struct IdTensor {
  std::size_t batch = 0;
  std::size_t seq = 0;
  std::vector<std::int64_t> data;
};

// (batch, sequence, labels) class scores, row major.
struct ScoreTensor {
  std::size_t batch = 0;
  std::size_t seq = 0;
  std::size_t labels = 0;
  std::vector<float> data;
};

class Encoder;  // the backbone network and its head (ner_encoder.hpp)

class NerBackend {
 public:
  NerBackend(NerBackbone backbone, Tokenizer tokenizer, std::shared_ptr<const Encoder> encoder,
             std::vector<std::string> labels);
  NerBackend(NerBackend&&) noexcept;
  ~NerBackend();

  NerBackbone backbone() const { return backbone_; }
  const Tokenizer& tokenizer() const { return tokenizer_; }
  const Encoder& encoder() const { return *encoder_; }
  // Label strings by class id; the head produces exactly this many scores per token.
  const std::vector<std::string>& labels() const { return labels_; }

  // Held for a whole classification call: one inference at a time in the process.
  std::mutex& inference_mutex() const { return *mutex_; }

 private:
  NerBackbone backbone_;
  Tokenizer tokenizer_;
  std::shared_ptr<const Encoder> encoder_;
  std::vector<std::string> labels_;
  // Behind a pointer so that a loader can hand the backend out by value.
  std::unique_ptr<std::mutex> mutex_ = std::make_unique<std::mutex>();
};

// The three files of a model directory; nothing is checked before loading.
NerModelFiles ner_model_files_in_dir(const std::filesystem::path& dir);

// The loaders: config, labels, weights, classifier head, tokenizer with truncation at 512
// tokens. Throw NerError with the failing step's context.
NerBackend load_xlm_r_backend(const std::filesystem::path& weights,
                              const std::filesystem::path& tokenizer,
                              const std::filesystem::path& config);
NerBackend load_distilbert_backend(const std::filesystem::path& weights,
                                   const std::filesystem::path& tokenizer,
                                   const std::filesystem::path& config);
NerBackend load_backend(NerBackbone backbone, const NerModelFiles& files);

// Reads the environment, fetches or locates the files and loads them; announces the outcome on
// the log and standard error. Never throws: a failure is nullptr.
std::unique_ptr<NerBackend> load_ner_backend();

// Class scores for `ids` and `mask` (1 for a real token, 0 for a pad position). Throw NerError.
ScoreTensor forward_xlm_r(const NerBackend& backend, const IdTensor& ids, const IdTensor& mask);
ScoreTensor forward_distilbert(const NerBackend& backend, const IdTensor& ids,
                               const IdTensor& mask);

// The numbered labels of a model's `id2label` object: each member, taken in ascending byte order
// of the member names, whose name reads as an unsigned 64-bit decimal (one optional leading '+',
// leading zeros allowed, nothing else) and whose value is a string. Nothing for a non-object.
std::vector<std::pair<std::uint64_t, std::string>> label_map_entries(
    const base::json::Value& id2label);

// The labels a `config.json` declares (`id2label`, else `num_labels` against the built-in set).
// Throws NerError with the texts of the label rule.
std::vector<std::string> ner_labels_from_config(std::string_view config_text, NerBackbone backbone);

}  // namespace fenra::engine::trace
