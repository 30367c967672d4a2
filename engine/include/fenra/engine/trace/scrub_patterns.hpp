#pragma once

// The personal-data patterns: eight regular expressions for personal data of a fixed shape, each
// with the bracketed placeholder that replaces its matches, applied in a fixed order. The order
// is part of the behaviour: [IDENTIFIER] before [YEAR] (FY2019 collapses whole), [YEAR] before
// the digit-group patterns, [EMAIL] before [URL].
//
// Each pattern is compiled once per process on first use and then shared read-only by every
// thread; matching takes no lock. Classes are Unicode-aware (\d, \w, \s, \b), [0-9] and [A-Za-z]
// ASCII only; matching is case-sensitive, leftmost-first, non-overlapping, left to right.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "fenra/base/json/value.hpp"

namespace fenra::engine::trace {

// Counters of one scrub call (or of one whole batch), all zero at its start.
struct ScrubStats {
  std::uint64_t entities_redacted = 0;  // entity spans replaced by the named-entity pass
  std::uint64_t regex_redactions = 0;   // pattern matches replaced, over all patterns and texts
  std::uint64_t fields_modified = 0;    // string values counted as modified (see the walks)
  std::uint64_t walker_max_depth = 0;   // deepest level visited; the root is level 0
  std::uint64_t ner_cache_hits = 0;     // texts answered from the named-entity result cache
  std::uint64_t ner_cache_misses = 0;   // distinct texts sent to the model

  bool operator==(const ScrubStats&) const = default;
};

// One compiled pattern and its placeholder. Immutable; shared freely between threads.
class ScrubPattern {
 public:
  // Compiles `regex` (PCRE2 syntax, UTF and Unicode properties, JIT where available). The
  // patterns are built-in literals, so a failure is a programming error: std::logic_error.
  ScrubPattern(std::string_view placeholder, std::string_view regex);
  ~ScrubPattern();
  ScrubPattern(const ScrubPattern&) = delete;
  ScrubPattern& operator=(const ScrubPattern&) = delete;

  std::string_view placeholder() const noexcept { return placeholder_; }

  // Number of non-overlapping leftmost matches in `text`.
  std::uint64_t count(std::string_view text) const;
  // `text` with every match replaced by the placeholder (taken literally), or nothing when there
  // is no match; the number of matches is added to `matches`.
  std::optional<std::string> replace(std::string_view text, std::uint64_t& matches) const;

 private:
  struct Compiled;
  std::string_view placeholder_;
  std::unique_ptr<Compiled> compiled_;
};

// The eight patterns in application order: [IDENTIFIER], [YEAR], [EMAIL], [PHONE],
// [IP_ADDRESS], [URL], [SSN], [CREDIT_CARD].
std::span<const ScrubPattern> personal_data_patterns();

// One pattern over one text: the match count is added to `stats.regex_redactions`; the text comes
// back unchanged when nothing matched, else with every match replaced by the placeholder.
std::string replace_counting(const ScrubPattern& pattern, std::string text, ScrubStats& stats);

// All eight patterns in order, each over the previous one's output.
std::string apply_scrub_patterns(std::string text, ScrubStats& stats);

// The number of [YEAR] matches summed over every string value in `value` (array elements and
// object member values, recursively); keys, numbers, booleans and null are not counted.
std::uint64_t count_year_residue(const base::json::Value& value);

}  // namespace fenra::engine::trace
