/*
 * Turns a JSON body into a filter over attestation rows, runs it against the directory and hashes
 * the result. Reading only checks types; trimming, sorting and limits belong to normalisation,
 * which evaluation applies itself, so callers may pass a selection as read. Evaluation queries one
 * page as the acting key, applies the time window again to the returned rows, and derives targets,
 * counts and the hash from the rows that remain. Bad input surfaces as SelectionParseError, while
 * failures of the two directory steps come back as text in the variant.
 */
#include "routes/admin/selection.hpp"

#include <algorithm>
#include <charconv>
#include <set>

#include "node/replies/reply.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/attestation_filter.hpp"
#include "fenra/records/scores.hpp"
#include "fenra/store/common/read_query/caller_admission.hpp"

namespace fenra::server::routes::admin {

namespace json = base::json;

namespace {

// The order is part of the input format: a positional array is read by these indexes, and the
// switch in assign uses the same numbers. Moving or inserting a name means changing the cases
// there and the declaration order of Selection with it.
constexpr const char* kMembers[] = {"attesting_key_id",
                                    "attested_key_id",
                                    "attesting_key_ids",
                                    "attested_key_ids",
                                    "attestation_type",
                                    "dimension_prefixes",
                                    "dimension_exact",
                                    "subject_key_id",
                                    "after",
                                    "before",
                                    "limit"};
// The length error in read_selection spells this count out as 11 in its text, so a new member
// needs that sentence changed too.
constexpr std::size_t kMemberCount = std::size(kMembers);

// Fixed, always-parsing bounds for a window given on one side only.
constexpr std::string_view kWindowEnd = "9999-12-31T23:59:59Z";
constexpr std::string_view kWindowStart = "1000-01-01T00:00:00Z";

// Being noreturn lets the readers below end on a call to it without a return value, as the catch
// in read_instant does.
[[noreturn]] void fail(const std::string& text) { throw SelectionParseError(text); }

// JSON null means the same as leaving the member out. Text is kept exactly as sent; blank strings
// become absent only in normal_text.
std::optional<std::string> read_text(const json::Value& value, std::string_view name) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) fail("invalid type for `" + std::string(name) + "`: expected a string");
  return value.as_string();
}

// Null gives an empty list, but a null inside the array is an error: one element that is not a
// string refuses the whole list.
std::vector<std::string> read_texts(const json::Value& value, std::string_view name) {
  if (value.is_null()) return {};
  if (!value.is_array()) {
    fail("invalid type for `" + std::string(name) + "`: expected a sequence of strings");
  }
  std::vector<std::string> out;
  for (const json::Value& item : value.as_array()) {
    if (!item.is_string()) {
      fail("invalid type for an element of `" + std::string(name) + "`: expected a string");
    }
    out.push_back(item.as_string());
  }
  return out;
}

// The text goes to the strict parser untrimmed, and a parse failure is rethrown as a
// SelectionParseError so that callers handle one exception type for bad input.
std::optional<base::Instant> read_instant(const json::Value& value, std::string_view name) {
  const auto text = read_text(value, name);
  if (!text) return std::nullopt;
  try {
    return base::parse_rfc3339_strict(*text);
  } catch (const base::InstantParseError& error) {
    fail("invalid RFC 3339 timestamp for `" + std::string(name) + "`: " + error.what());
  }
}

std::optional<std::int64_t> read_limit(const json::Value& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_number()) fail("invalid type for `limit`: expected i64");
  const std::string& text = value.as_number().text;
  std::int64_t out = 0;
  // The number is parsed from its source text, and all of it must be consumed. 500 passes, while
  // 500.0 and 5e2 stop early and are refused, and 9223372036854775808 overflows and is refused
  // too. Negative values pass here and are clamped later.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size()) {
    fail("invalid value for `limit`: " + text + ", expected i64");
  }
  return out;
}

// Stores one member by its index in kMembers, for both the object and the array form. An index
// past the table would match no case and be dropped silently, so read_selection bounds it first.
void assign(Selection& selection, std::size_t index, const json::Value& value) {
  const std::string_view name = kMembers[index];
  switch (index) {
    case 0:
      selection.attesting_key_id = read_text(value, name);
      break;
    case 1:
      selection.attested_key_id = read_text(value, name);
      break;
    case 2:
      selection.attesting_key_ids = read_texts(value, name);
      break;
    case 3:
      selection.attested_key_ids = read_texts(value, name);
      break;
    case 4:
      selection.attestation_type = read_text(value, name);
      break;
    case 5:
      selection.dimension_prefixes = read_texts(value, name);
      break;
    case 6:
      selection.dimension_exact = read_text(value, name);
      break;
    case 7:
      selection.subject_key_id = read_text(value, name);
      break;
    case 8:
      selection.after = read_instant(value, name);
      break;
    case 9:
      selection.before = read_instant(value, name);
      break;
    case 10:
      selection.limit = read_limit(value);
      break;
  }
}

// Absent and blank text become the same thing, so a member holding only spaces neither filters nor
// counts as a predicate.
std::optional<std::string> normal_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string out = trimmed(*text);
  if (out.empty()) return std::nullopt;
  return out;
}

// Makes equivalent lists equal: " b", "a", "" and "b" become "a", "b".
std::vector<std::string> normal_list(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  for (const std::string& item : items) {
    std::string entry = trimmed(item);
    if (!entry.empty()) out.push_back(std::move(entry));
  }
  // std::unique removes only neighbouring duplicates, so the sort has to come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool is_selection_member(std::string_view name) {
  return std::find(std::begin(kMembers), std::end(kMembers), name) != std::end(kMembers);
}

bool is_commit_member(std::string_view name) {
  return name == "selection" || name == "selection_hash" || name == "delegation_id" ||
         name == "reason";
}

// Walks one object in the streaming reader, where repeated keys are still visible. Unknown members
// may repeat, matching read_selection, which ignores them. Every value must be consumed, by
// recursion or by skip_value, before the next key is asked for.
void scan_object(json::Reader& reader, bool commit) {
  std::set<std::string, std::less<>> seen;
  reader.begin_object();
  while (const auto key = reader.next_key()) {
    const std::string name(*key);
    const bool known = commit ? is_commit_member(name) : is_selection_member(name);
    if (known && !seen.insert(name).second) fail("duplicate field `" + name + "`");
    // The nested call passes false, so the recursion goes one level deep at most. A selection in
    // any other form is skipped: a positional array has no member names to repeat, and
    // read_selection judges its type later.
    if (commit && name == "selection" && reader.peek() == json::Token::Object) {
      scan_object(reader, false);
    } else {
      reader.skip_value();
    }
  }
}

}  // namespace

void refuse_repeated_members(std::string_view body, bool commit) {
  json::Reader reader(body);
  // A body that is not an object has no top-level members to repeat, so judging its shape is left
  // to the code that reads it.
  if (reader.peek() != json::Token::Object) return;
  scan_object(reader, commit);
}

// Accepts the two forms through the same assign. Members not mentioned keep their defaults, so an
// empty object and an empty array both give an empty selection, which is_predicated reports as
// false.
Selection read_selection(const json::Value& value) {
  Selection selection;
  if (value.is_object()) {
    bool seen[kMemberCount] = {};
    for (const auto& [name, member] : value.as_object()) {
      for (std::size_t i = 0; i < kMemberCount; ++i) {
        if (name != kMembers[i]) continue;
        if (seen[i]) fail("duplicate field `" + name + "`");
        seen[i] = true;
        assign(selection, i, member);
      }
    }
    return selection;
  }
  if (value.is_array()) {
    const json::Array& items = value.as_array();
    if (items.size() > kMemberCount) {
      fail("invalid length " + std::to_string(items.size()) +
           ", expected struct Selection with at most 11 elements");
    }
    // A shorter array fills the leading members only: ["k1", null, ["k2"]] sets attesting_key_id
    // to k1, leaves attested_key_id absent and sets attesting_key_ids to one entry.
    for (std::size_t i = 0; i < items.size(); ++i) assign(selection, i, items[i]);
    return selection;
  }
  fail("invalid type: expected struct Selection (an object or an array)");
}

// Normalising an already normalised selection changes nothing, so evaluate_selection can apply it
// again without altering the hash. The instants are copied unchanged, since parsing has already
// given them one form.
Selection normalize_selection(const Selection& selection) {
  Selection out;
  out.attesting_key_id = normal_text(selection.attesting_key_id);
  out.attested_key_id = normal_text(selection.attested_key_id);
  out.attesting_key_ids = normal_list(selection.attesting_key_ids);
  out.attested_key_ids = normal_list(selection.attested_key_ids);
  out.attestation_type = normal_text(selection.attestation_type);
  out.dimension_prefixes = normal_list(selection.dimension_prefixes);
  out.dimension_exact = normal_text(selection.dimension_exact);
  out.subject_key_id = normal_text(selection.subject_key_id);
  out.after = selection.after;
  out.before = selection.before;
  // No limit gives 500; given ones are forced into 1 to 2000, so 0 and -5 become 1 and 5000
  // becomes 2000. Out-of-range values are not errors.
  out.limit =
      !selection.limit ? kDefaultLimit : std::clamp<std::int64_t>(*selection.limit, 1, kMaxLimit);
  return out;
}

// Expects normalised input: before normalisation a member holding only blanks would count as a
// predicate. The limit is left out because it bounds the result without choosing rows.
bool is_predicated(const Selection& s) {
  return s.attesting_key_id || s.attested_key_id || !s.attesting_key_ids.empty() ||
         !s.attested_key_ids.empty() || s.attestation_type || !s.dimension_prefixes.empty() ||
         s.dimension_exact || s.subject_key_id || s.after || s.before;
}

std::string offset_rfc3339(base::Instant instant) {
  std::string text = base::format_rfc3339(instant);
  // Only a trailing Z is rewritten, so 12:00:00Z becomes 12:00:00+00:00 and text with any other
  // ending is returned as it is.
  if (!text.empty() && text.back() == 'Z') {
    text.pop_back();
    text += "+00:00";
  }
  return text;
}

// The exact bytes are what gets hashed, so labels, line order and the version line cannot change
// without changing every hash. Absent values are written as "-", which keeps the number of fixed
// lines constant. Prefixes are written in the order given, which is why the selection must be
// normalised first.
std::string selection_hash_text(const Selection& s, const std::vector<SelectionRow>& rows) {
  std::string text;
  text.reserve(40 * rows.size() + 256);
  const auto line = [&](std::string_view name, const std::optional<std::string>& value) {
    text.append(name).append(value ? *value : std::string("-")).push_back('\n');
  };
  text += "fenra-admin-selection:v1\n";
  line("attesting=", s.attesting_key_id);
  line("attested=", s.attested_key_id);
  line("type=", s.attestation_type);
  line("dimension_exact=", s.dimension_exact);
  line("subject=", s.subject_key_id);
  line("after=", s.after ? std::optional(offset_rfc3339(*s.after)) : std::nullopt);
  line("before=", s.before ? std::optional(offset_rfc3339(*s.before)) : std::nullopt);
  text += "limit=" + std::to_string(s.limit.value_or(kDefaultLimit)) + "\n";
  for (const std::string& prefix : s.dimension_prefixes) text += "prefix=" + prefix + "\n";
  text += "rows=" + std::to_string(rows.size()) + "\n";
  // The views point into rows, which stays unchanged for the whole call. Sorting them makes the
  // hash independent of the order in which the directory returned the rows: ids b, a and a, b give
  // the same text.
  std::vector<std::string_view> ids;
  ids.reserve(rows.size());
  for (const SelectionRow& row : rows) ids.push_back(row.attestation_id);
  std::sort(ids.begin(), ids.end());
  for (std::string_view id : ids) text.append("row=").append(id).push_back('\n');
  return text;
}

std::variant<SelectionOutcome, std::string> evaluate_selection(
    const fenra::federation::FederationDirectory& directory, const std::string& acting_key_id,
    const Selection& selection) {
  // The resolved scope is discarded; the call is made so that a failure to resolve the acting key
  // is reported under its own prefix, before any rows are read.
  try {
    (void)store::read_query::resolve_caller_scope(directory, acting_key_id);
  } catch (const std::exception& error) {
    return "resolve caller admission: " + std::string(error.what());
  }
  const Selection s = normalize_selection(selection);
  const std::int64_t limit = *s.limit;
  records::AttestationFilter filter;
  filter.attesting_key_id = s.attesting_key_id;
  filter.attested_key_id = s.attested_key_id;
  filter.attesting_key_ids = s.attesting_key_ids;
  filter.attested_key_ids = s.attested_key_ids;
  filter.attestation_type = s.attestation_type;
  filter.dimension_exact = s.dimension_exact;
  filter.dimension_prefixes = s.dimension_prefixes;
  filter.subject_key_id = s.subject_key_id;
  if (s.after || s.before) {
    filter.window = std::pair(s.after.value_or(base::parse_rfc3339_strict(kWindowStart)),
                              s.before.value_or(base::parse_rfc3339_strict(kWindowEnd)));
  }
  records::ScoresPage page;
  try {
    page = directory.list_scores(filter, std::nullopt, limit, acting_key_id);
  } catch (const std::exception& error) {
    return "list attestations: " + std::string(error.what());
  }
  SelectionOutcome outcome;
  bool dropped = false;
  for (const records::Attestation& row : page.items) {
    // The window is applied here whatever the query did with it: half-open, [after, before).
    if ((s.after && row.asserted_at < *s.after) || (s.before && !(row.asserted_at < *s.before))) {
      dropped = true;
      continue;
    }
    SelectionRow kept{row.attestation_id,   row.attesting_key_id, row.attested_key_id,
                      row.attestation_type, row.cohort_scope,     std::nullopt,
                      row.asserted_at};
    // A row whose envelope is not an object, or whose dimension is missing or not a string, is
    // still kept; its dimension stays absent and is rendered as null.
    if (row.attestation_envelope.is_object()) {
      const json::Value* dimension = row.attestation_envelope.find("dimension");
      if (dimension != nullptr && dimension->is_string()) kept.dimension = dimension->as_string();
    }
    ++outcome.per_attester[kept.attesting_key_id];
    outcome.rows.push_back(std::move(kept));
  }
  // The map is ordered by key, so targets comes out sorted and without duplicates, one entry per
  // attester with a kept row.
  for (const auto& [key, count] : outcome.per_attester) outcome.targets.push_back(key);
  // Measured on the page as fetched, before the window dropped anything. With a limit of 500, a
  // full page of which 20 rows fall outside the window gives 480 rows and is still truncated. A
  // page that fills the limit exactly counts as truncated too, since it cannot show whether more
  // rows exist.
  outcome.truncated = static_cast<std::int64_t>(page.items.size()) >= limit;
  // The word follows from the rows: "application" means at least one returned row had to be
  // dropped here, "substrate" that a window was given and none were.
  outcome.window_enforced =
      !(s.after || s.before) ? "none" : (dropped ? "application" : "substrate");
  // The normalised selection and the kept rows are hashed, so a new row that falls outside the
  // window does not change the hash.
  const std::string text = selection_hash_text(s, outcome.rows);
  const auto digest =
      crypto::sha256(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  outcome.selection_hash = base::hex_encode(digest);
  return outcome;
}

// The counts describe the kept rows, not the fetched page. The window note is added only when rows
// were dropped here, so readers must treat it as optional.
json::Value selection_outcome_json(const SelectionOutcome& outcome) {
  json::Object per_attester;
  for (const auto& [key, count] : outcome.per_attester) per_attester.push_back(key, count);
  json::Object count;
  count.push_back("rows", static_cast<std::uint64_t>(outcome.rows.size()));
  count.push_back("targets", static_cast<std::uint64_t>(outcome.targets.size()));
  count.push_back("per_attester", json::Value(std::move(per_attester)));
  count.push_back("truncated", outcome.truncated);
  json::Array targets;
  for (const std::string& key : outcome.targets) targets.emplace_back(key);
  json::Array rows;
  for (const SelectionRow& row : outcome.rows) {
    json::Object item;
    item.push_back("attestation_id", row.attestation_id);
    item.push_back("attesting_key_id", row.attesting_key_id);
    item.push_back("attested_key_id", row.attested_key_id);
    item.push_back("attestation_type", row.attestation_type);
    item.push_back("dimension", row.dimension ? json::Value(*row.dimension) : json::Value());
    item.push_back("asserted_at", offset_rfc3339(row.asserted_at));
    item.push_back("cohort_scope", row.cohort_scope);
    rows.emplace_back(std::move(item));
  }
  json::Object out;
  out.push_back("selection_hash", outcome.selection_hash);
  out.push_back("count", json::Value(std::move(count)));
  out.push_back("window_enforced", outcome.window_enforced);
  out.push_back("targets", json::Value(std::move(targets)));
  out.push_back("rows", json::Value(std::move(rows)));
  if (outcome.window_enforced == "application") {
    out.push_back("window_note",
                  message_object("admin.preview.window_in_application",
                                 "The time window is applied by this node, not by the substrate "
                                 "query: the general attestation read does not honour the window "
                                 "axis. The page bound is applied first, so a windowed selection "
                                 "can come back short."));
  }
  return json::Value(std::move(out));
}

}  // namespace fenra::server::routes::admin
