#include "fenra/federation/namespaces/dimension_matcher.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <mutex>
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

struct MatcherSegment {
  std::string text;
  std::string name;  // text without surrounding braces: the binding key
  SegmentClass segment_class = SegmentClass::literal;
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
  std::unordered_map<std::string, std::vector<std::string>> stems_by_head;
  std::vector<std::string> colonless_stems;
  std::vector<ReservedStemRule> reserved_stem_rules;
  std::vector<MatcherFamily> families;
  // The families a text can match, by its first segment, in table order: those whose first
  // segment is that single literal, and those whose first segment is no single literal (which
  // alone serve a first segment no family names). Pointers into `families`, built once.
  std::unordered_map<std::string, std::vector<const MatcherFamily*>> by_first_segment;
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
  for (MatcherFamily& f : rules->families)
    f.version_last = !f.segments.empty() && f.segments.back().text == "{version}";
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

// The text with surrounding White_Space (and, when `with_separators`, U+001C..U+001F) removed.
std::string_view trim(std::string_view text, bool with_separators) {
  auto space = [&](UChar32 c) { return with_separators ? is_space(c) : bool(u_isUWhiteSpace(c)); };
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

// The Unicode lower-case form (root locale); the text itself when it cannot be converted.
std::string lower(std::string_view text) {
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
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

// Segments read in place: a view of the whole split or of a leading part of it.
using SegmentView = std::span<const std::string>;

std::string join(SegmentView::iterator begin, SegmentView::iterator end) {
  std::string out;
  for (auto it = begin; it != end; ++it) {
    if (it != begin) out.push_back(':');
    out += *it;
  }
  return out;
}

// ---- matching -----------------------------------------------------------------------------

struct FamilyMatch {
  std::map<std::string, std::string> bindings;
  std::optional<NamespaceRefusal> refusal;
};

struct Candidate {
  const MatcherFamily* family = nullptr;
  FamilyMatch match;
  bool consumed_version = false;
};

class Matching {
 public:
  explicit Matching(const Rules& rules) : r_(rules) {}

  bool version_token(std::string_view s) const { return r_.version->matches(s); }
  bool looks_like_version(std::string_view s) const {
    return r_.version_like->matches(s) || (r_.version_token->matches(s) && !version_token(s));
  }

  std::optional<NamespaceRefusal> classify(const MatcherSegment& segment,
                                           const std::string& value) const {
    constexpr auto kMalformed = NamespaceRefusal::case_malformed;
    if (value.empty()) return kMalformed;
    if (segment.text == "{version}") {
      if (version_token(value)) return std::nullopt;
      return kMalformed;
    }
    switch (segment.segment_class) {
      case SegmentClass::vocab:
        if (!r_.vocab->matches(value)) return kMalformed;
        if (segment.values && !segment.values->empty() && !segment.open &&
            std::find(segment.values->begin(), segment.values->end(), value) ==
                segment.values->end())
          return NamespaceRefusal::vocab_value_unregistered;
        return std::nullopt;
      case SegmentClass::hex:
        return (segment.pattern ? *segment.pattern : *r_.hex).matches(value)
                   ? std::nullopt
                   : std::optional(kMalformed);
      case SegmentClass::external: {
        const WholeTextPattern* pattern = segment.pattern ? &*segment.pattern : nullptr;
        if (pattern == nullptr) {
          const auto standard = r_.external_standards.find(segment.name);
          if (standard != r_.external_standards.end()) pattern = &standard->second;
        }
        if (pattern == nullptr || pattern->matches(value)) return std::nullopt;
        return kMalformed;
      }
      default:
        if (segment.pattern && !segment.pattern->matches(value)) return kMalformed;
        return std::nullopt;
    }
  }

  // Family F (its first `count` segments) against D.
  std::optional<FamilyMatch> match(const MatcherFamily& family, std::size_t count,
                                   SegmentView d) const {
    const std::vector<MatcherSegment>& segs = family.segments;
    const bool wildcard = count > 0 && segs[count - 1].segment_class == SegmentClass::wildcard;
    const std::size_t fixed = wildcard ? count - 1 : count;
    const std::size_t n = d.size();
    std::optional<std::size_t> multi;
    for (std::size_t i = 0; i < fixed; ++i) {
      if (segs[i].multi) {
        multi = i;
        break;
      }
    }
    std::size_t run = 1;
    if (multi) {
      if (wildcard ? n <= fixed : n < fixed) return std::nullopt;
      run = wildcard ? 1 : n - fixed + 1;
    } else if (wildcard ? n < fixed + 1 : n != fixed) {
      return std::nullopt;
    }
    FamilyMatch out;
    std::size_t pos = 0;
    for (std::size_t i = 0; i < fixed; ++i) {
      const MatcherSegment& segment = segs[i];
      const std::size_t take = (multi && *multi == i) ? run : 1;
      const auto first = d.begin() + static_cast<std::ptrdiff_t>(pos);
      const auto last = first + static_cast<std::ptrdiff_t>(take);
      pos += take;
      if (segment.segment_class == SegmentClass::literal) {
        if (take == 1 ? *first != segment.text : join(first, last) != segment.text)
          return std::nullopt;
        continue;
      }
      out.bindings.insert_or_assign(segment.name, take == 1 ? *first : join(first, last));
      for (auto it = first; it != last && !out.refusal; ++it) out.refusal = classify(segment, *it);
    }
    if (wildcard) {
      const auto tail = d.begin() + static_cast<std::ptrdiff_t>(pos);
      out.bindings.insert_or_assign("*", join(tail, d.end()));
      for (auto it = tail; it != d.end() && !out.refusal; ++it) {
        if (it->empty() || !r_.vocab->matches(*it) || r_.version_token->matches(*it) ||
            (it + 1 == d.end() && r_.version_like->matches(*it)))
          out.refusal = NamespaceRefusal::case_malformed;
      }
    }
    return out;
  }

  static void offer(std::optional<Candidate>& best, const MatcherFamily& family,
                    std::optional<FamilyMatch> match, bool consumed) {
    if (!match) return;
    if (best && !(family.key > best->family->key)) return;
    best = Candidate{&family, std::move(*match), consumed};
  }

  // A family whose first segment is a single literal matches no text whose first segment
  // differs from it, whatever the segment count: the walk tries only the others.
  const std::vector<const MatcherFamily*>& families_for(SegmentView d) const {
    const auto found = r_.by_first_segment.find(d.front());
    return found == r_.by_first_segment.end() ? r_.unheaded : found->second;
  }

  std::optional<Candidate> best_family(SegmentView d) const {
    const std::size_t n = d.size();
    const bool v = version_token(d.back());
    std::optional<Candidate> best;
    const SegmentView without_last = d.first(n - 1);
    const std::vector<const MatcherFamily*>& tried = families_for(d);
    for (const MatcherFamily* family : tried) {
      const MatcherFamily& f = *family;
      const std::size_t count = f.segments.size();
      if (!f.version_last) {
        if (!v) {
          std::optional<FamilyMatch> m = match(f, count, d);
          if (m && !m->refusal && looks_like_version(d.back()))
            m->refusal = NamespaceRefusal::case_malformed;
          offer(best, f, std::move(m), false);
        } else if (n >= 2) {
          offer(best, f, match(f, count, without_last), true);
        }
      } else if (!v) {
        offer(best, f, match(f, count - 1, d), false);
        offer(best, f, match(f, count, d), true);
      } else {
        offer(best, f, match(f, count, d), true);
      }
    }
    if (!best && v) {
      for (const MatcherFamily* family : tried) {
        const MatcherFamily& f = *family;
        if (f.version_last) continue;
        offer(best, f, match(f, f.segments.size(), d), false);
      }
    }
    return best;
  }

  const MatcherFamily* case_fold(const Segments& d, bool strict) const {
    const std::size_t n = d.size();
    Segments lowered;
    lowered.reserve(d.size());
    for (const std::string& s : d) lowered.push_back(lower(s));
    std::vector<Segments> candidates;
    if (lowered != d) candidates.push_back(lowered);
    if (n >= 2 && (r_.version_token->matches(d.back()) || r_.version_like->matches(d.back()))) {
      candidates.emplace_back(d.begin(), d.end() - 1);
      candidates.emplace_back(lowered.begin(), lowered.end() - 1);
      if (n >= 3 && r_.version_token->matches(d[n - 2])) {
        candidates.emplace_back(d.begin(), d.end() - 2);
        candidates.emplace_back(lowered.begin(), lowered.end() - 2);
      }
    }
    for (const Segments& c : candidates) {
      const std::optional<Candidate> found = best_family(c);
      if (found && (!strict || !found->match.refusal)) return found->family;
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
    const auto headed = r_.stems_by_head.find(std::string(text.substr(0, colon + 1)));
    return headed != r_.stems_by_head.end() &&
           std::any_of(headed->second.begin(), headed->second.end(), begins);
  }

  DimensionMatch canonicalize(std::string_view dimension) const {
    constexpr auto kMalformed = NamespaceRefusal::case_malformed;
    const DimensionMatch malformed{std::nullopt, {}, kMalformed};
    if (dimension.empty()) return malformed;
    if (trim(dimension, true).size() != dimension.size()) return malformed;
    if (dimension.starts_with(r_.private_use_prefix))
      return {std::nullopt, {}, NamespaceRefusal::private_use_not_federatable};
    const Segments d = split(dimension);
    if (std::any_of(d.begin(), d.end(), [](const std::string& s) { return s.empty(); }))
      return malformed;
    const std::size_t n = d.size();

    std::optional<Candidate> best = best_family(d);
    if (best && !best->match.refusal) {
      const MatcherFamily& f = *best->family;
      if (f.leaves_closed && !f.segments.empty() &&
          (f.segments.back().segment_class == SegmentClass::vocab ||
           f.segments.back().segment_class == SegmentClass::wildcard)) {
        Segments segs = d;
        if (best->consumed_version && version_token(segs.back())) segs.pop_back();
        bool leaf_found = false;
        for (const std::string& leaf : f.leaves) {
          const MatcherFamily* leaf_family = family_named(leaf);
          if (leaf_family != nullptr && match(*leaf_family, leaf_family->segments.size(), segs)) {
            leaf_found = true;
            break;
          }
        }
        if (!leaf_found)
          return {f.prefix, std::move(best->match.bindings), NamespaceRefusal::family_unregistered};
      }
      const bool exempt = std::find(r_.exempt.begin(), r_.exempt.end(), f.prefix) != r_.exempt.end();
      if (r_.version_required && !exempt && !best->consumed_version)
        return {f.prefix, std::move(best->match.bindings), NamespaceRefusal::missing_version_segment};
      if (best->consumed_version) best->match.bindings.insert_or_assign("version", d.back());
      return {f.prefix, std::move(best->match.bindings), std::nullopt};
    }
    if (best) {
      const MatcherFamily* folded = case_fold(d, true);
      if (folded != nullptr && folded->prefix != best->family->prefix)
        return {folded->prefix, {}, kMalformed};
      return {best->family->prefix, std::move(best->match.bindings), best->match.refusal};
    }
    if (const MatcherFamily* folded = case_fold(d, false)) return {folded->prefix, {}, kMalformed};
    if (begins_with_stem(dimension))
      return {std::nullopt, {}, NamespaceRefusal::family_unregistered};
    const std::string lowered = lower(dimension);
    if (lowered != dimension && begins_with_stem(lowered)) return malformed;
    const bool second_to_last_ok = n >= 2 && !r_.version_token->matches(d[n - 2]);
    if (r_.version_required) {
      if (version_token(d.back()))
        return second_to_last_ok ? DimensionMatch{} : malformed;
      if (looks_like_version(d.back())) return malformed;
      return {std::nullopt, {}, NamespaceRefusal::missing_version_segment};
    }
    return second_to_last_ok ? DimensionMatch{} : malformed;
  }

 private:
  const Rules& r_;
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
  static std::once_flag once;
  static std::optional<NamespaceMatcher> matcher;
  // A build that throws leaves the flag unset: the next caller tries (and fails) again.
  std::call_once(once, [] { matcher = build(kNamespaceRegistryText); });
  return *matcher;
}

DimensionMatch NamespaceMatcher::canonicalize_dimension(std::string_view dimension) const {
  return Matching(*rules_).canonicalize(dimension);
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
