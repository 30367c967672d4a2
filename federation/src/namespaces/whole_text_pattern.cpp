#include "fenra/federation/namespaces/whole_text_pattern.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

namespace fenra::federation::namespaces {
namespace {

// A registry pattern is small and linear; a text that drives it past this many steps is refused
// as not matching rather than allowed to spin.
constexpr std::uint32_t kMatchLimit = 100'000;

}  // namespace

// The compiled code is read-only after construction and shared by every thread; each match
// takes match data of its own.
struct WholeTextPattern::Compiled {
  pcre2_code* code = nullptr;
  pcre2_match_context* context = nullptr;

  Compiled() = default;
  Compiled(const Compiled&) = delete;
  Compiled& operator=(const Compiled&) = delete;
  ~Compiled() {
    pcre2_match_context_free(context);
    pcre2_code_free(code);
  }
};

WholeTextPattern::WholeTextPattern(std::string pattern) : source_(std::move(pattern)) {
  auto compiled = std::make_shared<Compiled>();
  // The group keeps an alternation inside the anchors; ANCHORED and ENDANCHORED make the match
  // cover the whole text, so no trailing newline is ever admitted.
  const std::string wrapped = "(?:" + strip_anchors(source_) + ")";
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  compiled->code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(wrapped.data()), wrapped.size(),
                    PCRE2_UTF | PCRE2_UCP | PCRE2_ANCHORED | PCRE2_ENDANCHORED |
                        PCRE2_DOLLAR_ENDONLY,
                    &error_code, &error_offset, nullptr);
  if (compiled->code == nullptr) {
    std::array<PCRE2_UCHAR, 256> message{};
    pcre2_get_error_message(error_code, message.data(), message.size());
    throw std::invalid_argument(std::string(reinterpret_cast<const char*>(message.data())) +
                                " at offset " + std::to_string(error_offset));
  }
  // JIT where the platform has it; the interpreter gives the same answers otherwise.
  (void)pcre2_jit_compile(compiled->code, PCRE2_JIT_COMPLETE);
  compiled->context = pcre2_match_context_create(nullptr);
  if (compiled->context == nullptr) throw std::bad_alloc();
  pcre2_set_match_limit(compiled->context, kMatchLimit);
  compiled_ = std::move(compiled);
}

bool WholeTextPattern::matches(std::string_view text) const {
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(compiled_->code, nullptr);
  if (data == nullptr) throw std::bad_alloc();
  // Texts come from outside: one that is not valid UTF-8 is checked by PCRE2 and never matches.
  const int result = pcre2_match(compiled_->code, reinterpret_cast<PCRE2_SPTR>(text.data()),
                                 text.size(), 0, 0, data, compiled_->context);
  pcre2_match_data_free(data);
  return result >= 0;
}

std::string strip_anchors(std::string_view pattern) {
  while (pattern.starts_with('^')) pattern.remove_prefix(1);
  // A trailing `\$` is an escaped dollar, not an anchor.
  while (pattern.ends_with('$') && !(pattern.size() >= 2 && pattern[pattern.size() - 2] == '\\'))
    pattern.remove_suffix(1);
  return std::string(pattern);
}

}  // namespace fenra::federation::namespaces
