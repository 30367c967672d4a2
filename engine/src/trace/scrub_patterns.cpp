#include "fenra/engine/trace/scrub_patterns.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <stdexcept>

namespace fenra::engine::trace {

namespace {

// The year range 1700-2023 the year-shaped patterns share.
#define FENRA_SCRUB_YEAR R"((?:1[7-9]\d{2}|20[0-1]\d|202[0-3]))"

// A word that joins letters and a year, in runs of at most 40 word characters: either a letter
// or underscore somewhere before the year, or one somewhere after it.
constexpr std::string_view kIdentifier =
    R"(\b(?:\w{0,40}[\p{L}_]\w{0,40})" FENRA_SCRUB_YEAR R"(\w{0,40})"
    R"(|\w{0,40})" FENRA_SCRUB_YEAR R"(\w{0,40}[\p{L}_]\w{0,40})\b)";
constexpr std::string_view kYear = R"(\b)" FENRA_SCRUB_YEAR R"(\b)";
constexpr std::string_view kEmail = R"([A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,})";
// A +1 country code then an optionally parenthesised area code; a parenthesised area code; or
// three digit groups with at least one separator between them. Tried in this order.
constexpr std::string_view kPhone = R"(\+1[-.\s]+\(?[0-9]{3}\)?[-.\s]*[0-9]{3}[-.\s]*[0-9]{4})"
                                    R"(|\([0-9]{3}\)[-.\s]*[0-9]{3}[-.\s]*[0-9]{4})"
                                    R"(|\b[0-9]{3}[-.\s]+[0-9]{3}[-.\s]+[0-9]{4}\b)";
constexpr std::string_view kIpAddress = R"(\b(?:\d{1,3}\.){3}\d{1,3}\b)";
constexpr std::string_view kUrl = R"(https?://[^\s<>]+)";
constexpr std::string_view kSsn = R"(\b\d{3}-\d{2}-\d{4}\b)";
constexpr std::string_view kCreditCard = R"(\b(?:\d{4}[-\s]?){3}\d{4}\b)";

#undef FENRA_SCRUB_YEAR

struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const noexcept { pcre2_match_data_free(data); }
};

// Scratch space for one match, one per thread: no pattern here has a capture group, so one
// ovector pair serves them all.
pcre2_match_data* thread_match_data() {
  thread_local std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(
      pcre2_match_data_create(1, nullptr));
  if (!data) throw std::bad_alloc();
  return data.get();
}

std::string pcre2_message(int code) {
  PCRE2_UCHAR message[256];
  pcre2_get_error_message(code, message, sizeof message);
  return reinterpret_cast<const char*>(message);
}

}  // namespace

struct ScrubPattern::Compiled {
  pcre2_code* code = nullptr;
  ~Compiled() { pcre2_code_free(code); }

  // Calls `on_match(begin, end)` for each non-overlapping leftmost match, left to right. A text
  // that is not valid UTF-8, or a match that runs out of its limits, throws std::runtime_error:
  // the text must not pass on unscrubbed as if nothing had matched.
  template <typename OnMatch>
  void for_each_match(std::string_view text, OnMatch&& on_match) const {
    pcre2_match_data* data = thread_match_data();
    const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    std::uint32_t options = 0;  // the first call checks the encoding, later ones need not
    std::size_t start = 0;
    while (start <= text.size()) {
      const int rc = pcre2_match(code, subject, text.size(), start, options, data, nullptr);
      if (rc == PCRE2_ERROR_NOMATCH) return;
      if (rc < 0) throw std::runtime_error("scrub pattern match: " + pcre2_message(rc));
      options = PCRE2_NO_UTF_CHECK;
      const PCRE2_SIZE* span = pcre2_get_ovector_pointer(data);
      on_match(span[0], span[1]);
      if (span[1] > span[0]) {
        start = span[1];
        continue;
      }
      // No pattern here matches the empty text; should one, step over a whole character.
      start = span[1] + 1;
      while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
        ++start;
      }
    }
  }
};

ScrubPattern::ScrubPattern(std::string_view placeholder, std::string_view regex)
    : placeholder_(placeholder), compiled_(std::make_unique<Compiled>()) {
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  compiled_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(regex.data()), regex.size(),
                                  PCRE2_UTF | PCRE2_UCP, &error_code, &error_offset, nullptr);
  if (compiled_->code == nullptr) {
    throw std::logic_error("scrub pattern " + std::string(placeholder) +
                           " does not compile: " + pcre2_message(error_code) + " at offset " +
                           std::to_string(error_offset));
  }
  // Without JIT support the interpreter matches the same texts.
  pcre2_jit_compile(compiled_->code, PCRE2_JIT_COMPLETE);
}

ScrubPattern::~ScrubPattern() = default;

std::uint64_t ScrubPattern::count(std::string_view text) const {
  std::uint64_t n = 0;
  compiled_->for_each_match(text, [&n](std::size_t, std::size_t) { ++n; });
  return n;
}

std::optional<std::string> ScrubPattern::replace(std::string_view text,
                                                 std::uint64_t& matches) const {
  std::optional<std::string> out;
  std::size_t copied = 0;
  compiled_->for_each_match(text, [&](std::size_t begin, std::size_t end) {
    if (!out) out.emplace().reserve(text.size());
    out->append(text.substr(copied, begin - copied));
    out->append(placeholder_);
    copied = end;
    ++matches;
  });
  if (out) out->append(text.substr(copied));
  return out;
}

std::span<const ScrubPattern> personal_data_patterns() {
  // Built once, under the static-initialisation guard; concurrent first callers wait.
  static const std::array<ScrubPattern, 8> patterns = {ScrubPattern("[IDENTIFIER]", kIdentifier),
                                                       ScrubPattern("[YEAR]", kYear),
                                                       ScrubPattern("[EMAIL]", kEmail),
                                                       ScrubPattern("[PHONE]", kPhone),
                                                       ScrubPattern("[IP_ADDRESS]", kIpAddress),
                                                       ScrubPattern("[URL]", kUrl),
                                                       ScrubPattern("[SSN]", kSsn),
                                                       ScrubPattern("[CREDIT_CARD]", kCreditCard)};
  return patterns;
}

std::string replace_counting(const ScrubPattern& pattern, std::string text, ScrubStats& stats) {
  std::optional<std::string> replaced = pattern.replace(text, stats.regex_redactions);
  return replaced ? std::move(*replaced) : std::move(text);
}

std::string apply_scrub_patterns(std::string text, ScrubStats& stats) {
  for (const ScrubPattern& pattern : personal_data_patterns()) {
    text = replace_counting(pattern, std::move(text), stats);
  }
  return text;
}

std::uint64_t count_year_residue(const base::json::Value& value) {
  switch (value.type()) {
    case base::json::Type::String:
      return personal_data_patterns()[1].count(value.as_string());
    case base::json::Type::Array: {
      std::uint64_t n = 0;
      for (const base::json::Value& element : value.as_array()) n += count_year_residue(element);
      return n;
    }
    case base::json::Type::Object: {
      std::uint64_t n = 0;
      for (const auto& [key, member] : value.as_object()) n += count_year_residue(member);
      return n;
    }
    default:
      return 0;
  }
}

}  // namespace fenra::engine::trace
