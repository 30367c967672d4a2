/*
 * Loads a tokenizer.json description and turns text into token ids, each with the byte range of
 * the input it came from. Loading flattens the configured normalizers and pre-tokenizers into
 * ordered lists and fills one of two vocabulary models. Encoding decodes the text into characters
 * that carry their byte ranges, passes them through the normalizers, splits them into words and
 * lets the model cut each word into tokens. Since the ranges travel with the characters, offsets
 * still refer to the original input after text has been replaced, inserted or dropped. Settings
 * outside the supported set are rejected while loading.
 */
#include "fenra/engine/trace/ner_tokenizer.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <unordered_map>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/text.hpp"

namespace fenra::engine::trace {
namespace {

using base::json::Value;

// One character of the text being tokenized, with the byte range of the input it stands for.
// Characters a normalizer inserts (the spaces around a CJK ideograph, the word marker of
// Metaspace) have an empty range, so a token made only of them carries no input bytes.
struct Char {
  char32_t cp;
  std::uint32_t begin;
  std::uint32_t end;
};
using Word = std::vector<Char>;

// Marked noreturn because callers go on to dereference what they have just checked, without a
// return of their own.
[[noreturn]] void fail(std::string text) { throw TokenizerError("tokenizer.json: " + text); }

// Gives each character the bytes it was read from. "é" (C3 A9) becomes (0x03 << 6) | 0x29 = 0xE9
// with range 0..2.
std::vector<Char> decode_utf8(std::string_view text) {
  std::vector<Char> out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    std::size_t len = b0 < 0x80         ? 1
                      : (b0 >> 5) == 6  ? 2
                      : (b0 >> 4) == 14 ? 3
                      : (b0 >> 3) == 30 ? 4
                                        : 0;
    char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    bool ok = len != 0 && i + len <= text.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b >> 6) != 2) ok = false;
      cp = (cp << 6) | (b & 0x3F);
    }
    // A byte that starts no complete sequence becomes one U+FFFD covering that byte alone, and
    // decoding resumes at the next byte, so the loop moves on and the ranges stay contiguous.
    if (!ok) {
      cp = 0xFFFD;
      len = 1;
    }
    out.push_back({cp, static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(i + len)});
    i += len;
  }
  return out;
}

using base::append_utf8;

// Encodes the current code points, not the input bytes, so the result is the normalized spelling
// that vocabulary lookups need.
std::string to_utf8(std::span<const Char> chars) {
  std::string out;
  out.reserve(chars.size());
  for (const Char& c : chars) append_utf8(out, c.cp);
  return out;
}

// Tab and line breaks are listed by hand because Unicode classes them as control characters, not
// as space separators.
bool is_space(char32_t cp) {
  return cp == ' ' || cp == '\t' || cp == '\n' || cp == '\r' || u_charType(cp) == U_SPACE_SEPARATOR;
}

bool is_control(char32_t cp) {
  // These count as white space in is_space, so they must not be dropped as controls; otherwise the
  // words on both sides would run together.
  if (cp == '\t' || cp == '\n' || cp == '\r') return false;
  const auto type = u_charType(cp);
  return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR || type == U_UNASSIGNED ||
         type == U_PRIVATE_USE_CHAR;
}

bool is_punctuation(char32_t cp) {
  // The ASCII ranges also take in symbols such as $, + and ^, which Unicode does not class as
  // punctuation and u_ispunct would miss.
  if ((cp >= 33 && cp <= 47) || (cp >= 58 && cp <= 64) || (cp >= 91 && cp <= 96) ||
      (cp >= 123 && cp <= 126)) {
    return true;
  }
  return u_ispunct(cp);
}

// Covers ideograph blocks; kana and Hangul syllables fall outside these ranges and are not split
// off.
bool is_cjk(char32_t cp) {
  return (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3400 && cp <= 0x4DBF) ||
         (cp >= 0x20000 && cp <= 0x2A6DF) || (cp >= 0x2A700 && cp <= 0x2B73F) ||
         (cp >= 0x2B740 && cp <= 0x2B81F) || (cp >= 0x2B920 && cp <= 0x2CEAF) ||
         (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0x2F800 && cp <= 0x2FA1F);
}

// ---- reading helpers -----------------------------------------------------------------------

const Value& member(const Value& object, std::string_view name, std::string_view where) {
  const Value* v = object.is_object() ? object.find(name) : nullptr;
  if (v == nullptr) fail(std::string(where) + ": missing field `" + std::string(name) + "`");
  return *v;
}

const std::string& string_member(const Value& object, std::string_view name,
                                 std::string_view where) {
  const Value& v = member(object, name, where);
  if (!v.is_string()) fail(std::string(where) + ": `" + std::string(name) + "` must be a string");
  return v.as_string();
}

// Absent and null both give nullopt, which leaves the default to the caller. The caller must
// already have checked that `object` is an object.
std::optional<bool> flag_member(const Value& object, std::string_view name,
                                std::string_view where) {
  const Value* v = object.find(name);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_bool()) fail(std::string(where) + ": `" + std::string(name) + "` must be a boolean");
  return v->as_bool();
}

std::int64_t integer_of(const Value& v, std::string_view what) {
  if (!v.is_number()) fail(std::string(what) + " must be an integer");
  const std::string& text = v.as_number().text;
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an earlier error would
  // otherwise be taken for a failure here.
  errno = 0;
  const long long n = std::strtoll(text.c_str(), &end, 10);
  // Text such as "1.5" or "1e3" stops the parse before its end and is refused, not cut to 1.
  if (errno != 0 || end != text.c_str() + text.size() || n < 0) {
    fail(std::string(what) + " must be a non-negative integer, not " + text);
  }
  return n;
}

double number_of(const Value& v, std::string_view what) {
  if (!v.is_number()) fail(std::string(what) + " must be a number");
  return std::strtod(v.as_number().text.c_str(), nullptr);
}

const std::string& type_of(const Value& v, std::string_view where) {
  if (!v.is_object()) fail(std::string(where) + " must be an object or null");
  return string_member(v, "type", where);
}

// ---- normalizers ---------------------------------------------------------------------------

// A character map compiled into a double-array trie over UTF-8 bytes: each key maps to a
// NUL-terminated replacement in `replacements`. The longest key starting at a character wins.
struct CharsMap {
  std::vector<std::uint32_t> units;
  std::string replacements;

  // The bit says that a key ends at this node, and its value is then stored in the child unit
  // reached with label zero.
  static bool has_leaf(std::uint32_t unit) { return ((unit >> 8) & 1) != 0; }
  static std::uint32_t value(std::uint32_t unit) { return unit & ((1u << 31) - 1); }
  // Keeps the top bit along with the label byte, so a value unit, which has that bit set, cannot
  // compare equal to an input byte.
  static std::uint32_t label(std::uint32_t unit) { return unit & ((1u << 31) | 0xFF); }
  static std::uint32_t offset(std::uint32_t unit) {
    // Bit 9 selects a coarser scale: when set, (1 << 9) >> 6 = 8, so the offset is shifted left by
    // 8 bits; otherwise it is used as it is.
    return (unit >> 10) << ((unit & (1u << 9)) >> 6);
  }

  // Length and replacement offset of every key that prefixes `bytes`, shortest first.
  std::vector<std::pair<std::size_t, std::uint32_t>> prefixes(std::string_view bytes) const {
    std::vector<std::pair<std::size_t, std::uint32_t>> out;
    if (units.empty()) return out;
    std::size_t node = offset(units[0]);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      const auto c = static_cast<unsigned char>(bytes[i]);
      // Label zero is reserved for values, so a NUL in the text cannot be followed as an edge.
      if (c == 0) break;
      node ^= c;
      if (node >= units.size()) break;
      const std::uint32_t unit = units[node];
      if (label(unit) != c) break;
      node ^= offset(unit);
      if (has_leaf(unit)) {
        if (node >= units.size()) break;
        out.emplace_back(i + 1, value(units[node]));
      }
    }
    return out;
  }
};

// One flat record serves the four kinds; the flags matter to Bert, the remaining fields to the
// kinds noted beside them. The map and the compiled pattern are shared pointers, so copying a
// record does not duplicate them.
struct Normalizer {
  enum class Kind { Bert, Lowercase, Precompiled, Replace } kind;
  bool clean_text = true;
  bool handle_chinese_chars = true;
  bool strip_accents = false;
  bool lowercase = true;
  std::shared_ptr<const CharsMap> charsmap = {};  // Precompiled
  std::string literal = {};                       // Replace: a String pattern
  std::shared_ptr<pcre2_code> regex = {};         // Replace: a Regex pattern
  std::vector<char32_t> content = {};             // Replace: what a match becomes
};

// The decoded bytes hold a little-endian trie size, the trie's 32-bit units, then the replacement
// strings. A trie size of 1024 means 256 units, with replacements from byte 1028 on. Null or empty
// input gives an empty map, which apply_charsmap treats as no change.
std::shared_ptr<const CharsMap> read_charsmap(const Value& v) {
  auto map = std::make_shared<CharsMap>();
  if (v.is_null()) return map;
  if (!v.is_string()) fail("Precompiled: `precompiled_charsmap` must be a string");
  std::vector<std::uint8_t> bytes;
  try {
    bytes = base::base64_decode(v.as_string());
  } catch (const std::exception& e) {
    fail(std::string("Precompiled: `precompiled_charsmap` is not base64: ") + e.what());
  }
  if (bytes.empty()) return map;
  if (bytes.size() < 4) fail("Precompiled: charsmap shorter than its header");
  const std::uint32_t trie_size = static_cast<std::uint32_t>(bytes[0]) | (bytes[1] << 8) |
                                  (bytes[2] << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
  // The header check above keeps `bytes.size() - 4` from wrapping around, so this comparison
  // bounds the unit reads below.
  if (trie_size % 4 != 0 || trie_size > bytes.size() - 4) {
    fail("Precompiled: charsmap trie of " + std::to_string(trie_size) + " bytes does not fit");
  }
  map->units.resize(trie_size / 4);
  for (std::size_t i = 0; i < map->units.size(); ++i) {
    const std::uint8_t* u = bytes.data() + 4 + 4 * i;
    map->units[i] = static_cast<std::uint32_t>(u[0]) | (u[1] << 8) | (u[2] << 16) |
                    (static_cast<std::uint32_t>(u[3]) << 24);
  }
  map->replacements.assign(bytes.begin() + 4 + trie_size, bytes.end());
  return map;
}

// Compiled for UTF-8 subjects with Unicode character classes, so \w and \s are not limited to
// ASCII. The shared pointer takes ownership and releases the code through PCRE2's own function.
std::shared_ptr<pcre2_code> compile_regex(const std::string& pattern) {
  int error = 0;
  PCRE2_SIZE at = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_UTF | PCRE2_UCP, &error, &at, nullptr);
  if (code == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    fail("Replace: pattern `" + pattern +
         "` does not compile: " + reinterpret_cast<const char*>(message));
  }
  return {code, pcre2_code_free};
}

// Appends to `out` in document order, which is the order encode applies them in. A nested Sequence
// is flattened by recursion, and null adds nothing.
void read_normalizer(const Value& v, std::vector<Normalizer>& out) {
  if (v.is_null()) return;
  const std::string& type = type_of(v, "normalizer");
  if (type == "Sequence") {
    const Value& list = member(v, "normalizers", "normalizer Sequence");
    if (!list.is_array()) fail("normalizer Sequence: `normalizers` must be an array");
    for (const Value& n : list.as_array()) read_normalizer(n, out);
  } else if (type == "BertNormalizer") {
    Normalizer n{.kind = Normalizer::Kind::Bert};
    n.clean_text = flag_member(v, "clean_text", "BertNormalizer").value_or(true);
    n.handle_chinese_chars =
        flag_member(v, "handle_chinese_chars", "BertNormalizer").value_or(true);
    n.lowercase = flag_member(v, "lowercase", "BertNormalizer").value_or(true);
    // Unset, accents go with the case.
    n.strip_accents = flag_member(v, "strip_accents", "BertNormalizer").value_or(n.lowercase);
    out.push_back(n);
  } else if (type == "Lowercase") {
    out.push_back({.kind = Normalizer::Kind::Lowercase});
  } else if (type == "Precompiled") {
    out.push_back({.kind = Normalizer::Kind::Precompiled,
                   .charsmap = read_charsmap(member(v, "precompiled_charsmap", "Precompiled"))});
  } else if (type == "Replace") {
    Normalizer n{.kind = Normalizer::Kind::Replace};
    const Value& pattern = member(v, "pattern", "Replace");
    if (const Value* literal = pattern.find("String"); literal != nullptr && literal->is_string()) {
      n.literal = literal->as_string();
      // An empty literal would match at every position and replace nothing, so it is treated as a
      // configuration error.
      if (n.literal.empty()) fail("Replace: the String pattern is empty");
    } else if (const Value* regex = pattern.find("Regex"); regex != nullptr && regex->is_string()) {
      n.regex = compile_regex(regex->as_string());
    } else {
      fail("Replace: `pattern` must hold a String or a Regex");
    }
    // Decoded once here, so that each match can insert ready code points. Empty content is allowed
    // and deletes the match.
    for (const Char& c : decode_utf8(string_member(v, "content", "Replace"))) {
      n.content.push_back(c.cp);
    }
    out.push_back(std::move(n));
  } else {
    fail("normalizer `" + type + "` is not supported");
  }
}

void strip_accents(std::vector<Char>& chars) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status)) throw TokenizerError("tokenizer: NFD normalizer unavailable");
  std::vector<Char> out;
  out.reserve(chars.size());
  icu::UnicodeString decomposed;
  for (const Char& c : chars) {
    // False means the character has no decomposition; it may still be a free-standing mark, which
    // is dropped as well.
    if (!nfd->getDecomposition(static_cast<UChar32>(c.cp), decomposed)) {
      if (u_charType(c.cp) != U_NON_SPACING_MARK) out.push_back(c);
      continue;
    }
    for (int32_t i = 0; i < decomposed.length();) {
      const UChar32 cp = decomposed.char32At(i);
      // ICU strings are UTF-16, so a code point above U+FFFF takes two units.
      i += U16_LENGTH(cp);
      if (u_charType(cp) != U_NON_SPACING_MARK) {
        out.push_back({static_cast<char32_t>(cp), c.begin, c.end});
      }
    }
  }
  chars = std::move(out);
}

// The text of `chars` in UTF-8 and, for each of its bytes, the index of its character.
std::pair<std::string, std::vector<std::size_t>> indexed_utf8(const std::vector<Char>& chars) {
  std::pair<std::string, std::vector<std::size_t>> out;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    append_utf8(out.first, chars[i].cp);
    // Resizing fills just the bytes added for this character with its index. For "éa" the table
    // becomes 0, 0, 1 before the end entry.
    out.second.resize(out.first.size(), i);
  }
  // The extra entry lets a match that ends at the end of the text map to chars.size().
  out.second.push_back(chars.size());
  return out;
}

// Characters [first, last) of `chars` become `with`, each standing for their input bytes.
void splice(std::vector<Char>& out, const std::vector<Char>& chars, std::size_t first,
            std::size_t last, std::span<const char32_t> with) {
  // Callers pass a non-empty `chars`, which back() requires.
  const std::uint32_t begin = first < chars.size() ? chars[first].begin : chars.back().end;
  const std::uint32_t end = last > first ? chars[last - 1].end : begin;
  // Each inserted character gets the whole range of the match, so a token holding just one of them
  // still maps to all the replaced input. An empty `with` deletes the characters.
  for (char32_t cp : with) out.push_back({cp, begin, end});
}

// Moves left to right, replacing the longest key at each character or copying the character when
// none applies. Replaced text is not scanned again.
void apply_charsmap(const CharsMap& map, std::vector<Char>& chars) {
  if (map.units.empty() || chars.empty()) return;
  const auto [text, char_of] = indexed_utf8(chars);
  std::vector<Char> out;
  out.reserve(chars.size());
  std::vector<char32_t> with;
  std::vector<std::size_t> start_of(chars.size() + 1, text.size());
  // Running backwards makes the lowest byte of each character the last one written, which leaves
  // its first byte in the table.
  for (std::size_t b = text.size(); b-- > 0;) start_of[char_of[b]] = b;
  for (std::size_t i = 0; i < chars.size();) {
    const std::size_t byte = start_of[i];
    std::size_t matched = 0;
    std::uint32_t at = 0;
    // Prefixes arrive shortest first, so the last accepted one is the longest.
    for (const auto& [len, value] : map.prefixes(std::string_view(text).substr(byte))) {
      // Only a key that ends on a character boundary replaces whole characters.
      if (byte + len == text.size() || char_of[byte + len] != char_of[byte + len - 1]) {
        matched = len;
        at = value;
      }
    }
    // A value pointing beyond the replacement block is handled as no match, which keeps the read
    // below in bounds.
    if (matched == 0 || at >= map.replacements.size()) {
      out.push_back(chars[i++]);
      continue;
    }
    const std::size_t stop = map.replacements.find('\0', at);
    with.clear();
    for (const Char& c : decode_utf8(std::string_view(map.replacements).substr(at, stop - at))) {
      with.push_back(c.cp);
    }
    // An accepted key covers at least one whole character, so `last` is greater than `i` and the
    // loop advances.
    const std::size_t last = char_of[byte + matched];
    splice(out, chars, i, last, with);
    i = last;
  }
  chars = std::move(out);
}

// Copies unmatched stretches and splices in the content for each match, scanning the original text
// throughout. With the pattern " {2,}" and content " ", "a   b" matches bytes 1..4, and the three
// spaces become one with range 1..4.
void apply_replace(const Normalizer& n, std::vector<Char>& chars) {
  if (chars.empty()) return;
  const auto [text, char_of] = indexed_utf8(chars);
  std::vector<Char> out;
  out.reserve(chars.size());
  std::size_t copied = 0;  // characters before this one are in `out`
  std::size_t pos = 0;     // byte where the next search starts
  // A literal pattern needs no match data; the pointer is then null and its deleter is not called.
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      n.regex ? pcre2_match_data_create_from_pattern(n.regex.get(), nullptr) : nullptr,
      pcre2_match_data_free);
  while (pos <= text.size()) {
    std::size_t mb = 0;
    std::size_t me = 0;
    if (n.regex) {
      // The whole text is passed with a start offset, not a shortened string, so lookbehinds and
      // anchors still see what comes before `pos`.
      const int rc = pcre2_match(n.regex.get(), reinterpret_cast<PCRE2_SPTR>(text.data()),
                                 text.size(), pos, 0, data.get(), nullptr);
      if (rc == PCRE2_ERROR_NOMATCH) break;
      if (rc < 0) throw TokenizerError("tokenizer: Replace pattern failed to match");
      const PCRE2_SIZE* span = pcre2_get_ovector_pointer(data.get());
      mb = span[0];
      me = span[1];
    } else {
      mb = text.find(n.literal, pos);
      if (mb == std::string::npos) break;
      me = mb + n.literal.size();
    }
    if (me == mb) {
      // An empty match replaces nothing; step past one character.
      if (mb >= text.size()) break;
      // In UTF mode PCRE2 needs a start offset on a character boundary, so the loop also skips the
      // remaining bytes of a multi-byte character.
      pos = mb + 1;
      while (pos < text.size() && char_of[pos] == char_of[pos - 1]) ++pos;
      continue;
    }
    const std::size_t first = char_of[mb];
    const std::size_t last = char_of[me];
    out.insert(out.end(), chars.begin() + static_cast<std::ptrdiff_t>(copied),
               chars.begin() + static_cast<std::ptrdiff_t>(first));
    splice(out, chars, first, last, n.content);
    copied = last;
    pos = me;
  }
  // Copies what follows the last match, or the entire text if nothing matched.
  out.insert(out.end(), chars.begin() + static_cast<std::ptrdiff_t>(copied), chars.end());
  chars = std::move(out);
}

// Applies one step in place. The Bert kind runs in a fixed order: cleaning, spacing of ideographs,
// accent removal, then lowercasing.
void normalize(const Normalizer& n, std::vector<Char>& chars) {
  if (n.kind == Normalizer::Kind::Precompiled) {
    apply_charsmap(*n.charsmap, chars);
    return;
  }
  if (n.kind == Normalizer::Kind::Replace) {
    apply_replace(n, chars);
    return;
  }
  if (n.kind == Normalizer::Kind::Lowercase) {
    // u_tolower maps one code point to one code point, so the ranges need no adjustment.
    for (Char& c : chars) c.cp = static_cast<char32_t>(u_tolower(static_cast<UChar32>(c.cp)));
    return;
  }
  std::vector<Char> out;
  out.reserve(chars.size());
  for (const Char& c : chars) {
    if (n.clean_text) {
      // U+FFFD goes too, so bytes that decode_utf8 could not read vanish here while the offsets of
      // later characters stay correct.
      if (c.cp == 0 || c.cp == 0xFFFD || is_control(c.cp)) continue;
      if (is_space(c.cp)) {
        out.push_back({U' ', c.begin, c.end});
        continue;
      }
    }
    if (n.handle_chinese_chars && is_cjk(c.cp)) {
      // The surrounding spaces make each ideograph a word of its own in the pre-tokenizer. For one
      // at bytes 0..3 the ranges are 0..0, 0..3 and 3..3, so the spaces claim no input.
      out.push_back({U' ', c.begin, c.begin});
      out.push_back(c);
      out.push_back({U' ', c.end, c.end});
      continue;
    }
    out.push_back(c);
  }
  chars = std::move(out);
  if (n.strip_accents) strip_accents(chars);
  if (n.lowercase) {
    for (Char& c : chars) c.cp = static_cast<char32_t>(u_tolower(static_cast<UChar32>(c.cp)));
  }
}

// ---- pre-tokenizers ------------------------------------------------------------------------

struct PreTokenizer {
  // Bert and WhitespaceSplit drop white space; Metaspace keeps it as a visible marker. The fields
  // below matter to Metaspace alone.
  enum class Kind { Bert, WhitespaceSplit, Metaspace } kind;
  char32_t replacement = U'\x2581';
  bool prepend = true;
  bool first_only = false;  // prepend to the first word alone
  bool split = true;
};

// Works like read_normalizer: nested sequences are flattened in order and null adds nothing.
void read_pre_tokenizer(const Value& v, std::vector<PreTokenizer>& out) {
  if (v.is_null()) return;
  const std::string& type = type_of(v, "pre_tokenizer");
  if (type == "Sequence") {
    const Value& list = member(v, "pretokenizers", "pre_tokenizer Sequence");
    if (!list.is_array()) fail("pre_tokenizer Sequence: `pretokenizers` must be an array");
    for (const Value& p : list.as_array()) read_pre_tokenizer(p, out);
  } else if (type == "BertPreTokenizer") {
    out.push_back({.kind = PreTokenizer::Kind::Bert});
  } else if (type == "WhitespaceSplit") {
    out.push_back({.kind = PreTokenizer::Kind::WhitespaceSplit});
  } else if (type == "Metaspace") {
    PreTokenizer p{.kind = PreTokenizer::Kind::Metaspace};
    const std::string& replacement = string_member(v, "replacement", "Metaspace");
    const std::vector<Char> r = decode_utf8(replacement);
    if (r.size() != 1) fail("Metaspace: `replacement` must be one character");
    p.replacement = r[0].cp;
    // `prepend_scheme` takes precedence over `add_prefix_space`. With neither present, the marker
    // is prepended to every word that lacks it.
    if (const Value* scheme = v.find("prepend_scheme"); scheme != nullptr && scheme->is_string()) {
      const std::string& s = scheme->as_string();
      if (s != "always" && s != "never" && s != "first") {
        fail("Metaspace: unknown `prepend_scheme` " + s);
      }
      p.prepend = s != "never";
      p.first_only = s == "first";
    } else {
      p.prepend = flag_member(v, "add_prefix_space", "Metaspace").value_or(true);
    }
    p.split = flag_member(v, "split", "Metaspace").value_or(true);
    out.push_back(p);
  } else {
    fail("pre_tokenizer `" + type + "` is not supported");
  }
}

// Splits every word further and replaces the list, so several pre-tokenizers refine one another's
// output.
void pre_tokenize(const PreTokenizer& p, std::vector<Word>& words) {
  std::vector<Word> out;
  for (Word& word : words) {
    if (p.kind == PreTokenizer::Kind::Metaspace) {
      // A space becomes the marker; the marker keeps no input bytes, so the offsets of the
      // word after it start at its first letter.
      for (Char& c : word) {
        if (c.cp == U' ') c = {p.replacement, c.end, c.end};
      }
      // Compares addresses, which works because `words` is not resized during the loop; results go
      // to `out`.
      const bool first = &word == &words.front();
      // A word that already starts with the marker, for instance from a leading space, does not
      // get a second one.
      if (p.prepend && (first || !p.first_only) && !word.empty() && word[0].cp != p.replacement) {
        const std::uint32_t at = word[0].begin;
        word.insert(word.begin(), Char{p.replacement, at, at});
      }
      if (!p.split) {
        out.push_back(std::move(word));
        continue;
      }
      Word current;
      for (const Char& c : word) {
        // A marker opens a new word and stays at its front. "a  b" becomes ▁a, ▁ and ▁b: of two
        // spaces, the first forms a word by itself. The exchange leaves `current` empty and ready
        // for reuse.
        if (c.cp == p.replacement && !current.empty()) out.push_back(std::exchange(current, {}));
        current.push_back(c);
      }
      if (!current.empty()) out.push_back(std::move(current));
      continue;
    }
    Word current;
    for (const Char& c : word) {
      if (is_space(c.cp)) {
        if (!current.empty()) out.push_back(std::exchange(current, {}));
      } else if (p.kind == PreTokenizer::Kind::Bert && is_punctuation(c.cp)) {
        if (!current.empty()) out.push_back(std::exchange(current, {}));
        out.push_back(Word{c});
      } else {
        current.push_back(c);
      }
    }
    if (!current.empty()) out.push_back(std::move(current));
  }
  words = std::move(out);
}

// ---- models --------------------------------------------------------------------------------

struct Token {
  std::int64_t id;
  std::size_t begin;  // index of its first character in the word
  std::size_t end;    // one past its last character
};

struct WordPieceModel {
  std::unordered_map<std::string, std::int64_t> vocab;
  std::int64_t unk_id = 0;
  std::string prefix = "##";
  std::size_t max_chars = 100;

  // Takes the longest vocabulary entry at each position, without backtracking. With "play" and
  // "##ing" in the vocabulary, "playing" gives tokens 0..4 and 4..7. An empty word gives none.
  void tokenize(const Word& word, std::vector<Token>& out) const {
    // The limit counts characters, not bytes, and a longer word becomes one unknown token without
    // any lookup.
    if (word.size() > max_chars) {
      out.push_back({unk_id, 0, word.size()});
      return;
    }
    const std::size_t first = out.size();
    std::size_t start = 0;
    std::string piece;
    while (start < word.size()) {
      std::size_t end = word.size();
      std::optional<std::int64_t> found;
      while (end > start) {
        // Pieces inside a word are stored with the prefix, so "ing" after "play" is looked up as
        // "##ing".
        piece = start > 0 ? prefix : std::string();
        piece += to_utf8(std::span(word).subspan(start, end - start));
        if (auto it = vocab.find(piece); it != vocab.end()) {
          found = it->second;
          break;
        }
        --end;
      }
      if (!found) {
        // If any part has no piece, the pieces already found for this word are withdrawn and the
        // word becomes a single unknown token; earlier words in `out` are untouched.
        out.resize(first);
        out.push_back({unk_id, 0, word.size()});
        return;
      }
      out.push_back({*found, start, end});
      start = end;
    }
  }
};

struct UnigramModel {
  struct Piece {
    std::int64_t id;
    double score;
  };
  std::unordered_map<std::string, Piece> vocab;
  std::optional<std::int64_t> unk_id;
  double unk_score = 0;
  // Bounds the inner loop of tokenize, so it must be at least the length of the longest piece in
  // characters.
  std::size_t max_piece_chars = 1;

  // Best segmentation of the word (highest total score); a character no piece covers becomes
  // the unknown piece, and adjacent unknown characters share one.
  void tokenize(const Word& word, std::vector<Token>& out) const {
    const std::size_t n = word.size();
    if (n == 0) return;
    constexpr double kNone = -std::numeric_limits<double>::infinity();
    // best[k] is the top score for the first k characters; from[k] and via[k] record where its
    // last piece starts and which id it has. With a = -2, b = -3 and ab = -4, best[2] becomes -4
    // by way of "ab", since a plus b gives -5.
    std::vector<double> best(n + 1, kNone);
    std::vector<std::size_t> from(n + 1, 0);
    std::vector<std::int64_t> via(n + 1, -1);
    best[0] = 0;
    std::string piece;
    for (std::size_t start = 0; start < n; ++start) {
      // No segmentation ends here, so none can go on from here.
      if (best[start] == kNone) continue;
      piece.clear();
      bool covered_one = false;
      for (std::size_t end = start + 1; end <= n && end - start <= max_piece_chars; ++end) {
        append_utf8(piece, word[end - 1].cp);
        auto it = vocab.find(piece);
        if (it == vocab.end()) continue;
        if (end == start + 1) covered_one = true;
        const double score = best[start] + it->second.score;
        // The strict comparison keeps the first of equal scores, which is the one with the earlier
        // start and thus the longer last piece.
        if (score > best[end]) {
          best[end] = score;
          from[end] = start;
          via[end] = it->second.id;
        }
      }
      // Steps over one character as unknown when no single-character piece matches it, so a path
      // exists even for text outside the vocabulary. Longer pieces that start here still compete
      // by score.
      if (!covered_one && unk_id) {
        const double score = best[start] + unk_score;
        if (score > best[start + 1]) {
          best[start + 1] = score;
          from[start + 1] = start;
          via[start + 1] = *unk_id;
        }
      }
    }
    if (best[n] == kNone) fail("Unigram: a character has no piece and the model has no unk_id");
    std::vector<Token> tokens;
    // Follows the recorded starts back from the end, so tokens come out last first and are
    // reversed. Each start lies before its end, which makes the walk finish.
    for (std::size_t end = n; end > 0; end = from[end])
      tokens.push_back({via[end], from[end], end});
    std::reverse(tokens.begin(), tokens.end());
    const std::size_t first = out.size();
    for (const Token& t : tokens) {
      // Joins unknown neighbours within this word only, because `first` marks where its tokens
      // begin. Three unknown characters become one token 0..3.
      if (out.size() > first && unk_id && t.id == *unk_id && out.back().id == *unk_id) {
        out.back().end = t.end;
      } else {
        out.push_back(t);
      }
    }
  }
};

struct SpecialToken {
  std::int64_t id;
};

}  // namespace

// Holds everything loaded from the document and is not changed by encoding. read_model sets
// exactly one of `wordpiece` and `unigram`, and encode relies on that when it picks a model.
struct Tokenizer::Impl {
  std::vector<Normalizer> normalizers;
  std::vector<PreTokenizer> pre_tokenizers;
  std::optional<WordPieceModel> wordpiece;
  std::optional<UnigramModel> unigram;
  std::vector<SpecialToken> before;  // special tokens ahead of the sequence
  std::vector<SpecialToken> after;   // and after it
  // Used by token_to_id; encode does not consult it, so such a token's text in the input is
  // tokenized like any other text.
  std::unordered_map<std::string, std::int64_t> added;

  Encoding encode(std::string_view text, bool add_special, std::optional<std::size_t> limit) const {
    std::vector<Char> chars = decode_utf8(text);
    for (const Normalizer& n : normalizers) normalize(n, chars);
    std::vector<Word> words;
    // The whole text starts as a single word, which the pre-tokenizers then split.
    words.push_back(std::move(chars));
    if (pre_tokenizers.empty() && words[0].empty()) words.clear();
    for (const PreTokenizer& p : pre_tokenizers) pre_tokenize(p, words);
    Encoding enc;
    auto push = [&](std::int64_t id, std::size_t b, std::size_t e) {
      // The three lists grow together, so an index means the same token in each of them.
      enc.ids.push_back(id);
      enc.attention_mask.push_back(1);
      enc.offsets.emplace_back(b, e);
    };
    if (add_special) {
      for (const SpecialToken& s : before) push(s.id, 0, 0);
    }
    std::size_t room = std::numeric_limits<std::size_t>::max();
    if (limit) {
      // Special tokens count towards the limit and are kept: a limit of 512 with one before and
      // one after leaves room for 510 text tokens. Truncation cuts at the end of the text.
      const std::size_t specials = add_special ? before.size() + after.size() : 0;
      room = *limit > specials ? *limit - specials : 0;
    }
    std::vector<Token> tokens;
    std::size_t taken = 0;
    for (const Word& word : words) {
      tokens.clear();
      if (wordpiece) {
        wordpiece->tokenize(word, tokens);
      } else {
        unigram->tokenize(word, tokens);
      }
      for (const Token& t : tokens) {
        if (taken == room) break;
        // The input bytes of the token: from its first character that has any to its last.
        std::size_t b = 0;
        std::size_t e = 0;
        bool any = false;
        for (std::size_t k = t.begin; k < t.end; ++k) {
          if (word[k].begin == word[k].end) continue;
          if (!any) b = word[k].begin;
          e = std::max<std::size_t>(e, word[k].end);
          any = true;
        }
        push(t.id, any ? b : 0, any ? e : 0);
        ++taken;
      }
      if (taken == room) break;
    }
    if (add_special) {
      for (const SpecialToken& s : after) push(s.id, 0, 0);
    }
    return enc;
  }
};

namespace {

// The token text must be present as a string, but its id is taken from the pair and not looked up
// in the vocabulary.
std::int64_t special_id(const Value& pair, std::string_view where) {
  if (!pair.is_array() || pair.as_array().size() != 2 || !pair.as_array()[0].is_string()) {
    fail(std::string(where) + " must be a [token, id] pair");
  }
  return integer_of(pair.as_array()[1], where);
}

// Reduces each supported form to two id lists, one ahead of the text and one after it. Null leaves
// both empty, so encoding with special tokens then adds none.
void read_post_processor(const Value& v, Tokenizer::Impl& impl) {
  if (v.is_null()) return;
  const std::string& type = type_of(v, "post_processor");
  if (type == "BertProcessing" || type == "RobertaProcessing") {
    impl.before.push_back({special_id(member(v, "cls", type), type + " `cls`")});
    impl.after.push_back({special_id(member(v, "sep", type), type + " `sep`")});
  } else if (type == "TemplateProcessing") {
    const Value& single = member(v, "single", type);
    const Value& specials = member(v, "special_tokens", type);
    if (!single.is_array()) fail("TemplateProcessing: `single` must be an array");
    // Turns true at the sequence's place in the template, and from then on special tokens go to
    // `after`. A template of [CLS], the sequence and [SEP] puts one on each side.
    bool seen_sequence = false;
    for (const Value& piece : single.as_array()) {
      if (piece.find("Sequence") != nullptr) {
        if (seen_sequence) fail("TemplateProcessing: `single` names the sequence twice");
        seen_sequence = true;
        continue;
      }
      const Value& special = member(piece, "SpecialToken", "TemplateProcessing piece");
      const std::string& name = string_member(special, "id", "TemplateProcessing SpecialToken");
      // The template names a token and `special_tokens` supplies its ids; one name may stand for
      // several ids, which are added in order.
      const Value& entry = member(specials, name, "TemplateProcessing `special_tokens`");
      const Value& ids = member(entry, "ids", "TemplateProcessing special token");
      if (!ids.is_array()) fail("TemplateProcessing special token: `ids` must be an array");
      for (const Value& id : ids.as_array()) {
        (seen_sequence ? impl.after : impl.before).push_back({integer_of(id, "special token id")});
      }
    }
    if (!seen_sequence) fail("TemplateProcessing: `single` lacks the sequence");
  } else {
    fail("post_processor `" + type + "` is not supported");
  }
}

void read_model(const Value& v, Tokenizer::Impl& impl) {
  if (!v.is_object()) fail("`model` must be an object");
  const Value* type_value = v.find("type");
  std::string type =
      type_value != nullptr && type_value->is_string() ? type_value->as_string() : "";
  if (type.empty()) {
    // Older files leave the type out; the shape of the vocabulary tells.
    const Value* vocab = v.find("vocab");
    type = vocab != nullptr && vocab->is_array() ? "Unigram" : "WordPiece";
  }
  if (type == "WordPiece") {
    WordPieceModel m;
    const Value& vocab = member(v, "vocab", "WordPiece model");
    if (!vocab.is_object()) fail("WordPiece model: `vocab` must be an object");
    m.vocab.reserve(vocab.as_object().size());
    for (const auto& [token, id] : vocab.as_object()) m.vocab[token] = integer_of(id, "vocab id");
    const std::string& unk = string_member(v, "unk_token", "WordPiece model");
    // Failed words need an id to fall back on, so a missing unknown token is caught at load time.
    auto it = m.vocab.find(unk);
    if (it == m.vocab.end()) fail("WordPiece model: `unk_token` " + unk + " is not in the vocab");
    m.unk_id = it->second;
    if (const Value* p = v.find("continuing_subword_prefix"); p != nullptr && p->is_string()) {
      m.prefix = p->as_string();
    }
    if (const Value* n = v.find("max_input_chars_per_word"); n != nullptr && !n->is_null()) {
      m.max_chars = static_cast<std::size_t>(integer_of(*n, "max_input_chars_per_word"));
    }
    impl.wordpiece = std::move(m);
  } else if (type == "Unigram") {
    UnigramModel m;
    const Value& vocab = member(v, "vocab", "Unigram model");
    if (!vocab.is_array()) fail("Unigram model: `vocab` must be an array");
    // Starting from 0 keeps the minimum at or below zero even if scores are positive, so the
    // unknown score set below is at most -10. A lowest score of -12.5 gives -22.5.
    double min_score = 0;
    const auto& entries = vocab.as_array();
    m.vocab.reserve(entries.size());
    for (std::size_t id = 0; id < entries.size(); ++id) {
      const Value& e = entries[id];
      if (!e.is_array() || e.as_array().size() != 2 || !e.as_array()[0].is_string()) {
        fail("Unigram model: vocab entry " + std::to_string(id) + " must be a [piece, score] pair");
      }
      const double score = number_of(e.as_array()[1], "Unigram score");
      const std::string& piece = e.as_array()[0].as_string();
      // A piece's id is its position in the array. emplace keeps the first entry when a piece is
      // repeated, and later ids are not renumbered.
      m.vocab.emplace(piece, UnigramModel::Piece{static_cast<std::int64_t>(id), score});
      m.max_piece_chars = std::max(m.max_piece_chars, decode_utf8(piece).size());
      min_score = std::min(min_score, score);
    }
    if (const Value* unk = v.find("unk_id"); unk != nullptr && !unk->is_null()) {
      m.unk_id = integer_of(*unk, "unk_id");
      // Ids are array positions, so one equal to the size is already out of range; integer_of has
      // ruled out negative values.
      if (static_cast<std::size_t>(*m.unk_id) >= entries.size())
        fail("Unigram model: unk_id out of range");
    }
    if (flag_member(v, "byte_fallback", "Unigram model").value_or(false)) {
      fail("Unigram model: byte_fallback is not supported");
    }
    // An unknown character costs more than any piece, so a covered character is never unknown.
    m.unk_score = min_score - 10.0;
    impl.unigram = std::move(m);
  } else {
    fail("model `" + type + "` is not supported");
  }
}

}  // namespace

// The named sections must all be present, though normalizer, pre_tokenizer and post_processor may
// be null. What encoding needs is copied into Impl, since references into `root` end with this
// call.
Tokenizer Tokenizer::from_json(std::string_view json) {
  Value root;
  try {
    root = base::json::parse_bytes(json);
  } catch (const std::exception& e) {
    // Turns parser errors into TokenizerError, so callers handle one type for a bad document.
    fail(e.what());
  }
  if (!root.is_object()) fail("the document must be an object");
  auto impl = std::make_unique<Impl>();
  read_normalizer(member(root, "normalizer", "tokenizer"), impl->normalizers);
  read_pre_tokenizer(member(root, "pre_tokenizer", "tokenizer"), impl->pre_tokenizers);
  read_model(member(root, "model", "tokenizer"), *impl);
  read_post_processor(member(root, "post_processor", "tokenizer"), *impl);
  const Value& added = member(root, "added_tokens", "tokenizer");
  if (!added.is_array()) fail("`added_tokens` must be an array");
  for (const Value& token : added.as_array()) {
    impl->added[string_member(token, "content", "added token")] =
        integer_of(member(token, "id", "added token"), "added token id");
  }
  return Tokenizer(std::move(impl));
}

Tokenizer Tokenizer::from_file(const std::filesystem::path& path) {
  // Binary mode keeps the bytes as stored, with no line-end conversion before parsing.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw TokenizerError("cannot open " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw TokenizerError("cannot read " + path.string());
  return from_json(text.str());
}

// These members are defined after Impl because destroying it through a unique_ptr needs the
// complete type.
Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

void Tokenizer::set_truncation(std::size_t max_length) {
  // A limit equal to the number of special tokens is accepted and leaves no text tokens. The check
  // counts them even though a later call may leave them out.
  if (max_length < impl_->before.size() + impl_->after.size()) {
    throw TokenizerError("truncation length " + std::to_string(max_length) +
                         " leaves no room beside the special tokens");
  }
  truncation_ = max_length;
}

// Ignores the truncation length, which windows_of in the redaction code relies on to see all
// tokens of a long text.
Encoding Tokenizer::encode(std::string_view text, bool add_special_tokens) const {
  return impl_->encode(text, add_special_tokens, std::nullopt);
}

// Applies the truncation length, if one is set, to each text separately. Results keep the input
// order and are not padded; the caller pads them.
std::vector<Encoding> Tokenizer::encode_batch(std::span<const std::string_view> texts,
                                              bool add_special_tokens) const {
  std::vector<Encoding> out;
  out.reserve(texts.size());
  for (std::string_view text : texts)
    out.push_back(impl_->encode(text, add_special_tokens, truncation_));
  return out;
}

std::optional<std::int64_t> Tokenizer::token_to_id(std::string_view token) const {
  // Added tokens are searched first, so their id wins if the same text is also in the model's
  // vocabulary.
  if (auto it = impl_->added.find(std::string(token)); it != impl_->added.end()) return it->second;
  if (impl_->wordpiece) {
    if (auto it = impl_->wordpiece->vocab.find(std::string(token));
        it != impl_->wordpiece->vocab.end()) {
      return it->second;
    }
  } else if (auto it = impl_->unigram->vocab.find(std::string(token));
             it != impl_->unigram->vocab.end()) {
    return it->second.id;
  }
  return std::nullopt;
}

}  // namespace fenra::engine::trace
