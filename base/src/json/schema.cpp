/*
 * Checks a JSON value against a JSON Schema, drafts 4 to 2020-12, and returns the violations as
 * readable messages. The work runs in two passes. Compiled walks the schema once, rejects
 * malformed keywords, files subschemas by URI and by address, compiles the regular expressions and
 * then confirms that the references it met have a target. Validator then recurses over schema and
 * instance together, leaning on those checks when it reads keyword values without testing their
 * types again. The validator keeps no state of its own: errors, evaluated members and depth travel
 * as arguments. Compiled holds pointers into the schema, so the schema must stay alive and unmoved
 * throughout.
 */
#include "fenra/base/json/schema.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <string_view>
#include <utility>

#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"

namespace fenra::base::json {

namespace {

// Declared from oldest to newest because the code compares drafts by order: "draft <= k7" selects
// the behaviour before 2019-09. A new draft has to be inserted at its place in time.
enum class Draft { k4, k6, k7, k2019, k2020 };

// Thrown while a schema is compiled and turned into a message by validate_json_schema. It does not
// derive from std::exception, so a handler for that type would let it through.
struct CompileError {
  std::string text;
};

std::string show(const Value& value) { return write_compact(value); }

std::string quoted(std::string_view text) {
  std::string out;
  write_string(text, out);
  return out;
}

// Reads the number from its source text. from_chars leaves its output untouched when the value is
// out of range, so that case is mapped by hand: 1e400 becomes infinity and -1e400 minus infinity,
// which still compare sensibly with finite limits.
double number_of(const Value& value) {
  const std::string& text = value.as_number().text;
  double out = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (error == std::errc::result_out_of_range) {
    return text.starts_with('-') ? -HUGE_VAL : HUGE_VAL;
  }
  return out;
}

// Judges the value and not the spelling, so 2.0 and 2e0 are integral as well as 2. Infinity is
// refused explicitly because floor(infinity) equals infinity and would otherwise pass.
bool is_integral(double x) { return std::isfinite(x) && std::floor(x) == x; }

// Equality as the schema keywords see it: numbers by value, objects whatever their order.
bool same(const Value& a, const Value& b) {
  // Compares values instead of text, so 1 and 1.0 are equal for "enum", "const" and "uniqueItems".
  if (a.is_number() && b.is_number()) return number_of(a) == number_of(b);
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    const Array& x = a.as_array();
    const Array& y = b.as_array();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!same(x[i], y[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    const Object& x = a.as_object();
    const Object& y = b.as_object();
    // The loop below looks up x's names in y; a member that y has in addition would go unnoticed
    // without this size check.
    if (x.size() != y.size()) return false;
    for (const auto& [name, value] : x) {
      const Value* other = y.find(name);
      if (other == nullptr || !same(value, *other)) return false;
    }
    return true;
  }
  return a == b;
}

// Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx. "é" is
// stored as C3 A9: C3 is counted and A9 is not, giving 1.
std::size_t code_points(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// The caller supplies the leading space in both words: plural(1, " item", " items") gives "1 item"
// and 0 gives "0 items".
std::string plural(std::uint64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + std::string(n == 1 ? one : many);
}

// The factor of multipleOf as a plain decimal number.
std::string decimal(double x) {
  // Fixed notation spells out every digit, and the largest double has 309 of them before the
  // point, hence the generous buffer. The result is the shortest text that reads back as the same
  // value, so 0.1 prints as "0.1" and 1e20 without an exponent.
  char buffer[400];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::fixed);
  return error == std::errc() ? std::string(buffer, end) : std::to_string(x);
}

// ---- URIs: only what resolving "$id" and "$ref" needs ----

std::string without_fragment(std::string_view uri) {
  // Without a '#', find returns npos and substr then keeps the whole text.
  return std::string(uri.substr(0, uri.find('#')));
}

// A scheme is a letter followed by letters, digits, '+', '-' or '.' up to the first colon. "urn:x"
// has one; "a/b:c" does not, as the slash comes before the colon.
bool has_scheme(std::string_view uri) {
  const std::size_t colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = uri[i];
    const bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
                    (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' ||
                               c == '-' || c == '.'));
    if (!ok) return false;
  }
  return true;
}

std::string resolve_uri(std::string_view base, std::string_view ref) {
  if (ref.empty()) return std::string(base);
  if (has_scheme(ref)) return std::string(ref);
  const std::string document = without_fragment(base);
  if (ref.front() == '#') return document + std::string(ref);
  const std::size_t authority = document.find("://");
  if (ref.starts_with("//")) {
    // authority is the position of the colon, so authority + 1 characters keep the scheme with its
    // colon: "http:" followed by "//other/x".
    return (authority == std::string::npos ? std::string() : document.substr(0, authority + 1)) +
           std::string(ref);
  }
  if (ref.front() == '/') {
    if (authority == std::string::npos) return std::string(ref);
    // The search starts behind "://" so that its slashes are not taken for the path. If the host
    // has no path, path is npos and the whole document URI is kept before the reference.
    const std::size_t path = document.find('/', authority + 3);
    return document.substr(0, path) + std::string(ref);
  }
  const std::size_t slash = document.rfind('/');
  if (slash == std::string::npos) return std::string(ref);
  return document.substr(0, slash + 1) + std::string(ref);
}

// Decodes escapes such as %2F into '/'. A sequence like %zz, or a '%' too near the end to have two
// characters after it, is copied through as it is.
std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const std::string hex(text.substr(i + 1, 2));
      char* end = nullptr;
      const long byte = std::strtol(hex.c_str(), &end, 16);
      // strtol stops at the first character it cannot use; only when it has consumed both is the
      // escape replaced, and i then skips them.
      if (end == hex.c_str() + 2) {
        out.push_back(static_cast<char>(byte));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// ---- The compiled schema: its draft, resources by URI, base URIs and regular expressions ----

std::optional<Draft> named_draft(std::string_view uri) {
  // Both http and https are accepted, as is one trailing '#', so that the usual spellings of a
  // meta-schema URI name the same draft. Other URIs give nullopt, which draft_of turns into a
  // compile error.
  std::string_view rest = uri;
  if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  } else if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else {
    return std::nullopt;
  }
  if (rest.ends_with('#')) rest.remove_suffix(1);
  if (rest == "json-schema.org/draft-04/schema") return Draft::k4;
  if (rest == "json-schema.org/draft-06/schema") return Draft::k6;
  if (rest == "json-schema.org/draft-07/schema") return Draft::k7;
  if (rest == "json-schema.org/draft/2019-09/schema") return Draft::k2019;
  if (rest == "json-schema.org/draft/2020-12/schema") return Draft::k2020;
  return std::nullopt;
}

// Picks the draft for the entire schema from the root's "$schema". A boolean schema, a missing
// "$schema" or one that is not a string falls back to 2020-12; a string that names no known draft
// throws.
Draft draft_of(const Value& schema) {
  const Value* named = schema.is_object() ? schema.find("$schema") : nullptr;
  if (named == nullptr || !named->is_string()) return Draft::k2020;
  if (const std::optional<Draft> draft = named_draft(named->as_string())) return *draft;
  throw CompileError{"unknown meta-schema " + quoted(named->as_string())};
}

// The schema prepared for validation: lookups by URI, base URIs by node address and compiled
// expressions. Filled by the constructor and read through const methods afterwards. It stores
// addresses of nodes inside the root value, so that value must outlive it and must not be changed
// or moved meanwhile.
class Compiled {
 public:
  explicit Compiled(const Value& root) : draft(draft_of(root)) {
    walk(root, "");
    // References are resolved after the whole walk because a target may be registered later than
    // the reference that names it, for example a "$ref" that precedes the "$id" it points to.
    for (const auto& [base, ref] : refs_) {
      std::string target_base;
      if (resolve(base, ref, target_base) == nullptr) {
        throw CompileError{"unresolvable reference " + quoted(ref)};
      }
    }
  }

  const Draft draft;

  // at() throws for an unknown pattern, so the text must have gone through pattern() during the
  // walk.
  const std::regex& regex(const std::string& pattern) const { return regexes_.at(pattern); }

  // Looks the node up by address, not by content: two identical subschemas under different "$id"s
  // keep different bases. A node the walk did not visit takes the base its caller passes in.
  std::string base_of(const Value& schema, const std::string& inherited) const {
    const auto found = bases_.find(&schema);
    return found == bases_.end() ? inherited : found->second;
  }

  const Value* resolve(const std::string& base, const std::string& ref,
                       std::string& target_base) const {
    const std::string uri = resolve_uri(base, ref);
    const std::size_t hash = uri.find('#');
    const std::string document = uri.substr(0, hash);
    const std::string fragment = hash == std::string::npos ? "" : uri.substr(hash + 1);
    const auto doc = resources_.find(document);
    if (doc == resources_.end()) return nullptr;
    const Value* target = doc->second;
    if (!fragment.empty() && fragment.front() == '/') {
      target = pointer(*target, percent_decoded(fragment));
    } else if (!fragment.empty()) {
      const auto anchor = resources_.find(document + "#" + fragment);
      target = anchor == resources_.end() ? nullptr : anchor->second;
    }
    // The target may sit below a nested "$id", so its own recorded base takes precedence over the
    // URI of the document it was found through.
    if (target != nullptr) target_base = base_of(*target, document);
    return target;
  }

 private:
  // Follows a JSON pointer one token at a time and returns null as soon as a step fails. The path
  // must begin with '/', which is why reading starts at 1.
  static const Value* pointer(const Value& from, const std::string& path) {
    const Value* at = &from;
    std::size_t i = 1;
    // The comparison is <= so that an empty last token still counts: "/" looks up the member whose
    // name is empty, and "/a/" does the same inside "a".
    while (at != nullptr && i <= path.size()) {
      std::size_t next = path.find('/', i);
      if (next == std::string::npos) next = path.size();
      std::string token = path.substr(i, next - i);
      // Decodes ~1 to '/' and ~0 to '~' from left to right. Moving p past each replacement keeps a
      // decoded '~' from being read again: "~01" becomes "~1" and not "/".
      for (std::size_t p = 0; (p = token.find('~', p)) != std::string::npos; ++p) {
        if (p + 1 < token.size() && token[p + 1] == '1') token.replace(p, 2, "/");
        else if (p + 1 < token.size() && token[p + 1] == '0') token.replace(p, 2, "~");
      }
      if (at->is_object()) {
        at = at->find(token);
      } else if (at->is_array()) {
        std::size_t index = 0;
        const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), index);
        // The whole token has to be a number within the array's bounds; "1x" parses as 1 but
        // leaves a character over, so it finds nothing.
        at = error == std::errc() && end == token.data() + token.size() &&
                     index < at->as_array().size()
                 ? &at->as_array()[index]
                 : nullptr;
      } else {
        at = nullptr;
      }
      i = next + 1;
    }
    return at;
  }

  // Throws in place of returning, so code after a failed check can rely on the value having the
  // expected type.
  [[noreturn]] static void malformed(std::string_view keyword, std::string_view expected) {
    throw CompileError{quoted(keyword) + " must be " + std::string(expected)};
  }

  // Compiles each distinct expression once, keyed by its text, so validation does not build it
  // again per instance and a bad expression surfaces as a compile error before validation starts.
  void pattern(const std::string& text) {
    if (regexes_.contains(text)) return;
    try {
      regexes_.emplace(text, std::regex(text, std::regex::ECMAScript));
    } catch (const std::regex_error& error) {
      throw CompileError{"invalid regular expression " + quoted(text) + ": " + error.what()};
    }
  }

  // Walks the values of an object whose member names are not keywords, such as "properties". For
  // "patternProperties" the names are themselves regular expressions and are compiled here too.
  void schema_map(std::string_view keyword, const Value& value, const std::string& base,
                  bool keys_are_patterns = false) {
    if (!value.is_object()) malformed(keyword, "an object of schemas");
    for (const auto& [name, sub] : value.as_object()) {
      if (keys_are_patterns) pattern(name);
      walk(sub, base);
    }
  }

  void schema_list(std::string_view keyword, const Value& value, const std::string& base) {
    if (!value.is_array() || value.as_array().empty()) {
      malformed(keyword, "a non-empty array of schemas");
    }
    for (const Value& sub : value.as_array()) walk(sub, base);
  }

  static void names(std::string_view keyword, const Value& value) {
    if (!value.is_array()) malformed(keyword, "an array of strings");
    for (const Value& name : value.as_array()) {
      if (!name.is_string()) malformed(keyword, "an array of strings");
    }
  }

  // Checks one schema object, registers its identifiers and recurses into the subschemas of the
  // keywords it knows. base is taken by value so that an "$id" changes it for this schema and its
  // descendants but not for its siblings.
  void walk(const Value& schema, std::string base) {
    if (schema.is_bool()) return;
    if (!schema.is_object()) {
      throw CompileError{show(schema) + " is not a schema: a schema is an object or a boolean"};
    }
    const Value* id = schema.find(draft == Draft::k4 ? "id" : "$id");
    if (id != nullptr && id->is_string()) {
      const std::string& text = id->as_string();
      // Up to draft 7 an identifier such as "#item" names a spot in the current document, as
      // "$anchor" does later. It is filed under "document#item" and leaves the base alone.
      if (draft <= Draft::k7 && text.starts_with('#')) {
        resources_.emplace(without_fragment(base) + text, &schema);
      } else {
        base = resolve_uri(base, text);
        // emplace keeps an existing entry, so when two schemas claim the same URI the one walked
        // first wins.
        resources_.emplace(without_fragment(base), &schema);
      }
    }
    // The map can be empty here only for the root, the first schema walked. A root without an
    // identifier is filed under the empty URI, which is where a reference like "#/$defs/a" looks
    // for its document.
    if (resources_.empty()) resources_.emplace(without_fragment(base), &schema);
    if (draft >= Draft::k2019) {
      for (const char* anchor : {"$anchor", "$dynamicAnchor"}) {
        const Value* name = schema.find(anchor);
        if (name != nullptr && name->is_string()) {
          resources_.emplace(without_fragment(base) + "#" + name->as_string(), &schema);
        }
      }
    }
    // Recorded after the identifier has been applied, so a schema's own "$id" already governs the
    // references directly inside it.
    bases_.emplace(&schema, base);

    for (const auto& [keyword, value] : schema.as_object()) {
      const std::string_view k = keyword;
      // The recursive and dynamic forms are collected like a plain "$ref" and later resolved by
      // URI in the same way. The base is saved alongside, since it is what the text is relative
      // to.
      if (k == "$ref" || k == "$recursiveRef" || k == "$dynamicRef") {
        if (!value.is_string()) malformed(k, "a string");
        refs_.emplace_back(base, value.as_string());
      } else if (k == "type") {
        static const std::set<std::string_view> kTypes = {
            "null", "boolean", "object", "array", "number", "string", "integer"};
        const bool one = value.is_string() && kTypes.contains(value.as_string());
        bool many = value.is_array();
        if (many) {
          for (const Value& t : value.as_array()) {
            // One bad entry turns many false for good, so the array passes only if all its entries
            // are known type names.
            many = many && t.is_string() && kTypes.contains(t.as_string());
          }
        }
        if (!one && !many) malformed(k, "a type name or an array of type names");
      } else if (k == "enum") {
        if (!value.is_array()) malformed(k, "an array");
      } else if (k == "multipleOf") {
        if (!value.is_number() || !(number_of(value) > 0)) malformed(k, "a number above 0");
      } else if (k == "maximum" || k == "minimum") {
        if (!value.is_number()) malformed(k, "a number");
      } else if (k == "exclusiveMaximum" || k == "exclusiveMinimum") {
        // Draft 4 has a boolean that sharpens "minimum" or "maximum"; from draft 6 on the keyword
        // is a limit in its own right. number_keyword relies on this split.
        if (draft == Draft::k4 ? !value.is_bool() : !value.is_number()) {
          malformed(k, draft == Draft::k4 ? "a boolean" : "a number");
        }
      } else if (k == "maxLength" || k == "minLength" || k == "maxItems" || k == "minItems" ||
                 k == "maxProperties" || k == "minProperties" || k == "maxContains" ||
                 k == "minContains") {
        // Tests the value, so 2.0 is accepted as a count. The validator casts these limits to an
        // unsigned type and depends on negatives and fractions having been refused here.
        if (!value.is_number() || !is_integral(number_of(value)) || number_of(value) < 0) {
          malformed(k, "a non-negative integer");
        }
      } else if (k == "pattern") {
        if (!value.is_string()) malformed(k, "a string");
        pattern(value.as_string());
      } else if (k == "format" || k == "contentEncoding" || k == "contentMediaType") {
        if (!value.is_string()) malformed(k, "a string");
      } else if (k == "uniqueItems") {
        if (!value.is_bool()) malformed(k, "a boolean");
      } else if (k == "required" || (k == "dependentRequired" && draft >= Draft::k2019)) {
        if (k == "required") {
          names(k, value);
        } else {
          if (!value.is_object()) malformed(k, "an object of string arrays");
          for (const auto& [name, list] : value.as_object()) names(k, list);
        }
      } else if (k == "properties" || k == "definitions" || k == "$defs" ||
                 (k == "dependentSchemas" && draft >= Draft::k2019)) {
        schema_map(k, value, base);
      } else if (k == "patternProperties") {
        schema_map(k, value, base, true);
      } else if (k == "dependencies" && draft <= Draft::k7) {
        if (!value.is_object()) malformed(k, "an object");
        // Each entry takes one of two forms: an array lists further required properties, while
        // anything else must be a schema. object_keyword makes the same distinction by testing for
        // an array.
        for (const auto& [name, sub] : value.as_object()) {
          if (sub.is_array()) {
            names(k, sub);
          } else {
            walk(sub, base);
          }
        }
      } else if (k == "items") {
        // Up to 2019-09 an array here gives one schema per position. In 2020-12 that role belongs
        // to "prefixItems", so an array falls to the other branch, where walk refuses it as not
        // being a schema.
        if (value.is_array() && draft <= Draft::k2019) {
          for (const Value& sub : value.as_array()) walk(sub, base);
        } else {
          walk(value, base);
        }
      } else if (k == "allOf" || k == "anyOf" || k == "oneOf" ||
                 (k == "prefixItems" && draft == Draft::k2020)) {
        schema_list(k, value, base);
      } else if (k == "additionalItems" || k == "additionalProperties" || k == "contains" ||
                 k == "propertyNames" || k == "not" || k == "if" || k == "then" ||
                 k == "else" || k == "unevaluatedItems" || k == "unevaluatedProperties") {
        // Keywords outside this chain are skipped unchecked, so an "$id" inside the value of an
        // unknown keyword, or inside "enum" data, does not register a resource.
        walk(value, base);
      }
    }
  }

  // Keys are either a document URI without its fragment or "document#anchor". The pointers refer
  // to nodes of the root value and do not own them.
  std::map<std::string, const Value*> resources_;
  // Keyed by node address, which ties the map to the exact Value objects that were walked; a
  // copied schema would not be found.
  std::map<const Value*, std::string> bases_;
  std::map<std::string, std::regex> regexes_;
  // Pairs of base URI and reference text, gathered by walk for the constructor's check.
  std::vector<std::pair<std::string, std::string>> refs_;
};

// ---- Formats, asserted by drafts 4 to 7 ----

bool digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
}

// Reads n characters starting at at. The callers confirm with digits() beforehand that these are
// digits, so a parse failure needs no handling here.
int number_at(std::string_view text, std::size_t at, std::size_t n) {
  int out = 0;
  std::from_chars(text.data() + at, text.data() + at + n, out);
  return out;
}

bool is_date(std::string_view t) {
  // The size test comes first and stops the evaluation for short text, so the index and substr
  // accesses after it stay in range.
  if (t.size() != 10 || t[4] != '-' || t[7] != '-' || !digits(t.substr(0, 4)) ||
      !digits(t.substr(5, 2)) || !digits(t.substr(8, 2))) {
    return false;
  }
  const int year = number_at(t, 0, 4);
  const int month = number_at(t, 5, 2);
  const int day = number_at(t, 8, 2);
  // February is listed with 29 days so that the table accepts leap days; the last line of the
  // function then rejects the 29th in other years. 2024-02-29 and 2000-02-29 pass, 2023-02-29 and
  // 1900-02-29 do not.
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1]) return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month != 2 || day <= 28 || leap;
}

bool is_time(std::string_view t) {
  // The offset is mandatory: "12:00:00Z" and "12:00:00+02:00" match, "12:00:00" does not. The
  // expression fixes the shape only, and the ranges are tested on its groups.
  static const std::regex kTime(R"(^(\d{2}):(\d{2}):(\d{2})(\.\d+)?([Zz]|[+-](\d{2}):(\d{2}))$)");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_match(t.begin(), t.end(), m, kTime)) return false;
  // Groups 6 and 7 stay unmatched when the offset is Z; counting them as 0 lets one range test
  // serve both forms.
  const auto part = [&](int i) { return m[i].matched ? std::stoi(m[i].str()) : 0; };
  // 60 is allowed for seconds to admit leap seconds.
  return part(1) <= 23 && part(2) <= 59 && part(3) <= 60 && part(6) <= 23 && part(7) <= 59;
}

bool is_hostname(std::string_view t) {
  if (t.empty() || t.size() > 253) return false;
  std::size_t start = 0;
  // The loop runs while start <= size so that a trailing dot yields one more, empty label, which
  // is refused: "a." fails. After the last label start is size + 1 and the loop ends.
  while (start <= t.size()) {
    std::size_t end = t.find('.', start);
    if (end == std::string_view::npos) end = t.size();
    const std::string_view label = t.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (const char c : label) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    }
    start = end + 1;
  }
  return true;
}

bool is_ipv4(std::string_view t) {
  int parts = 0;
  std::size_t start = 0;
  while (start <= t.size()) {
    std::size_t end = t.find('.', start);
    if (end == std::string_view::npos) end = t.size();
    const std::string_view part = t.substr(start, end - start);
    // The order matters: number_at runs only once the part is known to consist of one to three
    // digits, which keeps its result small enough for an int.
    if (!digits(part) || part.size() > 3 || (part.size() > 1 && part.front() == '0') ||
        number_at(part, 0, part.size()) > 255) {
      return false;
    }
    ++parts;
    start = end + 1;
  }
  return parts == 4;
}

// Whether `format` holds for `text`; formats this validator does not know always hold.
bool format_holds(std::string_view format, const std::string& text) {
  if (format == "date-time") {
    const std::size_t t = text.find_first_of("Tt");
    // The separator must be at index 10, directly behind a ten-character date. That also
    // guarantees that taking the rest from index 11 is within the text.
    return t == 10 && is_date(std::string_view(text).substr(0, 10)) &&
           is_time(std::string_view(text).substr(11));
  }
  if (format == "date") return is_date(text);
  if (format == "time") return is_time(text);
  if (format == "email") {
    // A loose test: one '@' with at least one character on both sides and no whitespace.
    static const std::regex kEmail(R"(^[^@\s]+@[^@\s]+$)");
    return std::regex_match(text, kEmail);
  }
  if (format == "hostname") return is_hostname(text);
  if (format == "ipv4") return is_ipv4(text);
  if (format == "ipv6") {
    unsigned char address[16];
    // An address with a zone, such as "fe80::1%eth0", is refused before the system parser sees it.
    return text.find('%') == std::string::npos && ::inet_pton(AF_INET6, text.c_str(), address) == 1;
  }
  if (format == "regex") {
    try {
      // Built solely to see whether the constructor throws; the object is dropped at once.
      std::regex(text, std::regex::ECMAScript);
      return true;
    } catch (const std::regex_error&) {
      return false;
    }
  }
  return true;
}

// ---- Evaluation ----

// What a schema evaluated, for unevaluatedProperties and unevaluatedItems.
struct Evaluated {
  std::set<std::string> properties;
  std::set<std::size_t> items;
  // Stands for the full array in place of listing indices. It is set once the schema for the
  // remaining items has been applied, the earlier positions being covered by the tuple.
  bool all_items = false;
  void merge(const Evaluated& other) {
    properties.insert(other.properties.begin(), other.properties.end());
    items.insert(other.items.begin(), other.items.end());
    all_items = all_items || other.all_items;
  }
};

using Errors = std::vector<std::string>;

// Completes a message whose opening parenthesis the caller has written: "Additional items are not
// allowed (" followed by "3, 4 were unexpected)".
std::string listed(const std::vector<std::string>& entries) {
  std::string out;
  for (std::size_t i = 0; i < entries.size(); ++i) out += (i == 0 ? "" : ", ") + entries[i];
  return out + (entries.size() == 1 ? " was unexpected)" : " were unexpected)");
}

// Applies a compiled schema to an instance by mutual recursion: run goes through the keywords,
// apply dispatches them by instance type, and the keyword methods call run again for subschemas.
// Holds a reference to Compiled, which must outlive it. Errors are appended and do not stop the
// evaluation, so one pass collects violations from several keywords.
class Validator {
 public:
  explicit Validator(const Compiled& compiled) : c_(compiled) {}

  // Applies one schema to one instance and returns whether that added no errors. The caller's list
  // may already hold messages, so the result comes from comparing its size before and after, not
  // from its being empty. evaluated receives the members this schema covered, for unevaluated
  // keywords here or in an enclosing schema.
  bool run(const Value& schema, const Value& instance, const std::string& inherited,
           Errors& errors, Evaluated& evaluated, int depth = 0) const {
    if (schema.is_bool()) {
      if (schema.as_bool()) return true;
      errors.push_back("False schema does not allow " + show(instance));
      return false;
    }
    // Ends references that lead back to themselves on the same instance, such as {"$ref": "#"},
    // which would otherwise recurse until the stack runs out. Nested subschemas count towards the
    // depth as well as references.
    if (depth > kMaxDepth) {
      errors.push_back("schema references nest deeper than " + std::to_string(kMaxDepth));
      return false;
    }
    const std::string base = c_.base_of(schema, inherited);
    const std::size_t before = errors.size();
    const Object& keywords = schema.as_object();
    // Before 2019-09 a reference stands for the whole schema it sits in.
    if (c_.draft <= Draft::k7) {
      // The keywords next to the reference are ignored, which is why this returns without reaching
      // the loop.
      if (const Value* ref = keywords.find("$ref")) {
        apply_ref(ref->as_string(), instance, base, errors, evaluated, depth);
        return errors.size() == before;
      }
    }
    for (const auto& [keyword, value] : keywords) {
      apply(keyword, value, keywords, instance, base, errors, evaluated, depth);
    }
    // Has to come after the loop: it acts on what the other keywords left in evaluated, and the
    // order of the members in the schema must not affect the outcome.
    if (c_.draft >= Draft::k2019) unevaluated(keywords, instance, base, errors, evaluated, depth);
    return errors.size() == before;
  }

 private:
  static constexpr int kMaxDepth = 256;

  // A subschema applied in place: its errors are the caller's; what it evaluated counts only
  // when it held.
  bool in_place(const Value& schema, const Value& instance, const std::string& base,
                Errors& errors, Evaluated& evaluated, int depth) const {
    Evaluated local;
    const bool held = run(schema, instance, base, errors, local, depth + 1);
    if (held) evaluated.merge(local);
    return held;
  }
  // A subschema tried for its outcome alone.
  bool holds(const Value& schema, const Value& instance, const std::string& base,
             Evaluated* evaluated, int depth) const {
    // The messages are discarded because a failed attempt is not in itself a violation; the
    // calling keyword decides what to report. evaluated may be null when the caller has no use for
    // the covered members.
    Errors ignored;
    Evaluated local;
    const bool held = run(schema, instance, base, ignored, local, depth + 1);
    if (held && evaluated != nullptr) evaluated->merge(local);
    return held;
  }

  // Continues at the reference's target with the target's base, so references inside it resolve
  // against its own document. The target is dereferenced without a null check: the reference must
  // be one the Compiled constructor has resolved, under the same base.
  void apply_ref(const std::string& ref, const Value& instance, const std::string& base,
                 Errors& errors, Evaluated& evaluated, int depth) const {
    std::string target_base;
    const Value* target = c_.resolve(base, ref, target_base);
    in_place(*target, instance, target_base, errors, evaluated, depth);
  }

  static bool has_type(const Value& instance, std::string_view type) {
    if (type == "null") return instance.is_null();
    if (type == "boolean") return instance.is_bool();
    if (type == "object") return instance.is_object();
    if (type == "array") return instance.is_array();
    if (type == "string") return instance.is_string();
    if (type == "number") return instance.is_number();
    // Reached for "integer", the one name left of those walk admits. The value decides, so 1.0 is
    // an integer and 1.5 is not.
    return instance.is_number() && is_integral(number_of(instance));  // integer
  }

  // Evaluates one keyword. The first chain handles references, the keywords for all types and then
  // those tied to the instance's type; the second handles the combining keywords. A keyword with
  // no meaning for the instance's type is ignored, so "minLength" never fails a number.
  void apply(std::string_view k, const Value& v, const Object& keywords, const Value& instance,
             const std::string& base, Errors& errors, Evaluated& evaluated, int depth) const {
    const Draft draft = c_.draft;
    const std::string shown = show(instance);
    if (k == "$ref" || k == "$recursiveRef" || k == "$dynamicRef") {
      apply_ref(v.as_string(), instance, base, errors, evaluated, depth);
    } else if (k == "type") {
      // A single type name is wrapped in an array so that one loop covers both forms.
      const Array types = v.is_array() ? v.as_array() : Array{v};
      bool any = false;
      for (const Value& t : types) any = any || has_type(instance, t.as_string());
      if (!any) {
        std::string names;
        for (std::size_t i = 0; i < types.size(); ++i) {
          names += (i == 0 ? "" : ", ") + quoted(types[i].as_string());
        }
        errors.push_back(shown + (types.size() == 1 ? " is not of type " : " is not of types ") +
                         names);
      }
    } else if (k == "enum") {
      const Array& allowed = v.as_array();
      for (const Value& option : allowed) {
        // Leaving the whole function is fine here, as the second chain has nothing for "enum".
        if (same(option, instance)) return;
      }
      std::string text = shown + " is not one of ";
      // Up to three values are spelled out, as in "1, 2 or 3". Longer lists show two and a count:
      // five values end in "1, 2 or 3 other candidates".
      if (allowed.size() <= 3) {
        for (std::size_t i = 0; i < allowed.size(); ++i) {
          text += (i == 0 ? "" : i + 1 == allowed.size() ? " or " : ", ") + show(allowed[i]);
        }
      } else {
        text += show(allowed[0]) + ", " + show(allowed[1]) + " or " +
                std::to_string(allowed.size() - 2) + " other candidates";
      }
      errors.push_back(text);
    } else if (k == "const" && draft >= Draft::k6) {
      if (!same(v, instance)) errors.push_back(show(v) + " was expected");
    } else if (instance.is_number()) {
      number_keyword(k, v, keywords, instance, errors);
    } else if (instance.is_string()) {
      string_keyword(k, v, keywords, instance, errors);
    } else if (instance.is_array()) {
      array_keyword(k, v, keywords, instance, base, errors, evaluated, depth);
    } else if (instance.is_object()) {
      object_keyword(k, v, keywords, instance, base, errors, evaluated, depth);
    }
    // A separate chain, not a further else: on a number, string, array or object the type branches
    // above have already taken the combining keywords and passed over them.
    if (k == "allOf") {
      for (const Value& sub : v.as_array()) in_place(sub, instance, base, errors, evaluated, depth);
    } else if (k == "anyOf" || k == "oneOf") {
      std::size_t held = 0;
      Evaluated local;
      // There is no early exit on the first match. "oneOf" needs the full count, and every branch
      // that holds contributes its evaluated members to local.
      for (const Value& sub : v.as_array()) held += holds(sub, instance, base, &local, depth);
      const std::string word = std::string(k);
      if (held == 0) {
        errors.push_back(shown + " is not valid under any of the schemas listed in the '" + word +
                         "' keyword");
      } else if (k == "oneOf" && held > 1) {
        errors.push_back(shown + " is valid under more than one of the schemas listed in the " +
                         "'oneOf' keyword");
      } else {
        // Merged only when the keyword itself is satisfied, so a "oneOf" with two matches marks
        // nothing as evaluated.
        evaluated.merge(local);
      }
    } else if (k == "not") {
      if (holds(v, instance, base, nullptr, depth)) {
        errors.push_back(show(v) + " is not allowed for " + shown);
      }
    } else if (k == "if" && draft >= Draft::k7) {
      // "then" and "else" take effect only from here, as siblings of "if"; on their own they are
      // ignored. A failing condition is not an error and merely selects the branch.
      const bool held = holds(v, instance, base, &evaluated, depth);
      if (const Value* branch = keywords.find(held ? "then" : "else")) {
        in_place(*branch, instance, base, errors, evaluated, depth);
      }
    }
  }

  void number_keyword(std::string_view k, const Value& v, const Object& keywords,
                      const Value& instance, Errors& errors) const {
    const double x = number_of(instance);
    const std::string shown = show(instance);
    const bool draft4 = c_.draft == Draft::k4;
    // Tells whether the draft 4 flag is set next to the limit. With "minimum": 5 and
    // "exclusiveMinimum": true the value 5 fails; without the flag it passes. In later drafts this
    // yields false and the exclusive keywords are handled as limits below.
    const auto exclusive = [&](const char* name) {
      const Value* flag = keywords.find(name);
      return draft4 && flag != nullptr && flag->is_bool() && flag->as_bool();
    };
    if (k == "minimum") {
      if (exclusive("exclusiveMinimum") ? x <= number_of(v) : x < number_of(v)) {
        errors.push_back(shown + (exclusive("exclusiveMinimum") ? " is less than or equal to"
                                                                : " is less than") +
                         " the minimum of " + show(v));
      }
    } else if (k == "maximum") {
      if (exclusive("exclusiveMaximum") ? x >= number_of(v) : x > number_of(v)) {
        errors.push_back(shown + (exclusive("exclusiveMaximum") ? " is greater than or equal to"
                                                                : " is greater than") +
                         " the maximum of " + show(v));
      }
    } else if (k == "exclusiveMinimum" && !draft4) {
      if (x <= number_of(v)) {
        errors.push_back(shown + " is less than or equal to the minimum of " + show(v));
      }
    } else if (k == "exclusiveMaximum" && !draft4) {
      if (x >= number_of(v)) {
        errors.push_back(shown + " is greater than or equal to the maximum of " + show(v));
      }
    } else if (k == "multipleOf") {
      const double factor = number_of(v);
      bool multiple = false;
      // Below 9e15, which is under 2^53, doubles hold integers exactly, so the remainder is exact
      // and needs no tolerance.
      if (is_integral(x) && is_integral(factor) && std::fabs(x) < 9e15 && factor < 9e15) {
        multiple = std::fmod(x, factor) == 0;
      } else {
        // Fractions are rarely exact in binary: 0.3 / 0.1 comes out just below 3. The quotient
        // therefore has to be close to a whole number, with a tolerance that grows with its size.
        // An infinite quotient does not count as a multiple.
        const double quotient = x / factor;
        multiple = std::isfinite(quotient) &&
                   std::fabs(quotient - std::round(quotient)) <=
                       1e-9 * std::max(1.0, std::fabs(quotient));
      }
      if (!multiple) errors.push_back(shown + " is not a multiple of " + decimal(factor));
    }
  }

  void string_keyword(std::string_view k, const Value& v, const Object& keywords,
                      const Value& instance, Errors& errors) const {
    const std::string& text = instance.as_string();
    const std::string shown = show(instance);
    if (k == "minLength" || k == "maxLength") {
      const auto n = static_cast<std::uint64_t>(number_of(v));
      // Limits apply to characters, not bytes, so "é" satisfies a maxLength of 1 although it takes
      // two bytes.
      const std::size_t length = code_points(text);
      if (k == "minLength" && length < n) {
        errors.push_back(shown + " is shorter than " + plural(n, " character", " characters"));
      } else if (k == "maxLength" && length > n) {
        errors.push_back(shown + " is longer than " + plural(n, " character", " characters"));
      }
    } else if (k == "pattern") {
      // Searches anywhere in the text, so the pattern "b" accepts "abc". A schema that wants the
      // whole string matched must use ^ and $.
      if (!std::regex_search(text, c_.regex(v.as_string()))) {
        errors.push_back(shown + " does not match \"" + v.as_string() + "\"");
      }
    } else if (k == "format" && c_.draft <= Draft::k7) {
      if (!format_holds(v.as_string(), text)) {
        errors.push_back(shown + " is not a \"" + v.as_string() + "\"");
      }
    } else if (k == "contentEncoding" && c_.draft == Draft::k7) {
      if (v.as_string() == "base64" && !decoded(text)) {
        errors.push_back(shown + " is not compliant with \"base64\" content encoding");
      }
    } else if (k == "contentMediaType" && c_.draft == Draft::k7) {
      if (v.as_string() != "application/json") return;
      const Value* encoding = keywords.find("contentEncoding");
      std::string content = text;
      // With a base64 sibling, the JSON check applies to the decoded bytes and not to the text
      // itself.
      if (encoding != nullptr && encoding->is_string() && encoding->as_string() == "base64") {
        const std::optional<std::string> bytes = decoded(text);
        if (!bytes) return;  // the encoding's own violation
        content = *bytes;
      }
      // Only whether parsing throws is of interest; the parsed value is thrown away.
      try {
        (void)parse(content);
      } catch (const std::exception&) {
        errors.push_back(shown + " is not compliant with \"application/json\" media type");
      }
    }
  }

  // Turns a decoding exception into nullopt, so callers can treat bad base64 as an ordinary
  // outcome.
  static std::optional<std::string> decoded(const std::string& text) {
    try {
      const std::vector<std::uint8_t> bytes = base64_decode(text);
      return std::string(bytes.begin(), bytes.end());
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  void array_keyword(std::string_view k, const Value& v, const Object& keywords,
                     const Value& instance, const std::string& base, Errors& errors,
                     Evaluated& evaluated, int depth) const {
    const Array& items = instance.as_array();
    const std::string shown = show(instance);
    const Draft draft = c_.draft;
    // The items after the first `from`, which `schema` must allow.
    const auto rest = [&](const Value& schema, std::size_t from, std::string_view refusal) {
      if (from >= items.size()) return;
      // A false schema would give one message per item; this lists the surplus items in a single
      // one.
      if (schema.is_bool() && !schema.as_bool()) {
        std::vector<std::string> surplus;
        for (std::size_t i = from; i < items.size(); ++i) surplus.push_back(show(items[i]));
        errors.push_back(std::string(refusal) + listed(surplus));
        return;
      }
      for (std::size_t i = from; i < items.size(); ++i) {
        Evaluated ignored;
        run(schema, items[i], base, errors, ignored, depth + 1);
      }
      evaluated.all_items = true;
    };
    const auto tuple = [&](const Array& schemas) {
      // Stops at the shorter of the two lists. Missing items are no error here, and surplus ones
      // are left to "items" or "additionalItems".
      for (std::size_t i = 0; i < schemas.size() && i < items.size(); ++i) {
        // What the subschema evaluates belongs to the item's own members, not to this array, so it
        // must not reach evaluated. The array records just the index.
        Evaluated ignored;
        run(schemas[i], items[i], base, errors, ignored, depth + 1);
        evaluated.items.insert(i);
      }
    };
    if (k == "prefixItems" && draft == Draft::k2020) {
      tuple(v.as_array());
    } else if (k == "items") {
      if (v.is_array() && draft <= Draft::k2019) {
        tuple(v.as_array());
      } else {
        // In 2020-12 "items" covers what follows the prefix: with two prefix schemas it starts at
        // index 2. In older drafts a single schema applies from index 0.
        const Value* prefix = draft == Draft::k2020 ? keywords.find("prefixItems") : nullptr;
        rest(v, prefix != nullptr ? prefix->as_array().size() : 0,
             "Additional items are not allowed (");
      }
    } else if (k == "additionalItems" && draft <= Draft::k2019) {
      const Value* tuple_items = keywords.find("items");
      // "additionalItems" has meaning only behind an array of positional schemas; next to a single
      // "items" schema it is ignored.
      if (tuple_items != nullptr && tuple_items->is_array()) {
        rest(v, tuple_items->as_array().size(), "Additional items are not allowed (");
      }
    } else if (k == "contains" && draft >= Draft::k6) {
      std::size_t matched = 0;
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (holds(v, items[i], base, nullptr, depth)) {
          ++matched;
          evaluated.items.insert(i);
        }
      }
      // Before 2019-09 these two limits do not exist, so they read as absent and "contains" simply
      // requires one match.
      const auto bound = [&](const char* name) -> std::optional<std::uint64_t> {
        const Value* b = draft >= Draft::k2019 ? keywords.find(name) : nullptr;
        if (b == nullptr) return std::nullopt;
        return static_cast<std::uint64_t>(number_of(*b));
      };
      // A "minContains" of 0 makes the lower test unable to fail, so an array without a match
      // passes.
      const std::uint64_t least = bound("minContains").value_or(1);
      if (matched < least) {
        errors.push_back(least == 1 ? "None of " + shown + " are valid under the given schema"
                                    : shown + " has fewer than " +
                                          plural(least, " item", " items") +
                                          " valid under the given schema");
      }
      if (const auto most = bound("maxContains"); most && matched > *most) {
        errors.push_back(shown + " has more than " + plural(*most, " item", " items") +
                         " valid under the given schema");
      }
    } else if (k == "minItems" || k == "maxItems") {
      const auto n = static_cast<std::uint64_t>(number_of(v));
      if (k == "minItems" && items.size() < n) {
        errors.push_back(shown + " has less than " + plural(n, " item", " items"));
      } else if (k == "maxItems" && items.size() > n) {
        errors.push_back(shown + " has more than " + plural(n, " item", " items"));
      }
    } else if (k == "uniqueItems" && v.as_bool()) {
      // Compares pairs with same(), so 1 and 1.0 are duplicates and so are objects that differ
      // only in member order. The cost grows with the square of the length, and the first
      // duplicate ends the search with one message.
      for (std::size_t i = 0; i < items.size(); ++i) {
        for (std::size_t j = i + 1; j < items.size(); ++j) {
          if (same(items[i], items[j])) {
            errors.push_back(shown + " has non-unique elements");
            return;
          }
        }
      }
    }
  }

  // Shared by "required" and the array form of the dependency keywords. Reports one message per
  // missing name, and walk has made sure the entries are strings.
  void required_names(const Value& list, const Object& object, Errors& errors) const {
    for (const Value& name : list.as_array()) {
      if (!object.contains(name.as_string())) {
        errors.push_back(quoted(name.as_string()) + " is a required property");
      }
    }
  }

  void object_keyword(std::string_view k, const Value& v, const Object& keywords,
                      const Value& instance, const std::string& base, Errors& errors,
                      Evaluated& evaluated, int depth) const {
    const Object& object = instance.as_object();
    const std::string shown = show(instance);
    const Draft draft = c_.draft;
    // Looks at "patternProperties" in the same schema object, so patterns inside an "allOf" branch
    // or a referenced schema do not exempt a name from "additionalProperties".
    const auto matches_pattern = [&](const std::string& name) {
      const Value* patterns = keywords.find("patternProperties");
      if (patterns == nullptr) return false;
      for (const auto& [pattern, sub] : patterns->as_object()) {
        if (std::regex_search(name, c_.regex(pattern))) return true;
      }
      return false;
    };
    if (k == "properties") {
      for (const auto& [name, sub] : v.as_object()) {
        // A declared property that the instance lacks is passed over; its absence is a matter for
        // "required".
        if (const Value* member = object.find(name)) {
          Evaluated ignored;
          run(sub, *member, base, errors, ignored, depth + 1);
          evaluated.properties.insert(name);
        }
      }
    } else if (k == "patternProperties") {
      for (const auto& [pattern, sub] : v.as_object()) {
        // Each pattern is tried against each member, so a name matching two patterns must satisfy
        // both subschemas.
        for (const auto& [name, member] : object) {
          if (!std::regex_search(name, c_.regex(pattern))) continue;
          Evaluated ignored;
          run(sub, member, base, errors, ignored, depth + 1);
          evaluated.properties.insert(name);
        }
      }
    } else if (k == "additionalProperties") {
      const Value* declared = keywords.find("properties");
      std::vector<std::string> extra;
      for (const auto& [name, member] : object) {
        // A name is extra when neither the sibling "properties" nor a sibling pattern covers it,
        // whether or not its value was valid there.
        if ((declared != nullptr && declared->as_object().contains(name)) ||
            matches_pattern(name)) {
          continue;
        }
        extra.push_back(name);
      }
      additional(v, object, extra, "Additional properties are not allowed (", base, errors,
                 evaluated, depth);
    } else if (k == "required") {
      required_names(v, object, errors);
    } else if (k == "propertyNames" && draft >= Draft::k6) {
      for (const auto& [name, member] : object) {
        Evaluated ignored;
        // Wraps the name in a string value so that the ordinary string keywords, such as "pattern"
        // or "maxLength", can be applied to it.
        run(v, Value(name), base, errors, ignored, depth + 1);
      }
    } else if (k == "minProperties" || k == "maxProperties") {
      const auto n = static_cast<std::uint64_t>(number_of(v));
      if (k == "minProperties" && object.size() < n) {
        errors.push_back(shown + " has less than " + plural(n, " property", " properties"));
      } else if (k == "maxProperties" && object.size() > n) {
        errors.push_back(shown + " has more than " + plural(n, " property", " properties"));
      }
    } else if ((k == "dependencies" && draft <= Draft::k7) ||
               ((k == "dependentRequired" || k == "dependentSchemas") &&
                draft >= Draft::k2019)) {
      for (const auto& [name, dependency] : v.as_object()) {
        // A dependency is triggered by the presence of its property, whatever the value.
        if (!object.contains(name)) continue;
        if (dependency.is_array()) {
          required_names(dependency, object, errors);
        } else {
          // The schema form constrains the whole object and not the triggering property, so it
          // runs in place and passes on what it evaluated.
          in_place(dependency, instance, base, errors, evaluated, depth);
        }
      }
    }
  }

  // Properties `extra` under `schema`: refused all at once by a false schema, else each checked.
  void additional(const Value& schema, const Object& object,
                  const std::vector<std::string>& extra, std::string_view refusal,
                  const std::string& base, Errors& errors, Evaluated& evaluated,
                  int depth) const {
    if (extra.empty()) return;
    if (schema.is_bool() && !schema.as_bool()) {
      std::vector<std::string> names;
      for (const std::string& name : extra) names.push_back("'" + name + "'");
      errors.push_back(std::string(refusal) + listed(names));
      return;
    }
    for (const std::string& name : extra) {
      Evaluated ignored;
      // find cannot come back empty here: the callers build extra from the names of this same
      // object.
      run(schema, *object.find(name), base, errors, ignored, depth + 1);
      evaluated.properties.insert(name);
    }
  }

  // Applies the unevaluated keywords to what is left over once the others have run. Properties and
  // items covered by subschemas that held in place, through "allOf" or "$ref" for instance, have
  // been merged into evaluated by then, which "additionalProperties" does not take into account.
  void unevaluated(const Object& keywords, const Value& instance, const std::string& base,
                   Errors& errors, Evaluated& evaluated, int depth) const {
    if (const Value* schema = keywords.find("unevaluatedProperties");
        schema != nullptr && instance.is_object()) {
      std::vector<std::string> extra;
      for (const auto& [name, member] : instance.as_object()) {
        if (!evaluated.properties.contains(name)) extra.push_back(name);
      }
      additional(*schema, instance.as_object(), extra, "Unevaluated properties are not allowed (",
                 base, errors, evaluated, depth);
    }
    if (const Value* schema = keywords.find("unevaluatedItems");
        schema != nullptr && instance.is_array() && !evaluated.all_items) {
      const Array& items = instance.as_array();
      std::vector<std::size_t> extra;
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (!evaluated.items.contains(i)) extra.push_back(i);
      }
      if (extra.empty()) return;
      if (schema->is_bool() && !schema->as_bool()) {
        std::vector<std::string> shown;
        for (const std::size_t i : extra) shown.push_back("'" + show(items[i]) + "'");
        errors.push_back("Unevaluated items are not allowed (" + listed(shown));
        return;
      }
      // Only the leftover indices are checked: with four items and indices 0 and 2 evaluated, the
      // schema is applied to 1 and 3.
      for (const std::size_t i : extra) {
        Evaluated ignored;
        run(*schema, items[i], base, errors, ignored, depth + 1);
      }
      // From here on the array counts as fully covered, so an enclosing schema's
      // "unevaluatedItems" does not examine it again once this schema has held.
      evaluated.all_items = true;
    }
  }

  const Compiled& c_;
};

}  // namespace

// Returns nullopt when the instance is valid and otherwise a non-empty list of messages. A schema
// that does not compile gives a single message with the prefix "schema compile error: " and the
// instance is not examined. Both values are only borrowed for the duration of the call.
std::optional<std::vector<std::string>> validate_json_schema(const Value& schema,
                                                             const Value& instance) {
  // Declared outside the try so that it outlives the block; the optional allows construction
  // inside, where CompileError is caught.
  std::optional<Compiled> compiled;
  try {
    compiled.emplace(schema);
  } catch (const CompileError& error) {
    return std::vector<std::string>{"schema compile error: " + error.text};
  }
  Errors errors;
  Evaluated evaluated;
  // The root starts with an empty inherited base, matching the one walk began with. The returned
  // flag is not needed, as the list starts empty and tells the same.
  Validator(*compiled).run(schema, instance, "", errors, evaluated);
  if (errors.empty()) return std::nullopt;
  return errors;
}

}  // namespace fenra::base::json
