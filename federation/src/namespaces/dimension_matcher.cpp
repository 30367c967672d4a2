#include "fenra/federation/namespaces/dimension_matcher.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/federation/namespaces/registry.hpp"
#include "fenra/federation/namespaces/whole_text_pattern.hpp"

namespace fenra::federation::namespaces {

using base::json::Value;
using Segments = std::vector<std::string>;

// Hashes a key by its text, so a table keyed by std::string is searched with a view.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};
template <typename T>
using TextMap = std::unordered_map<std::string, T, TextHash, std::equal_to<>>;

struct MatcherSegment {
  std::string text;
  std::string name;  // text without surrounding braces: the binding key
  SegmentClass segment_class = SegmentClass::literal;
  bool version = false;  // the segment is {version}
  std::optional<WholeTextPattern> pattern;
  std::optional<std::vector<std::string>> values;
  bool open = false;
  bool multi = false;
};

struct MatcherFamily {
  std::string prefix;
  std::vector<MatcherSegment> segments;
  std::vector<std::string> leaves;
  bool leaves_closed = false;
  // Ranking key: literal segments, whether the last is not a wildcard, segment count.
  std::array<std::size_t, 3> key{};
  bool version_last = false;  // the last segment is {version}
  std::size_t first_multi = 0;  // the index of the first multi segment; segments.size() if none
};

struct ReservedStemRule {
  std::string stem, rule, vr_ref;
};

struct NamespaceMatcher::Rules {
  std::string private_use_prefix;
  std::vector<std::string> exempt;
  std::vector<std::string> all_stems;
  std::vector<std::string> closed_stems;
  // Both stem lists together, by what a text they begin must begin with: a stem holding a colon
  // under its head (a text it begins has the same head), the others alike in one list.
  TextMap<std::vector<std::string>> stems_by_head;
  std::vector<std::string> colonless_stems;
  std::vector<ReservedStemRule> reserved_stem_rules;
  std::vector<MatcherFamily> families;
  // The families a text can match, by its first segment, in table order: those whose first
  // segment is that single literal, and those whose first segment is no single literal (which
  // alone serve a first segment no family names). Pointers into `families`, built once.
  TextMap<std::vector<const MatcherFamily*>> by_first_segment;
  std::vector<const MatcherFamily*> unheaded;
  std::unordered_map<std::string, const MatcherFamily*> by_prefix;  // the first of each prefix
  std::optional<WholeTextPattern> vocab, version, hex;
  std::optional<WholeTextPattern> version_token, version_like;
  std::map<std::string, std::string> refusal_tokens;
  std::map<std::string, WholeTextPattern> external_standards;
  bool version_required = true;
};

namespace {

using Rules = NamespaceMatcher::Rules;

[[noreturn]] void fault(std::string message) { throw NamespaceRegistryFault(std::move(message)); }

const std::string& text_of(const Value* value, std::string_view field) {
  if (value == nullptr || !value->is_string())
    fault("manifest field " + std::string(field) + " is not a string");
  return value->as_string();
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

WholeTextPattern document_pattern(const std::string& pattern) {
  try {
    return WholeTextPattern(pattern);
  } catch (const std::invalid_argument& error) {
    fault("vendored manifest pattern " + quoted(pattern) + " does not compile: " + error.what());
  }
}

WholeTextPattern detector(const std::string& pattern) {
  try {
    return WholeTextPattern(pattern);
  } catch (const std::invalid_argument& error) {
    fault("detector " + quoted(pattern) + " does not compile: " + error.what());
  }
}

std::vector<std::string> text_array(const Value& array, std::string_view field) {
  std::vector<std::string> out;
  for (const Value& v : array.as_array()) out.push_back(text_of(&v, field));
  return out;
}

std::shared_ptr<const Rules> load(std::string_view text) {
  Value document;
  try {
    document = base::json::parse(text);
  } catch (const std::exception& error) {
    fault(std::string("vendored namespace_registry.json is valid: ") + error.what());
  }
  static const Value kNull;
  auto member = [](const Value& v, std::string_view key) -> const Value& {
    const Value* found = v.find(key);
    return found == nullptr ? kNull : *found;
  };
  auto rules = std::make_shared<Rules>();
  const Value& meta = member(document, "_meta");
  const Value& case_rule = member(meta, "case_rule");
  const Value& version_segment = member(case_rule, "version_segment");

  const Value& tokens = member(case_rule, "refusal_tokens");
  if (!tokens.is_object()) fault("_meta.case_rule.refusal_tokens");
  for (const auto& [key, value] : tokens.as_object())
    rules->refusal_tokens[key] = text_of(&value, "refusal token");

  const Value& standards = member(case_rule, "external_standards");
  if (standards.is_object()) {
    for (const auto& [key, value] : standards.as_object()) {
      const Value* pattern = value.find("pattern");
      if (pattern != nullptr && pattern->is_string())
        rules->external_standards.insert_or_assign(key, document_pattern(pattern->as_string()));
    }
  }

  const Value& stems = member(case_rule, "reserved_stems");
  if (stems.is_array()) {
    for (const Value& entry : stems.as_array()) {
      const std::string& stem = text_of(entry.find("stem"), "reserved stem");
      rules->all_stems.push_back(stem);
      const Value* kind = entry.find("kind");
      if (kind != nullptr && kind->is_string() && kind->as_string() == "reserved") {
        rules->reserved_stem_rules.push_back({stem, text_of(entry.find("rule"), "reserved stem rule"),
                                              text_of(entry.find("vr_ref"), "reserved stem vr_ref")});
      }
    }
  }

  const Value& exempt = member(version_segment, "exempt");
  if (exempt.is_array()) rules->exempt = text_array(exempt, "exempt");

  const Value& families = member(document, "families");
  if (!families.is_array()) fault("families[]");
  for (const Value& f : families.as_array()) {
    MatcherFamily family;
    family.prefix = text_of(f.find("prefix"), "prefix");
    const Value& segments = member(f, "segments");
    if (!segments.is_array()) fault(family.prefix + ": segments[]");
    for (const Value& s : segments.as_array()) {
      MatcherSegment segment;
      segment.text = text_of(s.find("segment"), "segment");
      const std::string& word = text_of(s.find("class"), "class");
      const std::optional<SegmentClass> segment_class = segment_class_named(word);
      if (!segment_class) fault(family.prefix + ": unknown segment class " + quoted(word));
      segment.segment_class = *segment_class;
      std::string_view name = segment.text;
      while (name.starts_with('{') || name.starts_with('}')) name.remove_prefix(1);
      while (name.ends_with('{') || name.ends_with('}')) name.remove_suffix(1);
      segment.name = std::string(name);
      segment.version = segment.text == "{version}";
      if (const Value* p = s.find("pattern"); p != nullptr && p->is_string())
        segment.pattern = document_pattern(p->as_string());
      if (const Value* v = s.find("values"); v != nullptr && v->is_array())
        segment.values = text_array(*v, "value");
      if (const Value* o = s.find("open"); o != nullptr && o->is_bool()) segment.open = o->as_bool();
      if (const Value* m = s.find("multi"); m != nullptr && m->is_bool())
        segment.multi = m->as_bool();
      family.segments.push_back(std::move(segment));
    }
    if (const Value* leaves = f.find("leaves"); leaves != nullptr && leaves->is_array())
      family.leaves = text_array(*leaves, "leaf");
    if (const Value* closed = f.find("leaves_closed"); closed != nullptr && closed->is_bool())
      family.leaves_closed = closed->as_bool();
    std::size_t literals = 0;
    for (const MatcherSegment& s : family.segments)
      literals += s.segment_class == SegmentClass::literal ? 1 : 0;
    const bool wildcard_last = !family.segments.empty() &&
                               family.segments.back().segment_class == SegmentClass::wildcard;
    family.key = {literals, wildcard_last ? 0u : 1u, family.segments.size()};
    rules->families.push_back(std::move(family));
  }

  rules->vocab = document_pattern(text_of(case_rule.find("vocab_pattern"), "vocab_pattern"));
  rules->private_use_prefix = text_of(meta.find("private_use_prefix"), "private_use_prefix");
  rules->version =
      document_pattern(text_of(version_segment.find("pattern"), "version_segment.pattern"));
  const Value& required = member(version_segment, "required");
  rules->version_required = required.is_bool() ? required.as_bool() : true;
  rules->hex = document_pattern("^[0-9a-f]+$");
  // Whole-text matching stands in for the `\z` end anchor.
  rules->version_token = detector("[vV][0-9]+(?:\\.[0-9]+)*");
  rules->version_like = detector("[vV][0-9][0-9A-Za-z_.\\-]*");

  for (const MatcherFamily& family : rules->families) {
    if (!family.leaves_closed) continue;
    const std::size_t colon = family.prefix.find(':');
    if (!family.segments.empty() && family.segments.back().segment_class == SegmentClass::wildcard)
      rules->closed_stems.push_back(family.prefix.substr(0, family.prefix.size() - 1));
    else
      rules->closed_stems.push_back(family.prefix.substr(0, colon) + ":");
  }
  std::sort(rules->closed_stems.begin(), rules->closed_stems.end());
  rules->closed_stems.erase(std::unique(rules->closed_stems.begin(), rules->closed_stems.end()),
                            rules->closed_stems.end());

  for (const std::vector<std::string>* stems : {&rules->all_stems, &rules->closed_stems}) {
    for (const std::string& stem : *stems) {
      const std::size_t colon = stem.find(':');
      if (colon == std::string::npos)
        rules->colonless_stems.push_back(stem);
      else
        rules->stems_by_head[stem.substr(0, colon + 1)].push_back(stem);
    }
  }
  for (const MatcherFamily& f : rules->families) rules->by_prefix.try_emplace(f.prefix, &f);
  for (MatcherFamily& f : rules->families) {
    f.version_last = !f.segments.empty() && f.segments.back().text == "{version}";
    f.first_multi = static_cast<std::size_t>(
        std::find_if(f.segments.begin(), f.segments.end(),
                     [](const MatcherSegment& s) { return s.multi; }) -
        f.segments.begin());
  }
  const auto first_literal = [](const MatcherFamily& f) -> const std::string* {
    if (f.segments.empty()) return nullptr;
    const MatcherSegment& first = f.segments.front();
    return first.segment_class == SegmentClass::literal && !first.multi ? &first.text : nullptr;
  };
  for (const MatcherFamily& f : rules->families) {
    if (const std::string* head = first_literal(f)) rules->by_first_segment.try_emplace(*head);
  }
  for (const MatcherFamily& f : rules->families) {
    const std::string* head = first_literal(f);
    if (head != nullptr) {
      rules->by_first_segment[*head].push_back(&f);
      continue;
    }
    rules->unheaded.push_back(&f);
    for (auto& [name, list] : rules->by_first_segment) list.push_back(&f);
  }
  return rules;
}

// ---- text helpers -------------------------------------------------------------------------

bool is_space(UChar32 c) { return u_isUWhiteSpace(c) || (c >= 0x1C && c <= 0x1F); }

// White_Space among ASCII characters: U+0009..U+000D and the space.
constexpr bool is_ascii_white_space(UChar32 c) { return (c >= 0x09 && c <= 0x0D) || c == 0x20; }

// The text with surrounding White_Space (and, when `with_separators`, U+001C..U+001F) removed.
std::string_view trim(std::string_view text, bool with_separators) {
  auto space = [&](UChar32 c) {
    if (c < 0x80) return is_ascii_white_space(c) || (with_separators && c >= 0x1C && c <= 0x1F);
    return with_separators ? is_space(c) : bool(u_isUWhiteSpace(c));
  };
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(bytes, next, length, c);
    if (c < 0 || !space(c)) break;
    begin = next;
  }
  int32_t end = length;
  while (end > begin) {
    int32_t previous = end;
    UChar32 c;
    U8_PREV(bytes, 0, previous, c);
    if (c < 0 || !space(c)) break;
    end = previous;
  }
  return text.substr(begin, end - begin);
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}
bool has_ascii_upper(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// The Unicode lower-case form (root locale); the text itself when it cannot be converted.
std::string lower(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    return out;
  }
  UErrorCode status = U_ZERO_ERROR;
  std::vector<UChar> wide(text.size() + 1);
  int32_t wide_length = 0;
  u_strFromUTF8(wide.data(), static_cast<int32_t>(wide.size()), &wide_length, text.data(),
                static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status)) return std::string(text);
  std::vector<UChar> lowered(static_cast<std::size_t>(wide_length) * 3 + 1);
  const int32_t lowered_length = u_strToLower(lowered.data(), static_cast<int32_t>(lowered.size()),
                                              wide.data(), wide_length, "", &status);
  if (U_FAILURE(status)) return std::string(text);
  std::string out(static_cast<std::size_t>(lowered_length) * 3 + 1, '\0');
  int32_t out_length = 0;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_length, lowered.data(),
              lowered_length, &status);
  if (U_FAILURE(status)) return std::string(text);
  out.resize(static_cast<std::size_t>(out_length));
  return out;
}

// The colon-separated pieces of a text, owned: for the answers that hand a piece out.
Segments split(std::string_view text) {
  Segments out;
  out.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), ':')) + 1);
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = text.find(':', start);
    out.emplace_back(text.substr(start, colon - start));
    if (colon == std::string_view::npos) return out;
    start = colon + 1;
  }
}

// Segments read in place: a view of the whole split or of a leading part of it. The views
// point into the text being matched (or its lowered copy), which outlives the walk.
using SegmentView = std::span<const std::string_view>;

// The segments of a text as views into it. Dimensions are short: the common one fits the inline
// buffer and the split allocates nothing. Neither copied nor moved (the view points into it).
class SplitText {
 public:
  explicit SplitText(std::string_view text) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] != ':') continue;
      push(text.substr(start, i - start));
      start = i + 1;
    }
    push(text.substr(start));
  }
  SplitText(const SplitText&) = delete;
  SplitText& operator=(const SplitText&) = delete;

  SegmentView view() const {
    return spilled_.empty() ? SegmentView(inline_.items, size_) : SegmentView(spilled_);
  }

 private:
  static constexpr std::size_t kInline = 12;

  void push(std::string_view piece) {
    if (size_ < kInline) {
      std::construct_at(&inline_.items[size_++], piece);
      return;
    }
    if (spilled_.empty()) spilled_.assign(inline_.items, inline_.items + kInline);
    spilled_.push_back(piece);
  }

  // Left unset until pushed: clearing the whole buffer on every call costs more than the split.
  union Buffer {
    Buffer() {}
    std::string_view items[kInline];
  } inline_;
  std::size_t size_ = 0;  // pieces in the inline buffer
  std::vector<std::string_view> spilled_;  // every piece, once there are more than fit inline
};

std::string join(SegmentView::iterator begin, SegmentView::iterator end) {
  std::string out;
  for (auto it = begin; it != end; ++it) {
    if (it != begin) out.push_back(':');
    out += *it;
  }
  return out;
}

// Whether the segments joined by colons spell `text`, without building the joined text.
bool joined_equals(SegmentView::iterator begin, SegmentView::iterator end, std::string_view text) {
  for (auto it = begin; it != end; ++it) {
    if (it != begin) {
      if (text.empty() || text.front() != ':') return false;
      text.remove_prefix(1);
    }
    if (!text.starts_with(*it)) return false;
    text.remove_prefix(it->size());
  }
  return text.empty();
}

// ---- matching -----------------------------------------------------------------------------

// How a family's first `count` segments lay over a text of some length: the segments matched one
// to one, which (if any) takes a run of text segments, and whether a wildcard takes the rest.
// Plain words only: it is filled in place on the walk's hottest path.
struct Layout {
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t fixed = 0;       // segments before the wildcard, if any
  std::size_t multi = kNone;   // the multi segment's index, or kNone
  std::size_t run = 1;         // text segments the multi segment takes
  std::size_t wildcard = 0;    // 1 when the last segment counted is a wildcard
  std::size_t take(std::size_t i) const { return i == multi ? run : 1; }
};

// Whether the family's first `count` segments can lay over a text of `n` segments; fills `out`.
bool layout_of(const MatcherFamily& family, std::size_t count, std::size_t n, Layout& out) {
  const std::vector<MatcherSegment>& segs = family.segments;
  out.wildcard = count > 0 && segs[count - 1].segment_class == SegmentClass::wildcard ? 1 : 0;
  out.fixed = count - out.wildcard;
  out.multi = family.first_multi < out.fixed ? family.first_multi : Layout::kNone;
  out.run = 1;
  if (out.multi != Layout::kNone) {
    if (out.wildcard ? n <= out.fixed : n < out.fixed) return false;
    out.run = out.wildcard ? 1 : n - out.fixed + 1;
    return true;
  }
  return out.wildcard ? n >= out.fixed + 1 : n == out.fixed;
}

// One family against a text, in one word: no match, a match, or a match the grammar refuses
// (1 + the refusal's ordinal). The walk keeps only this; the placeholder values are read off the
// winner at the end (bindings_of).
using Fit = int;
constexpr Fit kNoMatch = -1;
constexpr Fit kMatch = 0;
constexpr Fit refused(NamespaceRefusal refusal) { return 1 + static_cast<int>(refusal); }

// Plain words only, like Layout: it is rewritten in place whenever a better family turns up.
struct Candidate {
  const MatcherFamily* family = nullptr;  // null: no family matched
  std::size_t count = 0;   // the family's leading segments matched
  std::size_t length = 0;  // the text's leading segments they matched
  std::size_t consumed_version = 0;  // 1 when the trailing version segment was taken as such
  Fit fit = kMatch;

  std::optional<NamespaceRefusal> refusal() const {
    if (fit <= kMatch) return std::nullopt;
    return static_cast<NamespaceRefusal>(fit - 1);
  }
};

// The binding key -> value map of a candidate over the text `d` it was found on: each
// placeholder segment's text (a multi segment's run joined by colons) and the wildcard's tail
// under "*", later keys replacing earlier ones.
std::map<std::string, std::string> bindings_of(const Candidate& candidate, SegmentView d) {
  std::map<std::string, std::string> out;
  d = d.first(candidate.length);
  Layout layout;
  if (!layout_of(*candidate.family, candidate.count, d.size(), layout)) return out;
  const std::vector<MatcherSegment>& segs = candidate.family->segments;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < layout.fixed; ++i) {
    const std::size_t take = layout.take(i);
    const auto first = d.begin() + static_cast<std::ptrdiff_t>(pos);
    pos += take;
    if (segs[i].segment_class == SegmentClass::literal) continue;
    out.insert_or_assign(segs[i].name,
                         take == 1 ? std::string(*first)
                                   : join(first, first + static_cast<std::ptrdiff_t>(take)));
  }
  if (layout.wildcard) {
    const auto tail = d.begin() + static_cast<std::ptrdiff_t>(pos);
    out.insert_or_assign("*", join(tail, d.end()));
  }
  return out;
}

class Matching {
 public:
  // `ascii`: the text to canonicalize is ASCII, so is every piece of it and its lowered form.
  Matching(const Rules& rules, bool ascii) : r_(rules), ascii_(ascii) {}

  bool test(const WholeTextPattern& pattern, std::string_view s) const {
    return pattern.matches(s, ascii_);
  }

  // The walk asks this of the text's last segment again and again (for the trailing version, then
  // for a {version} segment over it): the answer for the one view last asked is kept.
  bool version_token(std::string_view s) const {
    if (!s.empty() && s.data() == asked_.data() && s.size() == asked_.size()) return asked_answer_;
    asked_ = s;
    asked_answer_ = test(*r_.version, s);
    return asked_answer_;
  }
  bool looks_like_version(std::string_view s) const {
    return test(*r_.version_like, s) || (test(*r_.version_token, s) && !version_token(s));
  }

  std::optional<NamespaceRefusal> classify(const MatcherSegment& segment,
                                           std::string_view value) const {
    constexpr auto kMalformed = NamespaceRefusal::case_malformed;
    if (value.empty()) return kMalformed;
    if (segment.version) {
      if (version_token(value)) return std::nullopt;
      return kMalformed;
    }
    switch (segment.segment_class) {
      case SegmentClass::vocab:
        if (!test(*r_.vocab, value)) return kMalformed;
        if (segment.values && !segment.values->empty() && !segment.open &&
            std::find(segment.values->begin(), segment.values->end(), value) ==
                segment.values->end())
          return NamespaceRefusal::vocab_value_unregistered;
        return std::nullopt;
      case SegmentClass::hex:
        return test(segment.pattern ? *segment.pattern : *r_.hex, value)
                   ? std::nullopt
                   : std::optional(kMalformed);
      case SegmentClass::external: {
        const WholeTextPattern* pattern = segment.pattern ? &*segment.pattern : nullptr;
        if (pattern == nullptr) {
          const auto standard = r_.external_standards.find(segment.name);
          if (standard != r_.external_standards.end()) pattern = &standard->second;
        }
        if (pattern == nullptr || test(*pattern, value)) return std::nullopt;
        return kMalformed;
      }
      default:
        if (segment.pattern && !test(*segment.pattern, value)) return kMalformed;
        return std::nullopt;
    }
  }

  // Family F (its first `count` segments) against D.
  Fit match(const MatcherFamily& family, std::size_t count, SegmentView d) const {
    Layout layout;
    if (!layout_of(family, count, d.size(), layout)) return kNoMatch;
    const std::vector<MatcherSegment>& segs = family.segments;
    Fit out = kMatch;
    std::size_t pos = 0;
    for (std::size_t i = 0; i < layout.fixed; ++i) {
      const MatcherSegment& segment = segs[i];
      const std::size_t take = layout.take(i);
      const auto first = d.begin() + static_cast<std::ptrdiff_t>(pos);
      const auto last = first + static_cast<std::ptrdiff_t>(take);
      pos += take;
      if (segment.segment_class == SegmentClass::literal) {
        if (take == 1 ? *first != segment.text : !joined_equals(first, last, segment.text))
          return kNoMatch;
        continue;
      }
      for (auto it = first; it != last && out == kMatch; ++it) {
        if (const std::optional<NamespaceRefusal> refusal = classify(segment, *it))
          out = refused(*refusal);
      }
    }
    if (layout.wildcard) {
      const auto tail = d.begin() + static_cast<std::ptrdiff_t>(pos);
      for (auto it = tail; it != d.end() && out == kMatch; ++it) {
        if (it->empty() || !test(*r_.vocab, *it) || test(*r_.version_token, *it) ||
            (it + 1 == d.end() && test(*r_.version_like, *it)))
          out = refused(NamespaceRefusal::case_malformed);
      }
    }
    return out;
  }

  // `best.family` null: none yet. Filled field by field in place.
  static void offer(Candidate& best, const MatcherFamily& family, std::size_t count,
                    SegmentView d, Fit fit, std::size_t consumed) {
    if (fit == kNoMatch) return;
    if (best.family != nullptr && !(family.key > best.family->key)) return;
    best.family = &family;
    best.count = count;
    best.length = d.size();
    best.fit = fit;
    best.consumed_version = consumed;
  }

  // A family whose first segment is a single literal matches no text whose first segment
  // differs from it, whatever the segment count: the walk tries only the others.
  const std::vector<const MatcherFamily*>& families_for(SegmentView d) const {
    const auto found = r_.by_first_segment.find(d.front());
    return found == r_.by_first_segment.end() ? r_.unheaded : found->second;
  }

  // The best family for the text; `family` null when none matches.
  Candidate best_family(SegmentView d) const {
    const std::size_t n = d.size();
    const bool v = version_token(d.back());
    Candidate best;
    const SegmentView without_last = d.first(n - 1);
    // Whether the last segment looks like a version, asked at most once per walk.
    std::optional<bool> version_like;
    const auto last_looks_like_version = [&] {
      if (!version_like) version_like = looks_like_version(d.back());
      return *version_like;
    };
    const std::vector<const MatcherFamily*>& tried = families_for(d);
    for (const MatcherFamily* family : tried) {
      const MatcherFamily& f = *family;
      const std::size_t count = f.segments.size();
      if (!f.version_last) {
        if (!v) {
          Fit m = match(f, count, d);
          if (m == kMatch && last_looks_like_version())
            m = refused(NamespaceRefusal::case_malformed);
          offer(best, f, count, d, m, 0);
        } else if (n >= 2) {
          offer(best, f, count, without_last, match(f, count, without_last), 1);
        }
      } else if (!v) {
        offer(best, f, count - 1, d, match(f, count - 1, d), 0);
        offer(best, f, count, d, match(f, count, d), 1);
      } else {
        offer(best, f, count, d, match(f, count, d), 1);
      }
    }
    if (best.family == nullptr && v) {
      for (const MatcherFamily* family : tried) {
        const MatcherFamily& f = *family;
        if (f.version_last) continue;
        offer(best, f, f.segments.size(), d, match(f, f.segments.size(), d), 0);
      }
    }
    return best;
  }

  // `d` is the split of `text`.
  const MatcherFamily* case_fold(std::string_view text, SegmentView d, bool strict) const {
    // The lowered copies die with this call: no view into them may be remembered past it.
    struct Forget {
      const Matching& matching;
      ~Forget() { matching.asked_ = {}; }
    } forget{*this};
    const std::size_t n = d.size();
    // ASCII lowering maps letter by letter, so the lowered text splits into the lowered segments
    // and a text with no upper-case letter is its own lowered form. Any other text is lowered
    // segment by segment.
    const bool ascii = is_ascii(text);
    std::string lowered_whole;
    std::optional<SplitText> lowered_split;
    std::vector<std::string> lowered_text;
    std::vector<std::string_view> lowered_views;
    SegmentView lowered;
    if (ascii) {
      if (has_ascii_upper(text)) {
        lowered_whole = lower(text);
        lowered_split.emplace(lowered_whole);
        lowered = lowered_split->view();
      }
    } else {
      lowered_text.reserve(n);
      for (std::string_view s : d) lowered_text.push_back(lower(s));
      lowered_views.assign(lowered_text.begin(), lowered_text.end());
      lowered = SegmentView(lowered_views);
    }
    const bool changed =
        !lowered.empty() && !std::equal(lowered.begin(), lowered.end(), d.begin(), d.end());
    // The lowered text, then the text and its lowered form without a trailing version (and
    // without two). Where lowering changed nothing, the lowered forms repeat the text's own
    // candidates and are not walked again.
    std::array<SegmentView, 5> candidates;
    std::size_t count = 0;
    if (changed) candidates[count++] = lowered;
    if (n >= 2 && (test(*r_.version_token, d.back()) || test(*r_.version_like, d.back()))) {
      candidates[count++] = d.first(n - 1);
      if (changed) candidates[count++] = lowered.first(n - 1);
      if (n >= 3 && test(*r_.version_token, d[n - 2])) {
        candidates[count++] = d.first(n - 2);
        if (changed) candidates[count++] = lowered.first(n - 2);
      }
    }
    for (std::size_t i = 0; i < count; ++i) {
      const Candidate found = best_family(candidates[i]);
      if (found.family != nullptr && (!strict || !found.refusal())) return found.family;
    }
    return nullptr;
  }

  const MatcherFamily* family_named(const std::string& prefix) const {
    const auto found = r_.by_prefix.find(prefix);
    return found == r_.by_prefix.end() ? nullptr : found->second;
  }

  bool begins_with_stem(std::string_view text) const {
    auto begins = [&](const std::string& stem) { return text.starts_with(stem); };
    if (std::any_of(r_.colonless_stems.begin(), r_.colonless_stems.end(), begins)) return true;
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    const auto headed = r_.stems_by_head.find(text.substr(0, colon + 1));
    return headed != r_.stems_by_head.end() &&
           std::any_of(headed->second.begin(), headed->second.end(), begins);
  }

  DimensionMatch canonicalize(std::string_view dimension) const {
    constexpr auto kMalformed = NamespaceRefusal::case_malformed;
    const auto malformed = [] {
      return DimensionMatch{std::nullopt, {}, NamespaceRefusal::case_malformed};
    };
    if (dimension.empty()) return malformed();
    if (trim(dimension, true).size() != dimension.size()) return malformed();
    if (dimension.starts_with(r_.private_use_prefix))
      return {std::nullopt, {}, NamespaceRefusal::private_use_not_federatable};
    const SplitText split_text(dimension);
    const SegmentView d = split_text.view();
    if (std::any_of(d.begin(), d.end(), [](std::string_view s) { return s.empty(); }))
      return malformed();
    const std::size_t n = d.size();

    const Candidate best = best_family(d);
    if (best.family != nullptr && !best.refusal()) {
      const MatcherFamily& f = *best.family;
      if (f.leaves_closed && !f.segments.empty() &&
          (f.segments.back().segment_class == SegmentClass::vocab ||
           f.segments.back().segment_class == SegmentClass::wildcard)) {
        const SegmentView segs =
            best.consumed_version && version_token(d.back()) ? d.first(n - 1) : d;
        bool leaf_found = false;
        for (const std::string& leaf : f.leaves) {
          const MatcherFamily* leaf_family = family_named(leaf);
          if (leaf_family != nullptr &&
              match(*leaf_family, leaf_family->segments.size(), segs) != kNoMatch) {
            leaf_found = true;
            break;
          }
        }
        if (!leaf_found)
          return {f.prefix, bindings_of(best, d), NamespaceRefusal::family_unregistered};
      }
      const bool exempt = std::find(r_.exempt.begin(), r_.exempt.end(), f.prefix) != r_.exempt.end();
      if (r_.version_required && !exempt && !best.consumed_version)
        return {f.prefix, bindings_of(best, d), NamespaceRefusal::missing_version_segment};
      std::map<std::string, std::string> bindings = bindings_of(best, d);
      if (best.consumed_version) bindings.insert_or_assign("version", std::string(d.back()));
      return {f.prefix, std::move(bindings), std::nullopt};
    }
    if (best.family != nullptr) {
      const MatcherFamily* folded = case_fold(dimension, d, true);
      if (folded != nullptr && folded->prefix != best.family->prefix)
        return {folded->prefix, {}, kMalformed};
      return {best.family->prefix, bindings_of(best, d), best.refusal()};
    }
    if (const MatcherFamily* folded = case_fold(dimension, d, false))
      return {folded->prefix, {}, kMalformed};
    if (begins_with_stem(dimension))
      return {std::nullopt, {}, NamespaceRefusal::family_unregistered};
    if (!is_ascii(dimension) || has_ascii_upper(dimension)) {
      const std::string lowered = lower(dimension);
      if (lowered != dimension && begins_with_stem(lowered)) return malformed();
    }
    const bool second_to_last_ok = n >= 2 && !test(*r_.version_token, d[n - 2]);
    if (r_.version_required) {
      if (version_token(d.back()))
        return second_to_last_ok ? DimensionMatch{} : malformed();
      if (looks_like_version(d.back())) return malformed();
      return {std::nullopt, {}, NamespaceRefusal::missing_version_segment};
    }
    return second_to_last_ok ? DimensionMatch{} : malformed();
  }

 private:
  const Rules& r_;
  bool ascii_;
  // The last view version_token judged, and its answer. Views point into the text being matched
  // or its lowered copy, which stay put (and unchanged) for the whole call, so the same view is
  // the same text.
  mutable std::string_view asked_;
  mutable bool asked_answer_ = false;
};

}  // namespace

std::string_view refusal_key(NamespaceRefusal refusal) {
  switch (refusal) {
    case NamespaceRefusal::case_malformed: return "case_malformed";
    case NamespaceRefusal::family_unregistered: return "family_unregistered";
    case NamespaceRefusal::missing_version_segment: return "missing_version_segment";
    case NamespaceRefusal::private_use_not_federatable: return "private_use_not_federatable";
    case NamespaceRefusal::vocab_value_unregistered: return "vocab_value_unregistered";
  }
  return "case_malformed";
}

NamespaceMatcher NamespaceMatcher::build(std::string_view registry_text) {
  return NamespaceMatcher(load(registry_text));
}

const NamespaceMatcher& NamespaceMatcher::builtin() {
  // A build that throws leaves the static uninitialised: the next caller tries (and fails)
  // again. Once built, a call costs one guard load.
  static const NamespaceMatcher matcher = build(kNamespaceRegistryText);
  return matcher;
}

DimensionMatch NamespaceMatcher::canonicalize_dimension(std::string_view dimension) const {
  return Matching(*rules_, is_ascii(dimension)).canonicalize(dimension);
}

std::string NamespaceMatcher::refusal_token_of(NamespaceRefusal refusal) const {
  const std::string_view key = refusal_key(refusal);
  const auto found = rules_->refusal_tokens.find(std::string(key));
  return found == rules_->refusal_tokens.end() ? std::string(key) : found->second;
}

bool NamespaceMatcher::is_version_token(std::string_view text) const {
  return rules_->version->matches(text);
}

std::optional<std::string> NamespaceMatcher::trailing_version_segment(
    std::string_view dimension) const {
  const std::size_t colon = dimension.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view last = dimension.substr(colon + 1);
  if (!is_version_token(last)) return std::nullopt;
  return std::string(last);
}

std::optional<std::string> NamespaceMatcher::last_unversioned_segment(
    std::string_view dimension) const {
  const Segments pieces = split(trim(dimension, false));
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
    if (!it->empty() && !is_version_token(*it)) return *it;
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> NamespaceMatcher::reserved_stem_rule_for(
    std::string_view dimension) const {
  const ReservedStemRule* best = nullptr;
  for (const ReservedStemRule& rule : rules_->reserved_stem_rules) {
    if (dimension.starts_with(rule.stem) && (best == nullptr || rule.stem.size() >= best->stem.size()))
      best = &rule;
  }
  if (best == nullptr) return std::nullopt;
  return std::pair(best->rule, best->vr_ref);
}

ReversibleCapacityMarker NamespaceMatcher::reversible_capacity_marker(
    std::string_view dimension) const {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kTargets = {{
      {"capacity_assurance:reversible_excluded:",
       "capacity_assurance:reversible_excluded:{domain}:{version}"},
      {"capacity_assurance:reversible_pending:",
       "capacity_assurance:reversible_pending:{domain}:{version}"},
  }};
  using Kind = ReversibleCapacityMarker::Kind;
  for (const auto& [stem, target] : kTargets) {
    if (!dimension.starts_with(stem)) continue;
    const DimensionMatch match = canonicalize_dimension(dimension);
    if (match.family != target) return {Kind::DoesNotCanonicalize, {}, {}};
    if (!match.refusal) {
      const std::string_view rest = dimension.substr(stem.size());
      return {Kind::Marker, std::string(stem), std::string(rest.substr(0, rest.find(':')))};
    }
    if (*match.refusal == NamespaceRefusal::case_malformed ||
        *match.refusal == NamespaceRefusal::vocab_value_unregistered)
      return {Kind::MalformedValues, {}, {}};
    return {Kind::DoesNotCanonicalize, {}, {}};
  }
  return {};
}

bool NamespaceMatcher::is_version_exempt(std::string_view family_prefix) const {
  return std::find(rules_->exempt.begin(), rules_->exempt.end(), family_prefix) !=
         rules_->exempt.end();
}

bool is_version_exempt(std::string_view family_prefix) {
  return NamespaceMatcher::builtin().is_version_exempt(family_prefix);
}

DimensionMatch canonicalize_dimension(std::string_view dimension) {
  return NamespaceMatcher::builtin().canonicalize_dimension(dimension);
}
std::string refusal_token_of(NamespaceRefusal refusal) {
  return NamespaceMatcher::builtin().refusal_token_of(refusal);
}
bool is_version_token(std::string_view text) {
  return NamespaceMatcher::builtin().is_version_token(text);
}
std::optional<std::string> trailing_version_segment(std::string_view dimension) {
  return NamespaceMatcher::builtin().trailing_version_segment(dimension);
}
std::optional<std::string> last_unversioned_segment(std::string_view dimension) {
  return NamespaceMatcher::builtin().last_unversioned_segment(dimension);
}
std::optional<std::pair<std::string, std::string>> reserved_stem_rule_for(
    std::string_view dimension) {
  return NamespaceMatcher::builtin().reserved_stem_rule_for(dimension);
}
ReversibleCapacityMarker reversible_capacity_marker(std::string_view dimension) {
  return NamespaceMatcher::builtin().reversible_capacity_marker(dimension);
}

}  // namespace fenra::federation::namespaces
