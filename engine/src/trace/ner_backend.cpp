/*
 * Chooses, loads and runs the named-entity model used in scrubbing. Environment variables select
 * the backbone and where its files come from; load_backend then turns config, weights and
 * tokenizer into one NerBackend, and the forward functions run its encoder on token ids and a
 * mask. Loading steps throw NerError with the failing step named in front, and load_ner_backend
 * turns such a failure into a logged null. ner_backend() holds the one instance for the process,
 * so callers have to handle a null pointer.
 */
#include "fenra/engine/trace/ner_backend.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <algorithm>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/trace/ner_hub.hpp"
#include "fenra/engine/trace/scrub_walk.hpp"
#include "ner_encoder.hpp"
#include "scrub_text.hpp"

namespace fenra::engine::trace {
namespace {

constexpr std::string_view kLogTarget = "fenra_persist::pipeline::scrub::ner::backend";
// Handed to the tokenizer when a backend is loaded, so it applies to both backbones.
constexpr std::size_t kTruncation = 512;

// Runs `step`, putting `context` in front of any failure it raises.
template <typename F>
auto with_context(const std::string& context, F&& step) {
  // Returns whatever the step returns. Any std::exception comes out as a NerError, so its original
  // type is lost and only its text survives: a missing config gives "read /m/config.json: No such
  // file or directory".
  try {
    return step();
  } catch (const std::exception& e) {
    throw NerError(context + ": " + e.what());
  }
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  // A value that is not valid UTF-8 counts as unset. A variable set to nothing still counts as set
  // and gives an empty string.
  if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::string read_text(const std::filesystem::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  // errno has to be read straight after the failed open, before another library call can change
  // it.
  if (f == nullptr) throw NerError(std::strerror(errno));
  std::string text;
  char buffer[65536];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
  // fread returns 0 both at the end of the file and on an error, and only ferror tells them apart.
  // It must be asked before fclose, after which the stream can no longer be used.
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) throw NerError("read error");
  return text;
}

}  // namespace

std::vector<std::pair<std::uint64_t, std::string>> label_map_entries(
    const base::json::Value& id2label) {
  std::vector<std::pair<std::uint64_t, std::string>> out;
  // A missing or non-object map is not an error here; the empty result lets the caller fall back
  // to the built-in labels.
  if (!id2label.is_object()) return out;
  // The members in ascending byte order of their names, whatever order the file gave them in.
  std::vector<const base::json::Object::Member*> members;
  // The pointers refer into id2label, so the sort moves no labels; they stay valid because the map
  // is not changed here.
  for (const auto& member : id2label.as_object()) members.push_back(&member);
  std::stable_sort(members.begin(), members.end(),
                   [](const auto* a, const auto* b) { return a->first < b->first; });
  for (const auto* member : members) {
    const auto& [name, label] = *member;
    if (!label.is_string()) continue;
    std::string_view digits = name;
    // One leading plus is accepted, so "+1" and "1" both name 1 and both are kept. A name that is
    // empty or just "+" is skipped.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) continue;
    std::uint64_t n = 0;
    bool ok = true;
    for (char c : digits) {
      // Tests for overflow before multiplying. With n = 1844674407370955161 a next digit of 5
      // gives exactly UINT64_MAX and passes, while 6 lowers the bound to 1844674407370955160 and
      // is rejected. A bad name drops that member alone, not the whole map.
      if (c < '0' || c > '9' || n > (UINT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10) {
        ok = false;
        break;
      }
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (ok) out.emplace_back(n, label.as_string());
  }
  return out;
}

std::string_view backbone_display_name(NerBackbone backbone) {
  return backbone == NerBackbone::DistilBert ? "DistilBERT-multilingual" : "XLM-R-base";
}

// Used when the config names no labels. There are nine for DistilBERT, which adds the two DATE
// labels, and seven for XLM-R; ner_labels_from_config compares num_labels with these sizes.
std::vector<std::string> builtin_labels(NerBackbone backbone) {
  if (backbone == NerBackbone::DistilBert) {
    return {"O", "B-DATE", "I-DATE", "B-PER", "I-PER", "B-ORG", "I-ORG", "B-LOC", "I-LOC"};
  }
  return {"O", "B-PER", "I-PER", "B-ORG", "I-ORG", "B-LOC", "I-LOC"};
}

NerBackbone ner_backbone_from_env() {
  std::string value = env_text("FENRALENS_NER_BACKBONE").value_or("");
  // Lowercases ASCII letters only, so "DistilBERT" matches. An unset variable or any other value,
  // even "distilbert" with a trailing space, selects XLM-R.
  for (char& c : value) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return value == "distilbert" ? NerBackbone::DistilBert : NerBackbone::XlmRoberta;
}

std::string_view default_ner_model_id(NerBackbone backbone) {
  return backbone == NerBackbone::DistilBert ? "Davlan/distilbert-base-multilingual-cased-ner-hrl"
                                             : "Davlan/xlm-roberta-base-wikiann-ner";
}

// A local directory wins over a hub id, and the backbone's default id is used only when neither is
// set. The backbone is chosen separately, so a custom model has to match it.
NerModelSource ner_model_source(NerBackbone backbone) {
  if (auto dir = env_text("FENRALENS_NER_MODEL_DIR")) return {NerModelSource::LocalDir{*dir}};
  if (auto id = env_text("FENRALENS_NER_MODEL_ID")) return {NerModelSource::Hub{*id}};
  return {NerModelSource::Hub{std::string(default_ner_model_id(backbone))}};
}

NerModelFiles ner_model_files_in_dir(const std::filesystem::path& dir) {
  return {dir / "model.safetensors", dir / "tokenizer.json", dir / "config.json"};
}

// Labels named in the config win, and num_labels is then not compared with them. Without usable
// names the built-in list is returned, provided that num_labels is absent or equal to its size: 9
// with XLM-R, which has seven, throws.
std::vector<std::string> ner_labels_from_config(std::string_view config_text,
                                                NerBackbone backbone) {
  base::json::Value id2label;
  std::optional<std::uint64_t> num_labels;
  with_context("parse HF metadata from config.json", [&] {
    base::json::Reader reader(config_text);
    bool seen_map = false;
    bool seen_count = false;
    reader.begin_object();
    while (auto key_view = reader.next_key()) {
      const std::string key(*key_view);
      if (key == "id2label") {
        // std::exchange sets the flag and returns its former value, so the first occurrence passes
        // and the second throws.
        if (std::exchange(seen_map, true)) throw reader.error("duplicate field `id2label`");
        id2label = reader.read_value();
      } else if (key == "num_labels") {
        if (std::exchange(seen_count, true)) throw reader.error("duplicate field `num_labels`");
        // An explicit null counts as no number given, though it still marks the field as seen.
        if (!reader.take_null()) num_labels = reader.read_integer<std::uint64_t>();
      } else {
        reader.skip_value();
      }
    }
    reader.finish();
    return 0;
  });
  // Ordered by number; of two members naming one number the earlier in member order comes first.
  std::vector<std::pair<std::uint64_t, std::string>> entries = label_map_entries(id2label);
  // Needed because byte order puts "10" before "2". The sort must be stable to keep ties in member
  // order: "+1" stays ahead of "1", since '+' is the lower byte.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  if (!entries.empty()) {
    std::vector<std::string> labels;
    labels.reserve(entries.size());
    for (auto& [id, label] : entries) labels.push_back(std::move(label));
    return labels;
  }
  std::vector<std::string> builtin = builtin_labels(backbone);
  if (num_labels && *num_labels != builtin.size()) {
    throw NerError("config.json missing id2label and num_labels != " +
                   std::to_string(builtin.size()) + "; cannot infer label set");
  }
  return builtin;
}

NerBackend::NerBackend(NerBackbone backbone, Tokenizer tokenizer,
                       std::shared_ptr<const Encoder> encoder, std::vector<std::string> labels)
    : backbone_(backbone),
      tokenizer_(std::move(tokenizer)),
      encoder_(std::move(encoder)),
      labels_(std::move(labels)) {}

NerBackend::NerBackend(NerBackend&&) noexcept = default;
NerBackend::~NerBackend() = default;

// The config comes first because the encoder's shape and the labels both depend on it, and the
// labels must be known before the classifier head can be sized. Any failing step throws, so a
// partly built backend is never returned.
NerBackend load_backend(NerBackbone backbone, const NerModelFiles& files) {
  const bool xlmr = backbone == NerBackbone::XlmRoberta;
  const std::string config_text =
      with_context("read " + files.config.string(), [&] { return read_text(files.config); });
  const EncoderConfig config =
      with_context(xlmr ? "parse XLM-RoBERTa configuration from config.json"
                        : "parse DistilBERT configuration from config.json",
                   [&] { return parse_encoder_config(config_text, backbone); });
  std::vector<std::string> labels = ner_labels_from_config(config_text, backbone);
  auto weights = with_context("mmap " + files.weights.string(),
                              [&] { return std::make_shared<const SafeTensors>(files.weights); });
  std::shared_ptr<Encoder> encoder =
      with_context(xlmr ? "build XLM-RoBERTa backbone" : "build DistilBERT backbone",
                   [&] { return Encoder::build(weights, config, backbone); });
  with_context("classifier head linear", [&] {
    // One output per label, so the head's width and the backend's label list agree. This has to
    // happen while the encoder is still held as non-const; NerBackend keeps it as a pointer to
    // const.
    encoder->build_head(labels.size());
    return 0;
  });
  Tokenizer tokenizer = with_context("load tokenizer " + files.tokenizer.string(),
                                     [&] { return Tokenizer::from_file(files.tokenizer); });
  try {
    tokenizer.set_truncation(kTruncation);
  } catch (const std::exception& e) {
    throw NerError(std::string("set truncation: ") + e.what());
  }
  return NerBackend(backbone, std::move(tokenizer), std::move(encoder), std::move(labels));
}

NerBackend load_xlm_r_backend(const std::filesystem::path& weights,
                              const std::filesystem::path& tokenizer,
                              const std::filesystem::path& config) {
  return load_backend(NerBackbone::XlmRoberta, {weights, tokenizer, config});
}

NerBackend load_distilbert_backend(const std::filesystem::path& weights,
                                   const std::filesystem::path& tokenizer,
                                   const std::filesystem::path& config) {
  return load_backend(NerBackbone::DistilBert, {weights, tokenizer, config});
}

// Any std::exception from choosing, fetching or loading the files ends as a null result, so a
// missing model does not stop the process. Both outcomes go to the log and to stderr, for example
// "NER backend ready (fenra-cpu-f32 / XLM-R-base): 7 labels".
std::unique_ptr<NerBackend> load_ner_backend() {
  const NerBackbone backbone = ner_backbone_from_env();
  try {
    const NerModelSource source = ner_model_source(backbone);
    const NerModelFiles files =
        std::holds_alternative<NerModelSource::LocalDir>(source.where)
            ? ner_model_files_in_dir(std::get<NerModelSource::LocalDir>(source.where).dir)
            : fetch_ner_model_files(std::get<NerModelSource::Hub>(source.where).model_id);
    auto backend = std::make_unique<NerBackend>(load_backend(backbone, files));
    const std::string line = "NER backend ready (fenra-cpu-f32 / " +
                             std::string(backbone_display_name(backbone)) +
                             "): " + std::to_string(backend->labels().size()) + " labels";
    base::log::info(kLogTarget, line);
    std::cerr << "[fenralens_core] " << line << std::endl;
    return backend;
  } catch (const std::exception& e) {
    const std::string line = std::string("NER backend load failed: ") + e.what();
    base::log::error(kLogTarget, line);
    std::cerr << "[fenralens_core] " << line << std::endl;
    return nullptr;
  }
}

const NerBackend* ner_backend() {
  // Loaded once, by the first caller; concurrent first callers wait for it. A failed load
  // stays absent for the life of the process.
  static std::once_flag once;
  static std::unique_ptr<NerBackend> backend;
  // A failed load returns null rather than throwing, so call_once counts it as done. An exception
  // leaving the lambda would leave the flag unset and make the next caller load again.
  std::call_once(once, [] { backend = load_ner_backend(); });
  // The static keeps ownership, so callers must not delete the pointer.
  return backend.get();
}

ScoreTensor forward_xlm_r(const NerBackend& backend, const IdTensor& ids, const IdTensor& mask) {
  // Token types are all zero; the encoder adds type 0's embedding to every position.
  return with_context("backbone forward", [&] { return backend.encoder().forward(ids, mask); });
}

ScoreTensor forward_distilbert(const NerBackend& backend, const IdTensor& ids,
                               const IdTensor& mask) {
  // The mask must hold one entry per position: a batch of 2 with seq 8 needs 16. The check runs
  // outside with_context, so its message carries no "backbone forward" prefix.
  if (mask.data.size() != mask.batch * mask.seq) throw NerError("mask dims: shape mismatch");
  return with_context("backbone forward", [&] { return backend.encoder().forward(ids, mask); });
}

}  // namespace fenra::engine::trace
