// The dimension matcher against its physical limit: canonicalize_dimension over a mix of
// dimensions (conforming, versionless, malformed, unregistered), against bare PCRE2 JIT matching
// of the same dimensions against the patterns its walk tries: one whole-text expression per
// registry family, built from the family's segments and the registry's own segment patterns
// (with and without the trailing version segment). The walk passes over a family whose first
// segment is a literal other than the dimension's first segment, so the bare side does too; a
// second figure tries every family. The ratios (bare / matcher time, 1.0 = no overhead over the
// regular expressions) are printed as counters.

#include <benchmark/benchmark.h>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <chrono>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/federation/namespaces/dimension_matcher.hpp"
#include "fenra/federation/namespaces/registry.hpp"
#include "fenra/federation/namespaces/whole_text_pattern.hpp"

namespace {

namespace json = fenra::base::json;
namespace ns = fenra::federation::namespaces;

const char* const kDimensions[] = {
    "trust:charter:v1",
    "consent:replication:v1",
    "membership:proposal:v1",
    "trace:complete:v1",
    "audit_chain:hash_continuity:v1",
    "licensure:medical_board:v2",
    "accord:invoke:drill:d7:v1",
    "capacity_assurance:reversible_pending:cooking:v1",
    "transparency_log:cosigned:1024:v1",
    "provenance:build_manifest:app:locale:en-GB:v1",
    "trust:charter",
    "membership:invite:v1",
    "nosuchfamily:x:v1",
    "Trust:charter:v1",
};

std::string text_or(const json::Value* value, std::string fallback) {
  return value != nullptr && value->is_string() ? value->as_string() : std::move(fallback);
}

std::string quoted_literal(const std::string& text) { return "\\Q" + text + "\\E"; }

struct FamilyExpression {
  std::string expression;
  std::string first_literal;  // empty when the first segment is no single literal
};

// One registry family as a whole-text expression of its segments.
std::vector<FamilyExpression> family_expressions(const json::Value& registry) {
  const json::Value& rule = *registry.find("_meta")->find("case_rule");
  const std::string vocab = ns::strip_anchors(rule.find("vocab_pattern")->as_string());
  const std::string version =
      ns::strip_anchors(rule.find("version_segment")->find("pattern")->as_string());
  const json::Value& standards = *rule.find("external_standards");
  std::vector<FamilyExpression> out;
  for (const json::Value& family : registry.find("families")->as_array()) {
    std::string body;
    std::string first_literal;
    bool version_last = false;
    for (const json::Value& segment : family.find("segments")->as_array()) {
      const std::string name = segment.find("segment")->as_string();
      const std::string cls = segment.find("class")->as_string();
      std::string piece;
      if (name == "{version}") {
        piece = version;
        version_last = true;
      } else if (cls == "literal") {
        piece = quoted_literal(name);
      } else if (cls == "wildcard") {
        piece = "(?:" + vocab + ")(?::(?:" + vocab + "))*";
      } else if (const json::Value* pattern = segment.find("pattern");
                 pattern != nullptr && pattern->is_string()) {
        piece = ns::strip_anchors(pattern->as_string());
      } else if (cls == "vocab") {
        piece = vocab;
      } else if (cls == "hex") {
        piece = "[0-9a-f]+";
      } else if (cls == "external") {
        const json::Value* standard = standards.find(name.substr(1, name.size() - 2));
        piece = standard != nullptr
                    ? text_or(standard->find("pattern"), "[^:]+")
                    : std::string("[^:]+");
        piece = ns::strip_anchors(piece);
      } else {
        piece = "[^:]+";
      }
      if (segment.find("multi") != nullptr) piece = "(?:" + piece + ")(?::(?:" + piece + "))*";
      if (body.empty() && cls == "literal" && segment.find("multi") == nullptr)
        first_literal = name;
      if (!body.empty()) body += ":";
      body += "(?:" + piece + ")";
    }
    if (!version_last) body += "(?::(?:" + version + "))?";
    out.push_back({body, first_literal});
  }
  return out;
}

struct Bare {
  std::vector<pcre2_code*> codes;
  std::vector<std::string> first_literals;
  pcre2_match_data* data = nullptr;

  explicit Bare(const std::vector<FamilyExpression>& families) {
    for (const auto& [expression, first_literal] : families) {
      first_literals.push_back(first_literal);
      int error = 0;
      PCRE2_SIZE offset = 0;
      pcre2_code* code = pcre2_compile(
          reinterpret_cast<PCRE2_SPTR>(expression.data()), expression.size(),
          PCRE2_UTF | PCRE2_UCP | PCRE2_ANCHORED | PCRE2_ENDANCHORED | PCRE2_DOLLAR_ENDONLY, &error,
          &offset, nullptr);
      if (code == nullptr) throw std::runtime_error("family expression does not compile");
      pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
      codes.push_back(code);
    }
    data = pcre2_match_data_create(16, nullptr);
  }
  ~Bare() {
    pcre2_match_data_free(data);
    for (pcre2_code* code : codes) pcre2_code_free(code);
  }
  // The count of families that match: those the walk tries (`filtered`), or every family.
  int match(std::string_view dimension, bool filtered) const {
    const std::string_view head = dimension.substr(0, dimension.find(':'));
    int matched = 0;
    for (std::size_t i = 0; i < codes.size(); ++i) {
      if (filtered && !first_literals[i].empty() && first_literals[i] != head) continue;
      matched += pcre2_jit_match(codes[i], reinterpret_cast<PCRE2_SPTR>(dimension.data()),
                                 dimension.size(), 0, 0, data, nullptr) >= 0;
    }
    return matched;
  }
};

template <typename F>
double seconds_per_round(F&& f, int rounds) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) {
    for (const char* dimension : kDimensions) benchmark::DoNotOptimize(f(dimension));
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / rounds;
}

void BM_CanonicalizeDimensionAgainstBarePcre2(benchmark::State& state) {
  const json::Value registry = json::parse(ns::kNamespaceRegistryText);
  const Bare bare(family_expressions(registry));
  (void)ns::canonicalize_dimension("trust:charter:v1");  // the one-time build
  double tried = 0, every = 0, ours = 0;
  for (auto _ : state) {
    // Interleaved in one run, so all three see the same machine state.
    tried += seconds_per_round([&](const char* d) { return bare.match(d, true); }, 50);
    every += seconds_per_round([&](const char* d) { return bare.match(d, false); }, 50);
    ours += seconds_per_round([&](const char* d) { return ns::canonicalize_dimension(d); }, 50);
  }
  const double per = static_cast<double>(state.iterations()) * std::size(kDimensions);
  state.counters["bare_tried_us_per_dimension"] = tried / per * 1e6;
  state.counters["bare_every_us_per_dimension"] = every / per * 1e6;
  state.counters["matcher_us_per_dimension"] = ours / per * 1e6;
  state.counters["ratio_bare_tried_over_matcher"] = tried / ours;
  state.counters["ratio_bare_every_over_matcher"] = every / ours;
}
BENCHMARK(BM_CanonicalizeDimensionAgainstBarePcre2)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
