// The dimension matcher against its physical limit: canonicalize_dimension over a mix of
// dimensions (conforming, versionless, malformed, unregistered), against bare PCRE2 JIT matching
// of the same dimensions against the patterns its walk tries: one whole-text expression per
// registry family, built from the family's segments and the registry's own segment patterns
// (with and without the trailing version segment), every family tried for every dimension as the
// walk does. The ratio (bare / matcher time, 1.0 = no overhead over the regular expressions) is
// printed as a counter.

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

// One registry family as a whole-text expression of its segments.
std::vector<std::string> family_expressions(const json::Value& registry) {
  const json::Value& rule = *registry.find("_meta")->find("case_rule");
  const std::string vocab = ns::strip_anchors(rule.find("vocab_pattern")->as_string());
  const std::string version =
      ns::strip_anchors(rule.find("version_segment")->find("pattern")->as_string());
  const json::Value& standards = *rule.find("external_standards");
  std::vector<std::string> out;
  for (const json::Value& family : registry.find("families")->as_array()) {
    std::string body;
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
      if (!body.empty()) body += ":";
      body += "(?:" + piece + ")";
    }
    if (!version_last) body += "(?::(?:" + version + "))?";
    out.push_back(body);
  }
  return out;
}

struct Bare {
  std::vector<pcre2_code*> codes;
  pcre2_match_data* data = nullptr;

  explicit Bare(const std::vector<std::string>& expressions) {
    for (const std::string& expression : expressions) {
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
  // Every family tried, as the walk does: the count of families that match.
  int match(std::string_view dimension) const {
    int matched = 0;
    for (pcre2_code* code : codes) {
      matched += pcre2_jit_match(code, reinterpret_cast<PCRE2_SPTR>(dimension.data()),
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
  double bare_seconds = 0, ours = 0;
  for (auto _ : state) {
    // Interleaved in one run, so both see the same machine state.
    bare_seconds += seconds_per_round([&](const char* d) { return bare.match(d); }, 50);
    ours += seconds_per_round([&](const char* d) { return ns::canonicalize_dimension(d); }, 50);
  }
  const double per = static_cast<double>(state.iterations()) * std::size(kDimensions);
  state.counters["bare_us_per_dimension"] = bare_seconds / per * 1e6;
  state.counters["matcher_us_per_dimension"] = ours / per * 1e6;
  state.counters["ratio_bare_over_matcher"] = bare_seconds / ours;
}
BENCHMARK(BM_CanonicalizeDimensionAgainstBarePcre2)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
