/*
 * Runs a token classifier on the CPU: token ids and a mask go in, one row of class scores per
 * token comes out. The weights file is mapped and its header checked first, and the JSON
 * configuration supplies the sizes that Encoder::build demands of the tensors. build gathers raw
 * pointers into that data, so the encoder shares ownership of it. build_head must follow, since
 * forward refuses to run without a head. forward then takes one working array through embeddings,
 * attention and feed-forward steps, with linear_forward doing the matrix products.
 */
#include "ner_encoder.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"

namespace fenra::engine::trace {
namespace {

using base::json::Value;

std::string shape_text(const std::vector<std::size_t>& shape) {
  std::string out = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(shape[i]);
  }
  return out + "]";
}

// Accepts plain digits only, so -1, 1.0 and 1e3 all throw. Nineteen digits is the cap because the
// largest such value, just under 10^19, still fits in 64 bits, whose limit is about 1.8 * 10^19;
// the loop below therefore cannot overflow.
std::uint64_t unsigned_of(const Value& v, const std::string& what) {
  if (!v.is_number()) throw NerError(what + " must be an unsigned integer");
  const std::string& text = v.as_number().text;
  std::uint64_t n = 0;
  if (text.empty() || text.size() > 19 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    throw NerError(what + " must be an unsigned integer, not " + text);
  }
  for (char c : text) n = n * 10 + static_cast<std::uint64_t>(c - '0');
  return n;
}

}  // namespace

// ---- safetensors ---------------------------------------------------------------------------

SafeTensors::SafeTensors(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw NerError(std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    throw NerError(std::strerror(err));
  }
  size_ = static_cast<std::size_t>(st.st_size);
  // The first 8 bytes hold the header length. This test also keeps size_ - 8 from wrapping around
  // below, and keeps a zero length away from mmap, which rejects it.
  if (size_ < 8) {
    ::close(fd);
    throw NerError("file of " + std::to_string(size_) + " bytes is too short for a header");
  }
  map_ = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
  // The mapping outlives the descriptor, so fd is closed at once; errno is saved first because
  // close() may change it.
  const int err = errno;
  ::close(fd);
  if (map_ == MAP_FAILED) {
    map_ = nullptr;
    throw NerError(std::strerror(err));
  }
  // A constructor that throws never has its destructor run, so from here on a failure must unmap
  // by hand; the catch at the end does so and passes the error on.
  try {
    const auto* bytes = static_cast<const unsigned char*>(map_);
    std::uint64_t header_len = 0;
    // The length is little-endian, so the loop starts at the last byte and shifts upward. Bytes 2c
    // 01 followed by six zeros give (0x01 << 8) | 0x2c = 300.
    for (int i = 7; i >= 0; --i) header_len = (header_len << 8) | bytes[i];
    if (header_len > size_ - 8) {
      throw NerError("header of " + std::to_string(header_len) + " bytes runs past the end of a " +
                     std::to_string(size_) + "-byte file (truncated?)");
    }
    const std::string_view header(reinterpret_cast<const char*>(bytes + 8), header_len);
    Value root;
    try {
      root = base::json::parse_bytes(header);
    } catch (const std::exception& e) {
      throw NerError(std::string("header: ") + e.what());
    }
    if (!root.is_object()) throw NerError("header must be a JSON object");
    // Tensor offsets count from here, the byte after the JSON, not from the start of the file. A
    // 1000-byte file with a 192-byte header has its data at byte 200 and a data_len of 800.
    data_ = bytes + 8 + header_len;
    const std::size_t data_len = size_ - 8 - header_len;
    for (const auto& [name, info] : root.as_object()) {
      if (name == "__metadata__") continue;
      const std::string what = "tensor `" + name + "`";
      if (!info.is_object()) throw NerError(what + " must be described by an object");
      const Value* dtype = info.find("dtype");
      const Value* shape = info.find("shape");
      const Value* offsets = info.find("data_offsets");
      if (dtype == nullptr || !dtype->is_string() || shape == nullptr || !shape->is_array() ||
          offsets == nullptr || !offsets->is_array() || offsets->as_array().size() != 2) {
        throw NerError(what + " needs dtype, shape and data_offsets");
      }
      Entry e{.dtype = dtype->as_string(), .shape = {}, .begin = 0, .end = 0};
      std::uint64_t count = 1;
      for (const Value& d : shape->as_array()) {
        const std::uint64_t dim = unsigned_of(d, what + " shape");
        // Keeps the element count within an eighth of the 64-bit range before multiplying, so that
        // count * 4 below cannot wrap. A zero dimension skips the test, which would divide by
        // zero, and makes the count 0.
        if (dim != 0 && count > std::numeric_limits<std::uint64_t>::max() / 8 / dim) {
          throw NerError(what + " shape overflows");
        }
        count *= dim;
        e.shape.push_back(dim);
      }
      e.begin = unsigned_of(offsets->as_array()[0], what + " data_offsets");
      e.end = unsigned_of(offsets->as_array()[1], what + " data_offsets");
      if (e.begin > e.end || e.end > data_len) {
        throw NerError(what + " bytes [" + std::to_string(e.begin) + ", " + std::to_string(e.end) +
                       ") lie outside the " + std::to_string(data_len) +
                       "-byte data section (truncated?)");
      }
      // Four bytes per element: shape [2, 3] must span 24 bytes. Other element types have only
      // their range checked, and get() turns them away.
      if (e.dtype == "F32" && e.end - e.begin != count * 4) {
        throw NerError(what + " holds " + std::to_string(e.end - e.begin) + " bytes for shape " +
                       shape_text(e.shape));
      }
      tensors_.emplace(name, std::move(e));
    }
  } catch (...) {
    ::munmap(map_, size_);
    map_ = nullptr;
    throw;
  }
}

SafeTensors::~SafeTensors() {
  if (map_ != nullptr) ::munmap(map_, size_);
}

// The pointer returned is good only while this object lives, whether it leads into the mapping or
// into a copy. Shapes must agree in rank too: [768] does not match [1, 768].
const float* SafeTensors::get(const std::string& name,
                              const std::vector<std::size_t>& shape) const {
  auto it = tensors_.find(name);
  if (it == tensors_.end()) throw NerError("tensor `" + name + "` is missing");
  const Entry& e = it->second;
  if (e.dtype != "F32") {
    throw NerError("tensor `" + name + "` is " + e.dtype + "; weights are read as F32 only");
  }
  if (e.shape != shape) {
    throw NerError("tensor `" + name + "` has shape " + shape_text(e.shape) + ", expected " +
                   shape_text(shape));
  }
  const unsigned char* p = data_ + e.begin;
  // A header length that is not a multiple of 4 can leave the data off a float boundary. Reading
  // floats through such a pointer is undefined behaviour, so those bytes are copied out instead.
  if (reinterpret_cast<std::uintptr_t>(p) % alignof(float) == 0) {
    return reinterpret_cast<const float*>(p);
  }
  // Growing a deque at its end leaves existing elements where they are, so pointers handed out by
  // earlier calls stay valid.
  std::vector<float>& copy = copies_.emplace_back((e.end - e.begin) / sizeof(float));
  std::memcpy(copy.data(), p, e.end - e.begin);
  return copy.data();
}

// ---- configuration -------------------------------------------------------------------------

EncoderConfig parse_encoder_config(std::string_view text, NerBackbone backbone) {
  Value root;
  try {
    root = base::json::parse_bytes(text);
  } catch (const std::exception& e) {
    throw NerError(e.what());
  }
  if (!root.is_object()) throw NerError("config.json must hold a JSON object");
  auto need = [&](const char* key) -> const Value& {
    const Value* v = root.find(key);
    if (v == nullptr) throw NerError(std::string("missing field `") + key + "`");
    return *v;
  };
  auto count = [&](const char* key) {
    return static_cast<std::size_t>(unsigned_of(need(key), std::string("`") + key + "`"));
  };
  auto number = [&](const char* key) {
    const Value& v = need(key);
    if (!v.is_number()) throw NerError(std::string("`") + key + "` must be a number");
    return std::strtod(v.as_number().text.c_str(), nullptr);
  };
  auto text_of = [&](const char* key) -> const std::string& {
    const Value& v = need(key);
    if (!v.is_string()) throw NerError(std::string("`") + key + "` must be a string");
    return v.as_string();
  };
  auto activation = [](const std::string& name) {
    if (name == "gelu") return Activation::Gelu;
    if (name == "relu") return Activation::Relu;
    throw NerError("activation `" + name + "` is not supported (gelu, relu)");
  };
  EncoderConfig c;
  if (backbone == NerBackbone::XlmRoberta) {
    c.hidden = count("hidden_size");
    c.eps = number("layer_norm_eps");
    // Both dropout rates must be present and numeric, but their values are dropped, as forward()
    // applies no dropout.
    number("attention_probs_dropout_prob");
    number("hidden_dropout_prob");
    c.heads = count("num_attention_heads");
    const std::string& position = text_of("position_embedding_type");
    if (position != "absolute") {
      throw NerError("position_embedding_type `" + position + "` is not supported (absolute)");
    }
    c.intermediate = count("intermediate_size");
    c.activation = activation(text_of("hidden_act"));
    c.layers = count("num_hidden_layers");
    c.vocab = count("vocab_size");
    c.max_positions = count("max_position_embeddings");
    c.type_vocab = count("type_vocab_size");
    c.pad_token_id = static_cast<std::int64_t>(count("pad_token_id"));
    // forward() adds row 0 of the token type table to each token, so the table needs at least one
    // row.
    if (c.type_vocab == 0) throw NerError("`type_vocab_size` must be at least 1");
  } else {
    c.vocab = count("vocab_size");
    c.hidden = count("dim");
    c.layers = count("n_layers");
    c.heads = count("n_heads");
    c.intermediate = count("hidden_dim");
    c.activation = activation(text_of("activation"));
    c.max_positions = count("max_position_embeddings");
    number("initializer_range");
    c.pad_token_id = static_cast<std::int64_t>(count("pad_token_id"));
    if (const Value* p = root.find("position_embedding_type");
        p != nullptr && !(p->is_string() && p->as_string() == "absolute") && !p->is_null()) {
      throw NerError("position_embedding_type must be `absolute`");
    }
    c.eps = 1e-12;
  }
  // Each head works on hidden / heads columns: 768 over 12 gives 64. The zero test on heads must
  // precede the modulo, which would otherwise divide by zero.
  if (c.hidden == 0 || c.heads == 0 || c.hidden % c.heads != 0) {
    throw NerError("hidden width " + std::to_string(c.hidden) + " does not divide into " +
                   std::to_string(c.heads) + " attention heads");
  }
  if (c.vocab == 0 || c.max_positions == 0 || c.intermediate == 0) {
    throw NerError(
        "vocab_size, max_position_embeddings and the feed-forward width must be positive");
  }
  return c;
}

// ---- building ------------------------------------------------------------------------------

std::shared_ptr<Encoder> Encoder::build(std::shared_ptr<const SafeTensors> weights,
                                        const EncoderConfig& config, NerBackbone backbone) {
  auto enc = std::make_shared<Encoder>();
  enc->weights_ = std::move(weights);
  enc->config_ = config;
  enc->backbone_ = backbone;
  const SafeTensors& w = *enc->weights_;
  const std::size_t h = config.hidden;
  // get() checks each shape here, once, which is why the loops in forward() can index the weights
  // without bounds tests. Weight rows stand for outputs: a layer from 768 to 3072 is asked for as
  // {3072, 768}.
  auto linear = [&](const std::string& name, std::size_t out, std::size_t in) {
    return Linear{.weight = w.get(name + ".weight", {out, in}),
                  .bias = w.get(name + ".bias", {out}),
                  .out = out,
                  .in = in};
  };
  auto norm = [&](const std::string& name) {
    return Norm{.weight = w.get(name + ".weight", {h}), .bias = w.get(name + ".bias", {h})};
  };
  // The tensor names of one layer, after its prefix, in the order of Layer's members.
  struct LayerNames {
    const char* query;
    const char* key;
    const char* value;
    const char* attn_out;
    const char* attn_norm;
    const char* ffn_in;
    const char* ffn_out;
    const char* out_norm;
  };
  // Two name tables let one loop build both backbones, whose layers differ in names but not in
  // structure. Keep the order exact: query, key and value have the same shape, so get() would not
  // notice a swap.
  static constexpr LayerNames kXlmRoberta = {"attention.self.query",
                                             "attention.self.key",
                                             "attention.self.value",
                                             "attention.output.dense",
                                             "attention.output.LayerNorm",
                                             "intermediate.dense",
                                             "output.dense",
                                             "output.LayerNorm"};
  static constexpr LayerNames kDistilBert = {
      "attention.q_lin", "attention.k_lin", "attention.v_lin", "attention.out_lin",
      "sa_layer_norm",   "ffn.lin1",        "ffn.lin2",        "output_layer_norm"};
  std::string e;
  std::string layer_root;
  if (backbone == NerBackbone::XlmRoberta) {
    e = "roberta.embeddings.";
    layer_root = "roberta.encoder.layer.";
  } else {
    // Checkpoints name the tensors with or without the model-type prefix.
    const std::string root =
        w.contains("distilbert.embeddings.word_embeddings.weight") ? "distilbert." : "";
    e = root + "embeddings.";
    layer_root = root + "transformer.layer.";
  }
  enc->word_ = w.get(e + "word_embeddings.weight", {config.vocab, h});
  enc->position_ = w.get(e + "position_embeddings.weight", {config.max_positions, h});
  if (backbone == NerBackbone::XlmRoberta) {
    // This is the start of the table, hence the row for token type 0. It stays null for
    // DistilBERT, and forward() skips the addition on that sign.
    enc->type0_ = w.get(e + "token_type_embeddings.weight", {config.type_vocab, h});
  }
  enc->embed_norm_ = norm(e + "LayerNorm");
  const LayerNames& n = backbone == NerBackbone::XlmRoberta ? kXlmRoberta : kDistilBert;
  enc->layers_.reserve(config.layers);
  for (std::size_t i = 0; i < config.layers; ++i) {
    const std::string p = layer_root + std::to_string(i) + ".";
    enc->layers_.push_back(Layer{
        .query = linear(p + n.query, h, h),
        .key = linear(p + n.key, h, h),
        .value = linear(p + n.value, h, h),
        .attn_out = linear(p + n.attn_out, h, h),
        .attn_norm = norm(p + n.attn_norm),
        .ffn_in = linear(p + n.ffn_in, config.intermediate, h),
        .ffn_out = linear(p + n.ffn_out, h, config.intermediate),
        .out_norm = norm(p + n.out_norm),
    });
  }
  return enc;
}

// The caller's label count must equal the first dimension of classifier.weight, or get() throws.
// The assignment comes after both lookups, so a failed call leaves head_ as it was.
void Encoder::build_head(std::size_t labels) {
  head_ = Linear{.weight = weights_->get("classifier.weight", {labels, config_.hidden}),
                 .bias = weights_->get("classifier.bias", {labels}),
                 .out = labels,
                 .in = config_.hidden};
}

// ---- forward -------------------------------------------------------------------------------

namespace {

using v4 = float __attribute__((vector_size(16)));

// Goes through memcpy because the addresses are only float-aligned, while dereferencing a v4
// pointer would call for 16-byte alignment.
inline v4 load4(const float* p) {
  v4 r;
  std::memcpy(&r, p, sizeof r);
  return r;
}

inline float sum4(v4 v) { return (v[0] + v[1]) + (v[2] + v[3]); }

// Four partial sums advance side by side and are added at the end, then the leftover elements
// follow singly: n = 10 takes two vector steps and two single ones. The additions run in another
// order than in a plain loop, so the last bits can differ from one.
inline float dot(const float* a, const float* b, std::size_t n) {
  v4 acc = {0, 0, 0, 0};
  std::size_t k = 0;
  for (; k + 4 <= n; k += 4) acc += load4(a + k) * load4(b + k);
  float s = sum4(acc);
  for (; k < n; ++k) s += a[k] * b[k];
  return s;
}

// Normalizes each row by itself, in place, with sums in double to limit rounding over wide rows. A
// positive eps under the root keeps the division finite when a row is constant: 3, 3, 3 has
// variance 0, so each element becomes 0 and only n.bias remains.
void layer_norm(float* x, std::size_t rows, std::size_t width, const Encoder::Norm& n, double eps) {
  for (std::size_t r = 0; r < rows; ++r) {
    float* row = x + r * width;
    double mean = 0;
    for (std::size_t i = 0; i < width; ++i) mean += row[i];
    mean /= static_cast<double>(width);
    double var = 0;
    for (std::size_t i = 0; i < width; ++i) var += (row[i] - mean) * (row[i] - mean);
    var /= static_cast<double>(width);
    const auto inv = static_cast<float>(1.0 / std::sqrt(var + eps));
    const auto m = static_cast<float>(mean);
    for (std::size_t i = 0; i < width; ++i) row[i] = (row[i] - m) * inv * n.weight[i] + n.bias[i];
  }
}

void activate(float* x, std::size_t count, Activation a) {
  if (a == Activation::Relu) {
    for (std::size_t i = 0; i < count; ++i) x[i] = std::max(x[i], 0.0f);
    return;
  }
  constexpr float kInvSqrt2 = 0.70710678118654752440f;
  // The exact erf form of GELU, not the tanh approximation: 1 gives 0.5 * (1 + 0.6827) = 0.8413,
  // and -1 gives -0.1587.
  for (std::size_t i = 0; i < count; ++i) x[i] = 0.5f * x[i] * (1.0f + std::erf(x[i] * kInvSqrt2));
}

}  // namespace

namespace {

// Single-threaded product. y is written while later rows of x are still unread, so the two must
// not overlap. Tiles go first, then an odd last output, then leftover rows: 6 rows by 5 outputs
// take two tiles, four dot() calls for the fifth output, and ten for the last two rows.
void linear_rows(const float* x, std::size_t rows, const Encoder::Linear& l, float* y) {
  const std::size_t in = l.in;
  const std::size_t out = l.out;
  std::size_t i = 0;
  // Tiles of 4 rows by 2 outputs: each loaded stretch of x and W serves several sums.
  for (; i + 4 <= rows; i += 4) {
    const float* x0 = x + i * in;
    const float* x1 = x0 + in;
    const float* x2 = x1 + in;
    const float* x3 = x2 + in;
    std::size_t j = 0;
    for (; j + 2 <= out; j += 2) {
      const float* w0 = l.weight + j * in;
      const float* w1 = w0 + in;
      // The digits give row and output: a21 sums row x2 against w1. Its total lands in s at 2 *
      // row + output, here s[5].
      v4 a00 = {0, 0, 0, 0}, a01 = a00, a10 = a00, a11 = a00, a20 = a00, a21 = a00, a30 = a00,
         a31 = a00;
      std::size_t k = 0;
      for (; k + 4 <= in; k += 4) {
        const v4 wa = load4(w0 + k);
        const v4 wb = load4(w1 + k);
        const v4 r0 = load4(x0 + k), r1 = load4(x1 + k), r2 = load4(x2 + k), r3 = load4(x3 + k);
        a00 += r0 * wa;
        a01 += r0 * wb;
        a10 += r1 * wa;
        a11 += r1 * wb;
        a20 += r2 * wa;
        a21 += r2 * wb;
        a30 += r3 * wa;
        a31 += r3 * wb;
      }
      float s[8] = {sum4(a00), sum4(a01), sum4(a10), sum4(a11),
                    sum4(a20), sum4(a21), sum4(a30), sum4(a31)};
      for (; k < in; ++k) {
        s[0] += x0[k] * w0[k];
        s[1] += x0[k] * w1[k];
        s[2] += x1[k] * w0[k];
        s[3] += x1[k] * w1[k];
        s[4] += x2[k] * w0[k];
        s[5] += x2[k] * w1[k];
        s[6] += x3[k] * w0[k];
        s[7] += x3[k] * w1[k];
      }
      for (std::size_t r = 0; r < 4; ++r) {
        y[(i + r) * out + j] = s[2 * r] + l.bias[j];
        y[(i + r) * out + j + 1] = s[2 * r + 1] + l.bias[j + 1];
      }
    }
    for (; j < out; ++j) {
      for (std::size_t r = 0; r < 4; ++r) {
        y[(i + r) * out + j] = dot(x + (i + r) * in, l.weight + j * in, in) + l.bias[j];
      }
    }
  }
  for (; i < rows; ++i) {
    for (std::size_t j = 0; j < out; ++j) {
      y[i * out + j] = dot(x + i * in, l.weight + j * in, in) + l.bias[j];
    }
  }
}

}  // namespace

void linear_forward(const float* x, std::size_t rows, const Encoder::Linear& l, float* y) {
  // A large product is shared among a few threads by blocks of rows; each writes its own rows.
  constexpr double kWorkPerThread = 4e6;  // multiply-adds
  const double work = static_cast<double>(rows) * static_cast<double>(l.out * l.in);
  // hardware_concurrency() may return 0 when the count is unknown, hence the floor of 1. The
  // smallest of three limits then wins. For 16 rows through a 768 by 768 layer the work is 9.4
  // million multiply-adds, so with enough cores the last limit decides: 2 + 1 = 3.
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t threads = std::min({std::min<std::size_t>(cores, 8), rows / 4 + 1,
                                        static_cast<std::size_t>(work / kWorkPerThread) + 1});
  if (threads <= 1) {
    linear_rows(x, rows, l, y);
    return;
  }
  // Rounds up to a multiple of 4 so that only the last block can leave rows for the slower one-row
  // loop. For 16 rows and 3 threads, 16 / 3 = 5 becomes 8, so two blocks of 8 run. The number of
  // threads started thus follows from the block size, not directly from threads.
  const std::size_t block = std::max<std::size_t>(4, (rows / threads + 3) / 4 * 4);
  std::vector<std::thread> pool;
  pool.reserve(threads);
  for (std::size_t first = 0; first < rows; first += block) {
    const std::size_t count = std::min(block, rows - first);
    // first and count are copied because they are gone or changed by the time the thread reads
    // them; l can be a reference since the joins below finish before this function returns.
    pool.emplace_back([=, &l] { linear_rows(x + first * l.in, count, l, y + first * l.out); });
  }
  for (std::thread& t : pool) t.join();
}

ScoreTensor Encoder::forward(const IdTensor& ids, const IdTensor& mask) const {
  if (ids.batch != mask.batch || ids.seq != mask.seq || ids.data.size() != ids.batch * ids.seq ||
      mask.data.size() != mask.batch * mask.seq) {
    throw NerError("ids and mask shapes differ");
  }
  if (head_.weight == nullptr) throw NerError("classifier head not built");
  const std::size_t b = ids.batch;
  const std::size_t len = ids.seq;
  const std::size_t n = b * len;
  const std::size_t h = config_.hidden;
  const std::size_t heads = config_.heads;
  const std::size_t d = h / heads;
  ScoreTensor out{.batch = b, .seq = len, .labels = head_.out, .data = {}};
  if (n == 0) return out;

  std::vector<float> x(n * h);
  for (std::size_t r = 0; r < b; ++r) {
    // XLM-RoBERTa numbers real tokens from pad_token_id + 1 and gives pads pad_token_id;
    // DistilBERT numbers positions from 0.
    std::int64_t seen = 0;
    for (std::size_t t = 0; t < len; ++t) {
      const std::int64_t id = ids.data[r * len + t];
      // The id turns into a pointer offset below with no further test, so negative and too large
      // ids must stop here.
      if (id < 0 || static_cast<std::size_t>(id) >= config_.vocab) {
        throw NerError("token id " + std::to_string(id) + " is outside the vocabulary of " +
                       std::to_string(config_.vocab));
      }
      std::int64_t pos = static_cast<std::int64_t>(t);
      if (backbone_ == NerBackbone::XlmRoberta) {
        // With pad_token_id 1, three real tokens and a pad get positions 2, 3, 4 and 1. The table
        // must therefore be longer than the row: 514 positions serve at most 512 real tokens.
        // Padding is recognised by id here, not by the mask.
        pos = config_.pad_token_id;
        if (id != config_.pad_token_id) pos += ++seen;
      }
      if (pos < 0 || static_cast<std::size_t>(pos) >= config_.max_positions) {
        throw NerError("position " + std::to_string(pos) + " is beyond the " +
                       std::to_string(config_.max_positions) + " position embeddings");
      }
      float* row = x.data() + (r * len + t) * h;
      const float* we = word_ + static_cast<std::size_t>(id) * h;
      const float* pe = position_ + static_cast<std::size_t>(pos) * h;
      for (std::size_t i = 0; i < h; ++i) row[i] = we[i] + pe[i];
      if (type0_ != nullptr) {
        for (std::size_t i = 0; i < h; ++i) row[i] += type0_[i];
      }
    }
  }
  layer_norm(x.data(), n, h, embed_norm_, config_.eps);

  std::vector<float> q(n * h), k(n * h), v(n * h), ctx(n * h), tmp(n * h);
  std::vector<float> ffn(n * config_.intermediate);
  std::vector<float> scores(len);
  std::vector<float> bias(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Adding the lowest float to a masked key's score drives its softmax weight to 0. Minus
    // infinity would turn a fully masked row into NaN once top is subtracted; with a finite value,
    // such a row gets equal weights instead.
    bias[i] = mask.data[i] != 0 ? 0.0f : std::numeric_limits<float>::lowest();
  }
  const float scale = 1.0f / std::sqrt(static_cast<float>(d));
  for (const Layer& layer : layers_) {
    linear_forward(x.data(), n, layer.query, q.data());
    linear_forward(x.data(), n, layer.key, k.data());
    linear_forward(x.data(), n, layer.value, v.data());
    for (std::size_t r = 0; r < b; ++r) {
      const std::size_t base = r * len;
      for (std::size_t hd = 0; hd < heads; ++hd) {
        // Each head owns d adjacent columns of q, k, v and ctx: with h = 768 and 12 heads, head 3
        // covers columns 192 to 255 and scale is 1 / sqrt(64) = 0.125. Both i and j stay within
        // base, so a token attends only to its own batch row.
        const std::size_t col = hd * d;
        for (std::size_t i = 0; i < len; ++i) {
          const float* qi = q.data() + (base + i) * h + col;
          float top = std::numeric_limits<float>::lowest();
          for (std::size_t j = 0; j < len; ++j) {
            scores[j] = dot(qi, k.data() + (base + j) * h + col, d) * scale + bias[base + j];
            top = std::max(top, scores[j]);
          }
          float total = 0;
          for (std::size_t j = 0; j < len; ++j) {
            // With the largest score subtracted, the top exponent is 0, so exp cannot overflow and
            // total is at least 1. The weights do not change: scores 1000 and 999 become exp(0)
            // and exp(-1), which give 0.731 and 0.269.
            scores[j] = std::exp(scores[j] - top);
            total += scores[j];
          }
          float* ci = ctx.data() + (base + i) * h + col;
          // ctx still holds the previous layer's values, and the loop below only adds.
          std::fill(ci, ci + d, 0.0f);
          for (std::size_t j = 0; j < len; ++j) {
            const float p = scores[j] / total;
            const float* vj = v.data() + (base + j) * h + col;
            for (std::size_t c = 0; c < d; ++c) ci[c] += p * vj[c];
          }
        }
      }
    }
    linear_forward(ctx.data(), n, layer.attn_out, tmp.data());
    // The residual is added before normalizing. Swapping the two steps would raise no error but
    // would change the scores, since the weights belong to post-norm layers.
    for (std::size_t i = 0; i < n * h; ++i) x[i] += tmp[i];
    layer_norm(x.data(), n, h, layer.attn_norm, config_.eps);
    linear_forward(x.data(), n, layer.ffn_in, ffn.data());
    activate(ffn.data(), ffn.size(), config_.activation);
    linear_forward(ffn.data(), n, layer.ffn_out, tmp.data());
    for (std::size_t i = 0; i < n * h; ++i) x[i] += tmp[i];
    layer_norm(x.data(), n, h, layer.out_norm, config_.eps);
  }
  // Scores are the head's raw outputs, with no softmax. Masked positions get rows as well, since
  // the mask only hides tokens from attention.
  out.data.resize(n * head_.out);
  linear_forward(x.data(), n, head_, out.data.data());
  return out;
}

}  // namespace fenra::engine::trace
