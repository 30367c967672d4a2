/*
 * Checks model loading and the forward passes on small generated models in temporary directories.
 * Logits are compared with a numpy reference run through a script, and the linear product with
 * plain sums. Load failures are provoked by damaging a fresh copy of a good model and matching
 * parts of the error text. The rest covers label lists, the environment variables that pick
 * backbone and model source, and the process-wide model, which is loaded once per process and
 * therefore tested in child processes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/trace/ner_backend.hpp"
#include "fenra/engine/trace/ner_redact.hpp"
#include "fenra/engine/trace/scrub_walk.hpp"
#include "ner_test_support.hpp"
#include "trace/ner_encoder.hpp"

namespace fenra::engine::trace {
namespace {

namespace fs = std::filesystem;
using base::json::Array;
using base::json::Value;
using testing::make_model;
using testing::ScopedEnv;
using testing::TempDir;

// Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream closes at the end of the statement, so the text is fully on disk before the
// next reader, such as the script, opens the file.
void write_file(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Replaces the first `from` of a file's text.
void edit_file(const fs::path& p, const std::string& from, const std::string& to) {
  std::string text = read_file(p);
  const std::size_t at = text.find(from);
  // A missing pattern is a fatal failure, but it leaves only this function: the caller carries on
  // with the file unchanged.
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
  write_file(p, text);
}

// Rebuilds the row-major tensor as nested JSON arrays. With seq 5, row 1 column 2 is data[1 * 5 +
// 2], element 7.
Value matrix(const IdTensor& t) {
  Array rows;
  for (std::size_t r = 0; r < t.batch; ++r) {
    Array row;
    for (std::size_t c = 0; c < t.seq; ++c) row.emplace_back(t.data[r * t.seq + c]);
    rows.emplace_back(std::move(row));
  }
  return Value(std::move(rows));
}

// Finding the files and loading them share one try block, so a NerError from either step comes
// back as its text.
std::string load_error(NerBackbone backbone, const fs::path& dir) {
  try {
    load_backend(backbone, ner_model_files_in_dir(dir));
  } catch (const NerError& e) {
    return e.what();
  }
  return "loaded";
}

// Our forward pass against the script's numpy one, on the same weights and token ids.
TEST(NerForward, LogitsMatchTheNumpyReference) {
  // The texts differ in length, so the shorter rows are padded and the mask has work to do.
  const std::vector<std::string> texts = {"Alice Smith lives in Paris.",
                                          "Bob works at Acme Corp and the river", "call me",
                                          "zzqx unknown wording, Berlin!"};
  for (const auto& [name, backbone] : {std::pair{"xlmr", NerBackbone::XlmRoberta},
                                       std::pair{"distilbert", NerBackbone::DistilBert}}) {
    SCOPED_TRACE(name);
    TempDir tmp;
    make_model(tmp.path(), name);
    const NerBackend backend = load_backend(backbone, ner_model_files_in_dir(tmp.path()));
    EXPECT_EQ(backend.labels().size(), backbone == NerBackbone::XlmRoberta ? 7u : 9u);

    std::vector<std::string_view> views(texts.begin(), texts.end());
    const std::vector<Encoding> enc = backend.tokenizer().encode_batch(views, true);
    // The longest encoding sets the width of the whole batch.
    std::size_t len = 0;
    for (const Encoding& e : enc) len = std::max(len, e.ids.size());
    // The pad id depends on the backbone's vocabulary. Both tensors start filled, ids with this
    // value and mask with 0, so copying a row of 3 tokens into width 5 leaves two pad ids whose
    // mask is 0.
    const std::int64_t pad = backbone == NerBackbone::XlmRoberta ? 1 : 0;
    IdTensor ids{
        .batch = enc.size(), .seq = len, .data = std::vector<std::int64_t>(enc.size() * len, pad)};
    IdTensor mask{
        .batch = enc.size(), .seq = len, .data = std::vector<std::int64_t>(enc.size() * len, 0)};
    for (std::size_t i = 0; i < enc.size(); ++i) {
      std::copy(enc[i].ids.begin(), enc[i].ids.end(), ids.data.begin() + i * len);
      std::copy(enc[i].attention_mask.begin(), enc[i].attention_mask.end(),
                mask.data.begin() + i * len);
    }
    // Keeps the comparison from passing on a batch with next to nothing in it.
    ASSERT_GT(len, 4u);
    const ScoreTensor ours = backbone == NerBackbone::XlmRoberta
                                 ? forward_xlm_r(backend, ids, mask)
                                 : forward_distilbert(backend, ids, mask);
    // Checked before the loops below, which index ours.data without bounds checks.
    ASSERT_EQ(ours.data.size(), enc.size() * len * backend.labels().size());

    // The script receives the ids and mask already padded, so both sides compute on the same input
    // and no tokenizer difference can enter the comparison.
    base::json::Object batch;
    batch.push_back("ids", matrix(ids));
    batch.push_back("mask", matrix(mask));
    write_file(tmp.path() / "in.json", base::json::write_compact(Value(std::move(batch))));
    testing::run_tool({"forward", tmp.path().string(), (tmp.path() / "in.json").string(),
                       (tmp.path() / "out.json").string()});
    const Value ref = base::json::parse(read_file(tmp.path() / "out.json"));
    const Array& rows = ref.find("logits")->as_array();
    ASSERT_EQ(rows.size(), enc.size());
    double worst = 0;
    for (std::size_t r = 0; r < rows.size(); ++r) {
      for (std::size_t t = 0; t < len; ++t) {
        // The reference is nested by row, token and class, while ours is flat. With len 10 and 7
        // labels, row 1, token 2, class 3 sits at (1 * 10 + 2) * 7 + 3 = 87. Pad positions are
        // compared too, since t runs to len.
        const Array& scores = rows[r].as_array()[t].as_array();
        for (std::size_t c = 0; c < scores.size(); ++c) {
          const double want = std::strtod(scores[c].as_number().text.c_str(), nullptr);
          worst = std::max(worst, std::abs(want - ours.data[(r * len + t) * ours.labels + c]));
        }
      }
    }
    // The bound is on the largest absolute difference over the whole batch, not on an average that
    // could hide one bad logit.
    EXPECT_LT(worst, 1e-4);
  }
}

// The blocked product, on shapes that leave remainders in every tile and are large enough to be
// shared among threads, against the plain sums.
TEST(NerForward, BlockedProductMatchesPlainSums) {
  // All three sizes are odd, so no even tile size divides them evenly.
  const std::size_t rows = 257, out = 201, in = 301;
  std::vector<float> x(rows * in), w(out * in), b(out), y(rows * out);
  // The remainder lies in 0 to 100, which gives inputs from -1 to 1; i = 1 gives (37 - 50) / 50 =
  // -0.26. The cast to int comes before the subtraction because an unsigned value below 50 would
  // wrap around. The weights are built the same way from 0 to 96.
  for (std::size_t i = 0; i < x.size(); ++i)
    x[i] = static_cast<float>(static_cast<int>(i * 37 % 101) - 50) / 50;
  for (std::size_t i = 0; i < w.size(); ++i)
    w[i] = static_cast<float>(static_cast<int>(i * 53 % 97) - 48) / 48;
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<float>(i) / 100;
  // The weight is laid out with one row of `in` values per output, which is why the check below
  // reads w[o * in + k].
  linear_forward(x.data(), rows, {.weight = w.data(), .bias = b.data(), .out = out, .in = in},
                 y.data());
  double worst = 0;
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t o = 0; o < out; ++o) {
      // The reference sums in double, so its own rounding stays far below the bound of 1e-3.
      double want = b[o];
      for (std::size_t k = 0; k < in; ++k) want += double(x[r * in + k]) * w[o * in + k];
      worst = std::max(worst, std::abs(want - y[r * out + o]));
    }
  }
  EXPECT_LT(worst, 1e-3);
}

// What a model directory can get wrong, each refused with the step that found it.
TEST(NerLoad, BadFilesAreRefusedWithTheirStep) {
  // `damage` changes a fresh copy of the good model. Each part in `expected` must occur somewhere
  // in the error; their order is not checked, and the temporary path between them stays open.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    std::vector<std::string> expected;  // parts of the error text
  };
  const std::vector<Case> cases = {
      {"truncated weights",
       [](const fs::path& d) {
         // Half of the file still holds the complete header, so the fault shows up at a tensor
         // whose bytes lie past the end. The next case cuts to 100 bytes, which ends inside the
         // header itself.
         fs::resize_file(d / "model.safetensors", fs::file_size(d / "model.safetensors") / 2);
       },
       {"mmap ", "model.safetensors: tensor `", "outside the", "truncated?"}},
      {"weights shorter than their header",
       [](const fs::path& d) { fs::resize_file(d / "model.safetensors", 100); },
       {"mmap ", "header of ", "runs past the end of a 100-byte file"}},
      {"tokenizer without its model",
       [](const fs::path& d) { edit_file(d / "tokenizer.json", "\"model\":", "\"modell\":"); },
       {"load tokenizer ", "tokenizer.json: tokenizer: missing field `model`"}},
      {"tokenizer with an unknown normalizer",
       [](const fs::path& d) {
         // The old normalizer object moves under the key `unused`, so the file stays valid JSON
         // and only the unsupported type can be the cause.
         edit_file(d / "tokenizer.json", "\"normalizer\": {",
                   "\"normalizer\": {\"type\": \"NFKC\"}, \"unused\": {");
       },
       {"load tokenizer ", "normalizer `NFKC` is not supported"}},
      {"config wider than the weights",
       [](const fs::path& d) {
         // Only the config changes; the stored tensors remain 16 wide. The first dimension, which
         // falls between the expected parts, is not pinned.
         edit_file(d / "config.json", "\"hidden_size\": 16", "\"hidden_size\": 32");
       },
       {"build XLM-RoBERTa backbone: tensor `roberta.embeddings.word_embeddings.weight` has shape "
        "[",
        ", 16], expected [", ", 32]"}},
      {"config heads that do not divide the width",
       [](const fs::path& d) {
         // 16 divided by 3 leaves 1. This is refused while the config is parsed, so no tensor
         // shape is involved.
         edit_file(d / "config.json", "\"num_attention_heads\": 2", "\"num_attention_heads\": 3");
       },
       {"parse XLM-RoBERTa configuration from config.json: hidden width 16 does not divide into 3 "
        "attention heads"}},
      {"config without a standard key",
       [](const fs::path& d) { edit_file(d / "config.json", "\"vocab_size\"", "\"vocab_sizes\""); },
       {"parse XLM-RoBERTa configuration from config.json: missing field `vocab_size`"}},
      {"labels that the head does not produce",
       [](const fs::path& d) {
         // Two labels now ask for a classifier of two rows, but the weights still have seven. The
         // original map stays in the file under the key `x`.
         edit_file(d / "config.json", "\"id2label\": {",
                   "\"id2label\": {\"0\": \"O\", \"1\": \"B-PER\"}, \"x\": {");
       },
       {"classifier head linear: tensor `classifier.weight` has shape [7, 16], expected [2, 16]"}},
      {"no config.json",
       [](const fs::path& d) { fs::remove(d / "config.json"); },
       {"read ", "config.json: "}},
  };
  TempDir tmp;
  make_model(tmp.path() / "good", "xlmr");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = tmp.path() / "case";
    // The copy of the previous case has to go first: fs::copy without options reports an error for
    // files that already exist, and damage would otherwise pile up.
    fs::remove_all(dir);
    fs::copy(tmp.path() / "good", dir);
    c.damage(dir);
    const std::string error = load_error(NerBackbone::XlmRoberta, dir);
    for (const std::string& part : c.expected)
      EXPECT_NE(error.find(part), std::string::npos) << error;
  }
  // The source of all the copies still loads, so the errors above come from the damage and not
  // from the generated model.
  EXPECT_EQ(load_error(NerBackbone::XlmRoberta, tmp.path() / "good"), "loaded");
}

// Labels come from the usable entries of id2label. Without one, the built-in set is used if
// num_labels is absent or equals that set's size; any other size is an error.
TEST(NerLoad, LabelListFromTheConfig) {
  const auto xlmr = NerBackbone::XlmRoberta;
  using L = std::vector<std::string>;
  // id2label ordered by its integer keys; num_labels is then not consulted.
  EXPECT_EQ(
      ner_labels_from_config(R"({"id2label": {"1": "B-PER", "0": "O"}, "num_labels": 5})", xlmr),
      (L{"O", "B-PER"}));
  // Keys need not be contiguous; "+2" reads as 2; "x", "-1" and a non-string value are dropped.
  EXPECT_EQ(ner_labels_from_config(
                R"({"id2label": {"+2": "B", "x": "X", "-1": "N", "0": "A", "5": 7}})", xlmr),
            (L{"A", "B"}));
  // Nothing usable: the built-in set, unless num_labels says another size.
  EXPECT_EQ(ner_labels_from_config(R"({"id2label": {"x": "X"}})", xlmr), builtin_labels(xlmr));
  // 9 is the size of DistilBERT's built-in set, so it is accepted here, whereas 7 is refused for
  // the same backbone below.
  EXPECT_EQ(ner_labels_from_config(R"({"num_labels": 9})", NerBackbone::DistilBert).size(), 9u);
  auto error = [](const char* config, NerBackbone backbone) {
    try {
      ner_labels_from_config(config, backbone);
    } catch (const NerError& e) {
      return std::string(e.what());
    }
    return std::string("accepted");
  };
  EXPECT_EQ(error(R"({"num_labels": 5})", xlmr),
            "config.json missing id2label and num_labels != 7; cannot infer label set");
  EXPECT_EQ(error(R"({"num_labels": 7})", NerBackbone::DistilBert),
            "config.json missing id2label and num_labels != 9; cannot infer label set");
  // A repeated top-level field is refused outright, even though the second map alone would be
  // usable.
  EXPECT_NE(error(R"({"id2label": {}, "id2label": {"0": "O"}})", xlmr)
                .find("parse HF metadata from config.json: duplicate field `id2label`"),
            std::string::npos);
}

// The label map is read in the byte order of its member names, not in file order nor by number;
// the loader then orders by number, keeping member order among members naming one number.
TEST(NerLoad, LabelMapEntriesInMemberNameOrder) {
  using Entries = std::vector<std::pair<std::uint64_t, std::string>>;
  const auto entries = [](const char* id2label) {
    return label_map_entries(base::json::parse(id2label));
  };
  // Byte order puts "1" before "10" because a prefix sorts first.
  EXPECT_EQ(entries(R"({"10": "c", "1": "b", "0": "a"})"), (Entries{{0, "a"}, {1, "b"}, {10, "c"}}));
  // "007" comes before "1" since the byte '0' is lower than '1', although 7 is the larger number.
  EXPECT_EQ(entries(R"({"1": "one", "007": "seven"})"), (Entries{{7, "seven"}, {1, "one"}}));
  // '+' sorts below the digits and '0' below '3', hence p, z, c. Entries naming the same number
  // are all kept.
  EXPECT_EQ(entries(R"({"3": "c", "+3": "p", "03": "z"})"),
            (Entries{{3, "p"}, {3, "z"}, {3, "c"}}));
  // Only plain digits with an optional single '+' count as a key. The largest 64-bit value is
  // accepted, and one more is dropped instead of wrapping to 0.
  EXPECT_EQ(entries(R"({"-1": "a", "1.0": "b", "x": "c", " 1": "d", "": "e", "+": "f", "-": "g",)"
                    R"( "++1": "h", "18446744073709551616": "i", "18446744073709551615": "j"})"),
            (Entries{{18446744073709551615u, "j"}}));
  // A value that is not a string drops its own entry only.
  EXPECT_EQ(entries(R"({"0": 1, "1": null, "2": {}, "3": "ok"})"), (Entries{{3, "ok"}}));
  // A map that is not an object yields no entries and no error.
  EXPECT_EQ(entries(R"(["O"])"), Entries{});

  // After ordering by number, "1" leads and the three names for 3 follow in member order.
  // Duplicates are not merged, so the list has four labels for two distinct numbers.
  EXPECT_EQ(ner_labels_from_config(R"({"id2label": {"3": "c", "+3": "p", "03": "z", "1": "a"}})",
                                   NerBackbone::XlmRoberta),
            (std::vector<std::string>{"a", "p", "z", "c"}));
}

TEST(NerLoad, BackboneAndSourceFromTheEnvironment) {
  // Letter case is ignored but blanks are not trimmed, so " distilbert" does not match. An unknown
  // value selects XLM-R without an error.
  for (const auto& [value, backbone] :
       {std::pair{"DistilBERT", NerBackbone::DistilBert},
        std::pair{"distilbert", NerBackbone::DistilBert},
        std::pair{" distilbert", NerBackbone::XlmRoberta},
        std::pair{"xlm-r", NerBackbone::XlmRoberta}, std::pair{"bert", NerBackbone::XlmRoberta}}) {
    ScopedEnv env("FENRALENS_NER_BACKBONE", value);
    EXPECT_EQ(ner_backbone_from_env(), backbone) << value;
  }
  ::unsetenv("FENRALENS_NER_BACKBONE");
  EXPECT_EQ(ner_backbone_from_env(), NerBackbone::XlmRoberta);

  ::unsetenv("FENRALENS_NER_MODEL_DIR");
  ::unsetenv("FENRALENS_NER_MODEL_ID");
  // std::get throws when the source is a local directory, so this also checks which kind of source
  // was chosen.
  auto hub_id = [](const NerModelSource& s) {
    return std::get<NerModelSource::Hub>(s.where).model_id;
  };
  EXPECT_EQ(hub_id(ner_model_source(NerBackbone::DistilBert)),
            default_ner_model_id(NerBackbone::DistilBert));
  {
    ScopedEnv id("FENRALENS_NER_MODEL_ID", "owner/model");
    EXPECT_EQ(hub_id(ner_model_source(NerBackbone::XlmRoberta)), "owner/model");
    // The directory wins over the id, even when empty.
    ScopedEnv dir("FENRALENS_NER_MODEL_DIR", "");
    EXPECT_EQ(
        std::get<NerModelSource::LocalDir>(ner_model_source(NerBackbone::XlmRoberta).where).dir,
        "");
  }
}

// The process-wide model: loaded once from the environment, announced, then used by the
// full_traces walk. Each case runs in a child process, whose model cell starts empty.
TEST(NerProcessBackend, LoadsFromTheModelDirectoryAndScrubsFullTraces) {
  TempDir tmp;
  // Written before the child process starts, so the child finds the model ready on disk.
  make_model(tmp.path(), "xlmr", /*crafted=*/true);
  // The child must exit with 0 and its stderr must match the pattern. The directory takes
  // precedence, so neither the model id nor the endpoint on port 1 plays a part in the load. All
  // conditions fold into the exit code, and _Exit ends the child without running destructors.
  // `notes` keeps its "Alice", so the two entities counted are the person and the place in
  // `thought_content`.
  EXPECT_EXIT(
      {
        ::setenv("FENRALENS_NER_MODEL_DIR", tmp.path().c_str(), 1);
        ::setenv("FENRALENS_NER_MODEL_ID", "owner/never-fetched", 1);
        ::setenv("HF_ENDPOINT", "http://127.0.0.1:1", 1);
        base::log::Capture capture;
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) threads.emplace_back([] { (void)ner_backend(); });
        for (auto& t : threads) t.join();
        // Four first callers, one load.
        const auto events = capture.events();
        const bool one_load = events.size() == 1 && events[0].level == base::log::Level::kInfo &&
                              events[0].target == "fenra_persist::pipeline::scrub::ner::backend";
        base::json::Object trace;
        trace.push_back("thought_content", Value("Alice Smith lives in Paris"));
        trace.push_back("notes", Value("Alice"));
        const ScrubbedTrace out =
            scrub_trace(Value(std::move(trace)), records::TraceLevel::FullTraces);
        const bool ok =
            one_load && ner_backend() != nullptr && out.ner_ran &&
            out.trace.find("thought_content")->as_string() == "[PER_1] lives in [LOC_1]" &&
            out.trace.find("notes")->as_string() == "Alice" && out.stats.entities_redacted == 2;
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0),
      "\\[fenralens_core\\] NER backend ready \\(fenra-cpu-f32 / XLM-R-base\\): 7 labels");
}

// The directory exists but is empty, so the load stops at reading config.json. That failure is
// remembered: ner_backend() still returns null after the child has put a complete model there.
// Scrubbing is refused even for an empty list of texts, so a missing model cannot go unnoticed
// when there is nothing to scrub.
TEST(NerProcessBackend, AFailedLoadStaysAbsentAndFullTracesIsRefused) {
  TempDir tmp;
  EXPECT_EXIT(
      {
        ::setenv("FENRALENS_NER_MODEL_DIR", tmp.path().c_str(), 1);
        const bool absent = ner_backend() == nullptr;
        std::vector<std::string> none;
        ScrubStats stats;
        bool refused = false;
        try {
          ner_scrub_texts(none, stats);
        } catch (const ScrubError& e) {
          refused = e.kind() == ScrubError::Kind::NerModelMissing;
        }
        // A model appearing later changes nothing: there is no reload.
        make_model(tmp.path(), "xlmr");
        std::_Exit(absent && refused && ner_backend() == nullptr ? 0 : 1);
      },
      ::testing::ExitedWithCode(0),
      "\\[fenralens_core\\] NER backend load failed: read .*config\\.json: ");
}

}  // namespace
}  // namespace fenra::engine::trace
