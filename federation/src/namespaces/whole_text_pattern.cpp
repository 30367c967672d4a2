#include "fenra/federation/namespaces/whole_text_pattern.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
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
  bool jit = false;  // the JIT compiled the pattern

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
  compiled->jit = pcre2_jit_compile(compiled->code, PCRE2_JIT_COMPLETE) == 0;
  compiled->context = pcre2_match_context_create(nullptr);
  if (compiled->context == nullptr) throw std::bad_alloc();
  pcre2_set_match_limit(compiled->context, kMatchLimit);
  compiled_ = std::move(compiled);
}

namespace {

// One match block per thread, reused by every pattern: only whether a match exists is asked, so
// a single offset pair serves any pattern (a match whose groups do not fit still answers 0, a
// match). Freed when the thread ends.
class ThreadMatchData {
 public:
  ThreadMatchData() : data_(pcre2_match_data_create(1, nullptr)) {
    if (data_ == nullptr) throw std::bad_alloc();
  }
  ThreadMatchData(const ThreadMatchData&) = delete;
  ThreadMatchData& operator=(const ThreadMatchData&) = delete;
  ~ThreadMatchData() { pcre2_match_data_free(data_); }
  pcre2_match_data* get() const noexcept { return data_; }

 private:
  pcre2_match_data* data_;
};

}  // namespace

bool WholeTextPattern::matches(std::string_view text) const {
  return matches(text, std::all_of(text.begin(), text.end(), [](char c) {
                   return static_cast<unsigned char>(c) < 0x80;
                 }));
}

bool WholeTextPattern::matches(std::string_view text, bool ascii) const {
  thread_local const ThreadMatchData data;
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  // Texts come from outside. An ASCII text is valid UTF-8 and goes straight to the JIT code (the
  // fast path skips the UTF check); any other text is checked by PCRE2, and one that is not
  // valid UTF-8 never matches.
  const int result =
      compiled_->jit && ascii
          ? pcre2_jit_match(compiled_->code, subject, text.size(), 0, 0, data.get(),
                            compiled_->context)
          : pcre2_match(compiled_->code, subject, text.size(), 0, 0, data.get(),
                        compiled_->context);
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
