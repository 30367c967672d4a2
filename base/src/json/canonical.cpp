// The escaped canonical form and the RFC 8785 form. Both walk the value once and append to one
// buffer; the only extra storage is, per object, the list of member references being sorted.

#include "fenra/base/json/canonical.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "escape.hpp"
#include "fenra/base/json/jcs_read_back.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/text.hpp"
#include "integer_runs.hpp"
#include "walk.hpp"

namespace fenra::base::json {
namespace {

using detail::append_u_escape;
using detail::short_escape;
using detail::write_member;
using detail::write_value;

constexpr std::string_view kUnsignedLeaveOut[] = {"signature", "signature_pqc"};

// References to the members of `object` whose keys are not among `leave_out`, in member order.
std::vector<const Object::Member*> kept_members(const Object& object,
                                                std::span<const std::string_view> leave_out) {
  std::vector<const Object::Member*> members;
  members.reserve(object.size());
  for (const auto& member : object) {
    if (std::find(leave_out.begin(), leave_out.end(), member.first) == leave_out.end()) {
      members.push_back(&member);
    }
  }
  return members;
}

// ---- escaped form --------------------------------------------------------------------------

bool byte_less(const Object::Member* a, const Object::Member* b) {
  // std::string_view compares through char_traits<char>, which orders as unsigned char: the
  // byte order of the UTF-8 keys, a prefix first.
  return std::string_view(a->first) < std::string_view(b->first);
}

void sort_members(std::vector<const Object::Member*>& members) {
  constexpr std::size_t kInsertionSortLimit = 21;
  if (members.size() < kInsertionSortLimit) {
    for (std::size_t i = 1; i < members.size(); ++i) {
      const Object::Member* m = members[i];
      std::size_t j = i;
      for (; j > 0 && byte_less(m, members[j - 1]); --j) members[j] = members[j - 1];
      members[j] = m;
    }
  } else {
    std::stable_sort(members.begin(), members.end(), byte_less);
  }
}

void write_escaped_object(std::string& out, const Object& object,
                          std::span<const std::string_view> leave_out);

struct EscapedForm {
  static void number(std::string& out, const Number& number) { out.append(number.text); }
  static void string(std::string& out, std::string_view text) { write_canonical_string(out, text); }
  static void object(std::string& out, const Object& object) {
    write_escaped_object(out, object, {});
  }
};

void write_escaped_object(std::string& out, const Object& object,
                          std::span<const std::string_view> leave_out) {
  std::vector<const Object::Member*> members = kept_members(object, leave_out);
  sort_members(members);
  out.push_back('{');
  bool first = true;
  for (const Object::Member* m : members) write_member<EscapedForm>(out, *m, first);
  out.push_back('}');
}

// ---- RFC 8785 form -------------------------------------------------------------------------

[[noreturn]] void fail(std::string cause) {
  throw JcsError::canonicalization_failed(std::move(cause));
}

// Orders UTF-8 keys as their UTF-16 code units would order: the same as byte order except that
// U+E000..U+FFFF (lead bytes EE, EF) come after the characters above U+FFFF (lead bytes F0..F4),
// whose surrogates D800..DFFF sort below E000. Lifting EE and EF above every other byte does just
// that; they never occur as continuation bytes, so the remap only ever compares lead bytes.
bool utf16_less(std::string_view a, std::string_view b) {
  const auto rank = [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == 0xEE || u == 0xEF ? u + 0x100u : static_cast<unsigned>(u);
  };
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return rank(a[i]) < rank(b[i]);
  }
  return a.size() < b.size();
}

// A run of plain ASCII (detail::plain_ascii_end) is copied whole: the code point loops below
// would write each of its bytes as it is.
using detail::plain_ascii_end;

void write_jcs_string(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (const std::size_t end = plain_ascii_end(text, pos); end != pos) {
      out.append(text.data() + pos, end - pos);
      pos = end;
      continue;
    }
    const std::size_t start = pos;
    const Utf8Char ch = utf8_char_at(text, pos);
    if (!ch.well_formed) fail("text is not valid UTF-8");
    const std::uint32_t cp = ch.code_point;
    pos += ch.length;
    if (const char e = short_escape(cp)) {
      out.push_back('\\');
      out.push_back(e);
    } else if (cp < 0x20) {
      append_u_escape(out, cp);
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  out.push_back('"');
}

// Decimal exponent of the leading significant digit of a JSON number text with a non-zero
// digit, saturated far beyond the double range. Only its sign is used: it tells an overflow
// from an underflow when the text does not give a double.
std::int64_t leading_digit_exponent(std::string_view text) {
  std::size_t i = text.empty() || text[0] != '-' ? 0 : 1;
  std::int64_t position = 0;
  bool seen_nonzero = false;
  std::int64_t int_digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (text[i] != '0') seen_nonzero = true;
    if (seen_nonzero) ++int_digits;
  }
  if (seen_nonzero) position = int_digits - 1;
  if (i < text.size() && text[i] == '.') {
    std::int64_t zeros = 0;
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      if (!seen_nonzero && text[i] == '0') ++zeros;
      if (!seen_nonzero && text[i] != '0') {
        seen_nonzero = true;
        position = -(zeros + 1);
      }
    }
  }
  std::int64_t exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    constexpr std::int64_t kSaturate = 1'000'000'000;
    for (; i < text.size(); ++i) exponent = std::min(kSaturate, exponent * 10 + (text[i] - '0'));
    if (negative) exponent = -exponent;
  }
  return position + exponent;
}

double number_value(std::string_view text) {
  double d = 0;
  const char* const end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, d, std::chars_format::general);
  if (ptr != end || (ec != std::errc() && ec != std::errc::result_out_of_range) || text.empty() ||
      text[0] == '+') {
    fail("number " + std::string(text) + " is not valid number text");
  }
  if (ec == std::errc::result_out_of_range) {
    // Too small in magnitude rounds to zero (as ECMAScript reads it); too large has no finite
    // double and is refused.
    if (leading_digit_exponent(text) < 0) return 0.0;
    fail("invalid float value");
  }
  if (!std::isfinite(d)) fail("invalid float value");
  return d;
}

// ECMAScript Number::toString for a finite double: the shortest digits that read back as the
// same double (std::to_chars gives those, the closest of them on a tie), laid out by the
// position n of the decimal point: plain digits up to 21 integer digits, "0.000ddd" down to six
// leading zeros, otherwise d.ddde±x.
void write_jcs_number(std::string& out, double d) {
  if (d == 0) {  // also -0
    out.push_back('0');
    return;
  }
  std::array<char, 32> buf;
  const auto res =
      std::to_chars(buf.data(), buf.data() + buf.size(), d, std::chars_format::scientific);
  std::string_view sci(buf.data(), static_cast<std::size_t>(res.ptr - buf.data()));
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  digits.reserve(17);
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  const int k = static_cast<int>(digits.size());
  const int n = exponent + 1;
  if (k <= n && n <= 21) {
    out.append(digits);
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out.append(digits, 0, static_cast<std::size_t>(n));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-n), '0');
    out.append(digits);
  } else {
    out.push_back(digits[0]);
    if (k > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(n - 1 > 0 ? '+' : '-');
    out.append(std::to_string(std::abs(n - 1)));
  }
}

// True when `text` is already its own RFC 8785 form without reading it as a double: a plain
// integer of at most 15 digits (below 2^53, so exact), no leading zero, not negative zero.
bool plain_jcs_integer(std::string_view text) {
  std::size_t i = !text.empty() && text[0] == '-' ? 1 : 0;
  const std::size_t digits = text.size() - i;
  if (digits == 0 || digits > 15) return false;
  if (text[i] == '0') return digits == 1 && i == 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// A plain integer is written as it stands (byte arrays are long runs of them); any other text is
// read as a double and written in its ECMAScript form.
void write_jcs_number_text(std::string& out, std::string_view text) {
  if (plain_jcs_integer(text)) {
    out.append(text);
  } else {
    write_jcs_number(out, number_value(text));
  }
}

void write_jcs_object(std::string& out, const Object& object,
                      std::span<const std::string_view> leave_out);

struct JcsForm {
  static void number(std::string& out, const Number& number) {
    write_jcs_number_text(out, number.text);
  }
  static void string(std::string& out, std::string_view text) { write_jcs_string(out, text); }
  static void object(std::string& out, const Object& object) { write_jcs_object(out, object, {}); }
};

void write_jcs_object(std::string& out, const Object& object,
                      std::span<const std::string_view> leave_out) {
  std::vector<const Object::Member*> members = kept_members(object, leave_out);
  std::stable_sort(members.begin(), members.end(),
                   [](const Object::Member* a, const Object::Member* b) {
                     return utf16_less(a->first, b->first);
                   });
  out.push_back('{');
  bool first = true;
  for (const Object::Member* m : members) write_member<JcsForm>(out, *m, first);
  out.push_back('}');
}

// ---- RFC 8785 form straight from text ------------------------------------------------------

// Thrown by TextCanonicalizer on whatever it leaves to the tree path: a syntax error (whose
// text and position are the reader's to give), nesting deeper than it follows.
struct LeftToTree {};

// Writes the RFC 8785 form of a JSON document while scanning it, building no tree: scalars and
// arrays go straight to the output; an object writes its members there as they come and, at its
// closing brace, rewrites them in RFC 8785 order only when they did not come in it, a repeated
// key keeping its last value as the reader's tree does. It accepts only what the reader accepts
// and gives up (LeftToTree) on anything else, so that a refusal is always the reader's own. A
// string with escapes is decoded by a Reader over that string alone. One instance per document,
// one thread.
class TextCanonicalizer {
 public:
  TextCanonicalizer(std::string_view text, std::string& out) : text_(text), out_(out) {}

  // Throws LeftToTree or JcsError.
  void document() {
    skip_space();
    value(0);
    skip_space();
    if (pos_ != text_.size()) throw LeftToTree{};
  }

 private:
  // Far inside the reader's nesting budget; deeper documents go to the tree path, which knows it.
  static constexpr int kMaxDepth = 64;

  // One member of an object still open: its key (unescaped, in keys_) and its `key:value` text
  // in out_. Offsets, not views: both buffers grow while nested values are written.
  struct Member {
    std::size_t key_begin;
    std::size_t key_size;
    std::size_t begin;
    std::size_t end;
  };

  std::string_view key_of(const Member& m) const {
    return std::string_view(keys_).substr(m.key_begin, m.key_size);
  }

  void skip_space() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return;
      ++pos_;
    }
  }

  // The byte at the cursor, which must exist.
  char at() const {
    if (pos_ >= text_.size()) throw LeftToTree{};
    return text_[pos_];
  }

  void value(int depth) {
    switch (at()) {
      case 'n':
        literal("null");
        return;
      case 't':
        literal("true");
        return;
      case 'f':
        literal("false");
        return;
      case '"':
        with_string([this](std::string_view text) { write_jcs_string(out_, text); });
        return;
      case '[':
        array(depth + 1);
        return;
      case '{':
        object(depth + 1);
        return;
      default:
        number();
        return;
    }
  }

  void literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) throw LeftToTree{};
    pos_ += word.size();
    out_.append(word);
  }

  // -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?, as the reader takes it. Written out
  // by hand: a chunk's bytes are a long run of these.
  void number() {
    const char* const begin = text_.data() + pos_;
    const char* const end = text_.data() + text_.size();
    const auto is_digit = [](char c) { return static_cast<unsigned char>(c - '0') < 10; };
    const char* p = begin;
    const bool negative = *p == '-';
    if (negative) ++p;
    if (p == end || !is_digit(*p)) throw LeftToTree{};
    const bool leading_zero = *p == '0';
    if (leading_zero) {
      ++p;
    } else {
      while (p != end && static_cast<unsigned char>(*p - '0') < 10) ++p;
    }
    const auto int_digits = static_cast<std::size_t>(p - begin) - (negative ? 1 : 0);
    bool integral = true;
    if (p != end && *p == '.') {
      integral = false;
      ++p;
      if (p == end || !is_digit(*p)) throw LeftToTree{};
      while (p != end && is_digit(*p)) ++p;
    }
    if (p != end && (*p == 'e' || *p == 'E')) {
      integral = false;
      ++p;
      if (p != end && (*p == '+' || *p == '-')) ++p;
      if (p == end || !is_digit(*p)) throw LeftToTree{};
      while (p != end && is_digit(*p)) ++p;
    }
    const auto length = static_cast<std::size_t>(p - begin);
    pos_ += length;
    // Plain integers below 2^53 are their own form (-0 is not).
    if (integral && int_digits <= 15 && !(negative && leading_zero)) {
      out_.append(begin, length);
    } else {
      write_jcs_number_text(out_, std::string_view(begin, length));
    }
  }

  // From the cursor, a run of plain integers joined by bare commas is its own form (the bytes of
  // a chunk written compact): it is copied whole, and the cursor left after its last integer.
  // False when no such integer stands at the cursor; number() then reads what does.
  bool plain_integer_run() {
    const char* const begin = text_.data() + pos_;
    const char* const end = text_.data() + text_.size();
    const auto is_digit = [](char c) { return static_cast<unsigned char>(c - '0') < 10; };
    // Whole blocks first; the byte loop goes on from the integer after the last comma they
    // passed, and reads everything they leave by the same rules.
    const char* const by_blocks = detail::integer_run_by_blocks(begin, end);
    const char* run_end = by_blocks == begin ? begin : by_blocks - 1;
    for (const char* p = by_blocks;;) {
      const char* q = p;
      if (q != end && *q == '-') ++q;
      const char* const digits = q;
      if (q == end || !is_digit(*q)) break;
      if (*q == '0') {
        if (digits != p) break;  // -0
        ++q;
      } else {
        while (q != end && is_digit(*q)) ++q;
      }
      if (q - digits > 15) break;
      if (q != end && (*q == '.' || *q == 'e' || *q == 'E' || is_digit(*q))) break;
      run_end = q;
      if (q == end || *q != ',') break;
      p = q + 1;
    }
    if (run_end == begin) return false;
    const auto length = static_cast<std::size_t>(run_end - begin);
    out_.append(begin, length);
    pos_ += length;
    return true;
  }

  // Scans the string at the cursor and hands its unescaped text to `use`.
  template <typename Use>
  void with_string(Use&& use) {
    const std::size_t open = pos_++;
    bool escaped = false;
    for (;;) {
      const auto c = static_cast<unsigned char>(at());
      if (c == '"') break;
      if (c < 0x20) throw LeftToTree{};
      if (c == '\\') {
        escaped = true;
        pos_ += 2;
      } else {
        ++pos_;
      }
    }
    ++pos_;
    if (!escaped) {
      use(text_.substr(open + 1, pos_ - open - 2));
      return;
    }
    Reader reader(text_.substr(open, pos_ - open));
    std::string_view text;
    try {
      text = reader.read_string_view();
      reader.finish();
    } catch (const ParseError&) {
      throw LeftToTree{};
    }
    use(text);
  }

  void array(int depth) {
    if (depth > kMaxDepth) throw LeftToTree{};
    ++pos_;
    out_.push_back('[');
    skip_space();
    if (at() == ']') {
      ++pos_;
      out_.push_back(']');
      return;
    }
    for (;;) {
      if (!plain_integer_run()) value(depth);
      if (pos_ < text_.size() && text_[pos_] == ',') {  // compact text: no space to skip
        ++pos_;
      } else {
        skip_space();
        const char c = at();
        ++pos_;
        if (c == ']') break;
        if (c != ',') throw LeftToTree{};
      }
      out_.push_back(',');
      skip_space();
    }
    out_.push_back(']');
  }

  void object(int depth) {
    if (depth > kMaxDepth) throw LeftToTree{};
    ++pos_;
    const std::size_t open = out_.size();
    out_.push_back('{');
    skip_space();
    if (at() == '}') {
      ++pos_;
      out_.push_back('}');
      return;
    }
    const std::size_t first = members_.size();
    const std::size_t keys_base = keys_.size();
    bool in_order = true;
    for (;;) {
      if (at() != '"') throw LeftToTree{};
      Member m{keys_.size(), 0, 0, 0};
      with_string([this](std::string_view key) { keys_.append(key); });
      m.key_size = keys_.size() - m.key_begin;
      skip_space();
      if (at() != ':') throw LeftToTree{};
      ++pos_;
      skip_space();
      if (members_.size() > first) {
        // Equal keys count as out of order: the rewrite keeps only the last.
        if (!utf16_less(key_of(members_.back()), key_of(m))) in_order = false;
        out_.push_back(',');
      }
      m.begin = out_.size();
      write_jcs_string(out_, key_of(m));
      out_.push_back(':');
      value(depth);  // a nested object uses members_ and keys_ above ours and gives them back
      m.end = out_.size();
      members_.push_back(m);
      skip_space();
      const char c = at();
      ++pos_;
      if (c == '}') break;
      if (c != ',') throw LeftToTree{};
      skip_space();
    }
    if (!in_order) reorder(open + 1, first);
    out_.push_back('}');
    members_.resize(first);
    keys_.resize(keys_base);
  }

  // Rewrites the members written from `from` on (those of members_ from `first`) in RFC 8785
  // order, the last of a repeated key standing for it.
  void reorder(std::size_t from, std::size_t first) {
    const auto begin = members_.begin() + static_cast<std::ptrdiff_t>(first);
    std::stable_sort(begin, members_.end(), [this](const Member& a, const Member& b) {
      return utf16_less(key_of(a), key_of(b));
    });
    const std::string written = out_.substr(from);
    out_.resize(from);
    bool any = false;
    for (auto it = begin; it != members_.end(); ++it) {
      // The stable sort kept reading order within a key: the last of a run is the one read last.
      if (std::next(it) != members_.end() && key_of(*std::next(it)) == key_of(*it)) continue;
      if (any) out_.push_back(',');
      any = true;
      out_.append(written, it->begin - from, it->end - it->begin);
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string& out_;
  std::vector<Member> members_;  // of every object open, innermost last
  std::string keys_;             // their keys, in the same order
};

// Appends the RFC 8785 form of the document `text`; on a throw `out` is as it was.
void append_jcs_from_text(std::string& out, std::string_view text) {
  const std::size_t mark = out.size();
  out.reserve(mark + text.size());
  try {
    TextCanonicalizer(text, out).document();
    return;
  } catch (const LeftToTree&) {
    // Not JSON, or nested deep: the tree path gives the bytes or the reader's refusal.
  } catch (const JcsError&) {
    // Rare: some value has no RFC 8785 form. Which failure the tree path reports, a syntax error
    // further on or a failure in a member sorted before this one, or whether it fails at all
    // (the value may be a repeated key's dropped one), is for the tree path to say.
  }
  out.resize(mark);
  out.append(jcs_canonicalize(parse(text)));
}

// `depth` counts the containers open around `value`, itself included when it is one; the reader
// refuses the one that would open with its last unit of budget.
bool read_back_in_place(Value& value, int depth) {
  switch (value.type()) {
    case Type::Null:
    case Type::Bool:
    case Type::String:
      return true;
    case Type::Number: {
      const std::string& written = value.as_number().text;
      if (plain_jcs_integer(written)) return true;
      std::string text;
      try {
        write_jcs_number(text, number_value(written));
      } catch (const JcsError&) {
        return false;
      }
      if (text != written) value = Value(Number{std::move(text)});
      return true;
    }
    case Type::Array:
      if (depth >= Reader::kDepthBudget) return false;
      for (Value& element : value.as_array()) {
        if (!read_back_in_place(element, depth + 1)) return false;
      }
      return true;
    case Type::Object: {
      if (depth >= Reader::kDepthBudget) return false;
      Object& object = value.as_object();
      const auto before = [](const Object::Member& a, const Object::Member& b) {
        return utf16_less(a.first, b.first);
      };
      if (!std::is_sorted(object.begin(), object.end(), before)) {
        std::stable_sort(object.begin(), object.end(), before);
      }
      for (auto it = object.begin(); it != object.end(); ++it) {
        if (it != object.begin() && std::prev(it)->first == it->first) return false;
        if (!read_back_in_place(it->second, depth + 1)) return false;
      }
      return true;
    }
  }
  return false;
}

}  // namespace

void write_canonical_json(std::string& out, const Value& value) {
  write_value<EscapedForm>(out, value);
}

void write_canonical_object(std::string& out, const Object& object,
                            std::span<const std::string_view> leave_out) {
  write_escaped_object(out, object, leave_out);
}

void write_canonical_string(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (const std::size_t end = plain_ascii_end(text, pos); end != pos) {
      out.append(text.data() + pos, end - pos);
      pos = end;
      continue;
    }
    const std::size_t start = pos;
    // An ill-formed span is U+FFFD, as the lossy reading of the text shows it.
    const Utf8Char ch = utf8_char_at(text, pos);
    const std::uint32_t cp = ch.code_point;
    pos += ch.length;
    if (const char e = short_escape(cp)) {
      out.push_back('\\');
      out.push_back(e);
    } else if (cp >= 0x20 && cp <= 0x7E) {
      out.push_back(text[start]);
    } else if (cp <= 0xFFFF) {
      append_u_escape(out, cp);
    } else {
      const std::uint32_t v = cp - 0x10000;
      append_u_escape(out, 0xD800 + (v >> 10));
      append_u_escape(out, 0xDC00 + (v & 0x3FF));
    }
  }
  out.push_back('"');
}

std::string canonical_json_unsigned(const Value& value) {
  std::string out;
  out.reserve(256);
  if (value.is_object()) {
    write_escaped_object(out, value.as_object(), kUnsignedLeaveOut);
  } else {
    write_value<EscapedForm>(out, value);
  }
  return out;
}

JcsError::JcsError(Kind kind, std::string cause, std::string message)
    : Error(std::move(message)), kind_(kind), cause_(std::move(cause)) {}

JcsError JcsError::canonicalization_failed(std::string cause) {
  std::string message = "JCS canonicalization failed: " + cause;
  return JcsError(Kind::Canonicalization, std::move(cause), std::move(message));
}

JcsError JcsError::rfc8785(const JcsError& inner) {
  return JcsError(Kind::Rfc8785, inner.message(), "jcs (rfc 8785): " + inner.message());
}

std::string jcs_canonicalize(const Value& value) {
  std::string out;
  write_value<JcsForm>(out, value);
  return out;
}

std::string jcs_canonical_bytes(const Value& value) {
  try {
    return jcs_canonicalize(value);
  } catch (const JcsError& e) {
    throw JcsError::rfc8785(e);
  }
}

bool jcs_read_back_in_place(Value& value) { return read_back_in_place(value, 1); }

std::string jcs_canonical_from_text(std::string_view text) {
  std::string out;
  append_jcs_from_text(out, text);
  return out;
}

std::string jcs_canonical_object_unsigned_with(const Object& object, std::string_view key,
                                               std::string_view text) {
  const std::string_view leave_out[] = {kUnsignedLeaveOut[0], kUnsignedLeaveOut[1], key};
  struct Entry {
    std::string_view key;
    const Value* value;  // null for the document
  };
  std::vector<Entry> entries;
  entries.reserve(object.size() + 1);
  for (const Object::Member* m : kept_members(object, leave_out)) {
    entries.push_back({m->first, &m->second});
  }
  entries.push_back({key, nullptr});
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return utf16_less(a.key, b.key); });
  std::string out;
  out.reserve(text.size() + 64 * entries.size());
  bool document_written = false;
  try {
    out.push_back('{');
    bool first = true;
    for (const Entry& entry : entries) {
      if (!first) out.push_back(',');
      first = false;
      write_jcs_string(out, entry.key);
      out.push_back(':');
      if (entry.value != nullptr) {
        write_value<JcsForm>(out, *entry.value);
      } else {
        append_jcs_from_text(out, text);  // a ParseError goes out as it is
        document_written = true;
      }
    }
    out.push_back('}');
  } catch (const JcsError& e) {
    // Building the tree would have read the document before anything was written: its syntax
    // error wins over a failure of a member sorted before it.
    if (!document_written) static_cast<void>(parse(text));
    throw JcsError::rfc8785(e);
  }
  return out;
}

std::string jcs_canonical_bytes_unsigned(const Value& value) {
  if (!value.is_object()) return jcs_canonical_bytes(value);
  try {
    std::string out;
    write_jcs_object(out, value.as_object(), kUnsignedLeaveOut);
    return out;
  } catch (const JcsError& e) {
    throw JcsError::rfc8785(e);
  }
}

}  // namespace fenra::base::json
