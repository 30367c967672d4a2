/*
 * Checks a set of replaceable field functions, passed in as FieldProcessors, against expectations
 * fixed in tables here. Each of the four checks returns nothing when its rule holds, or a text for
 * the first mismatch it meets. field_conformance runs them in a fixed order and puts the field's
 * name before each text, so an empty list means that every check passed. The evaluation time is a
 * constant, which keeps the system clock out of the checks.
 */
#include "fenra/federation/namespaces/conformance.hpp"

#include <array>
#include <exception>
#include <utility>

#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/writer.hpp"

namespace fenra::federation::namespaces {

namespace {

using write_scope::CohortScope;

// The expected answers for one scope word: the class it must be given and the tier that class must
// lead to.
struct PinnedScope {
  std::string_view word;
  at_rest::ScopeClass scope_class;
  CryptoTier tier;
};

// One row per declared scope word, in the order the check walks them.
constexpr std::array<PinnedScope, 7> kPinnedScopes = {{
    {"self", at_rest::ScopeClass::SelfCollective, CryptoTier::InvisibleEncrypted},
    {"family", at_rest::ScopeClass::TargetedFamily, CryptoTier::InvisibleEncrypted},
    {"community", at_rest::ScopeClass::TargetedRoom, CryptoTier::CommunityDek},
    {"affiliations", at_rest::ScopeClass::TargetedRoom, CryptoTier::CommunityDek},
    {"species", at_rest::ScopeClass::Commons, CryptoTier::Plaintext},
    {"biosphere", at_rest::ScopeClass::Commons, CryptoTier::Plaintext},
    {"federation", at_rest::ScopeClass::Commons, CryptoTier::Plaintext},
}};

// Three distinct instants in rising order. Equal arguments are covered too, because the loops also
// pair each point with itself.
constexpr std::array<std::string_view, 3> kMergeFloorPoints = {
    "2020-01-01T00:00:00Z", "2026-07-27T00:00:00Z", "2099-12-31T23:59:59Z"};

// Lies between the 2020 and 2099 deadlines in the window rows, so one has passed and the other has
// not.
constexpr std::string_view kEvaluationInstant = "2026-07-27T00:00:00Z";

struct WindowRow {
  std::string_view envelope;  // JSON text
  bool present;
  DeletionWindowStatus expected;
};

// The last two rows share one envelope and differ only in `present`, which pins that a passed
// deadline is a breach only while the content is still there.
constexpr std::array<WindowRow, 5> kWindowRows = {{
    {R"({"dimension":"x:v1"})", true, DeletionWindowStatus::NoWindow},
    {R"({"deletion_window":"bad"})", true, DeletionWindowStatus::Malformed},
    {R"({"deletion_window":"2099-01-01T00:00:00Z"})", true, DeletionWindowStatus::WithinWindow},
    {R"({"deletion_window":"2020-01-01T00:00:00Z"})", true, DeletionWindowStatus::Breach},
    {R"({"deletion_window":"2020-01-01T00:00:00Z"})", false, DeletionWindowStatus::DeletedInTime},
}};

// The word in double quotes with JSON's escapes.
std::string quoted(std::string_view word) {
  std::string out;
  base::json::write_string(word, out);
  return out;
}

// The harness's own constants always read; a failure is a defect of the build.
base::Instant constant_instant(std::string_view text) { return base::parse_rfc3339_strict(text); }

}  // namespace

base::Instant merge_floor(base::Instant a, base::Instant b) noexcept { return a < b ? b : a; }

// Follows each word through parsing, back to its text, then to its class and tier, and stops at
// the first difference.
std::optional<std::string> cohort_scope_violation(const FieldProcessors& processors) {
  for (const PinnedScope& pinned : kPinnedScopes) {
    const std::optional<CohortScope> scope = processors.parse_scope(pinned.word);
    if (!scope) return "Scope::parse rejects the closed-set value " + quoted(pinned.word);
    if (processors.scope_word(*scope) != pinned.word) {
      return quoted(pinned.word) + " does not round-trip through Scope";
    }
    const at_rest::ScopeClass scope_class = processors.scope_class(*scope);
    if (scope_class != pinned.scope_class) {
      return quoted(pinned.word) + " is classified " +
             std::string(at_rest::scope_class_name(scope_class)) + ", pinned " +
             std::string(at_rest::scope_class_name(pinned.scope_class));
    }
    // The class passed on is the processor's own answer, already known to equal the pinned one, so
    // a mismatch here lies in the tier mapping.
    const CryptoTier tier = processors.crypto_tier(scope_class);
    if (tier != pinned.tier) {
      return quoted(pinned.word) + " resolves to " + std::string(crypto_tier_name(tier)) +
             " at rest, pinned " + std::string(crypto_tier_name(pinned.tier));
    }
  }
  return std::nullopt;
}

std::optional<std::string> fresh_as_of_violation(const FieldProcessors& processors) {
  std::array<base::Instant, kMergeFloorPoints.size()> points;
  for (std::size_t i = 0; i < points.size(); ++i) points[i] = constant_instant(kMergeFloorPoints[i]);
  const auto merge = processors.merge_floor;
  // Walks all 9 ordered pairs and, inside them, all 27 triples of the three points.
  for (const base::Instant x : points) {
    for (const base::Instant y : points) {
      const base::Instant joined = merge(x, y);
      if (joined != merge(y, x)) return "merge_floor is not commutative";
      // Rules out a merge that picks the earlier instant. Such a merge is commutative and
      // associative, but joining 2020 with 2026 would give 2020, which is below 2026.
      if (joined < x || joined < y) return "merge_floor is not an upper bound";
      for (const base::Instant z : points) {
        if (merge(joined, z) != merge(x, merge(y, z))) return "merge_floor is not associative";
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> transform_violation(const FieldProcessors& processors) {
  // The law is that the algebra returns; anything escaping its check breaks it, and the harness
  // reports laws as texts, never as errors.
  try {
    processors.transform_totality();
  } catch (const std::exception& error) {
    return std::string(error.what());
  }
  return std::nullopt;
}

std::optional<std::string> deletion_window_violation(const FieldProcessors& processors) {
  const base::Instant now = constant_instant(kEvaluationInstant);
  for (const WindowRow& row : kWindowRows) {
    const base::json::Value envelope = base::json::parse(row.envelope);
    if (processors.deletion_window_status(envelope, row.present, now) != row.expected) {
      // The text includes `present` because the envelope alone would not tell the last two rows
      // apart.
      return "deletion_window_status wrong for " + base::json::write_compact(envelope) +
             " present=" + (row.present ? "true" : "false");
    }
  }
  return std::nullopt;
}

// A failing check does not stop the ones after it. Each adds at most one text, so the result has
// between zero and four entries, in table order.
std::vector<std::string> field_conformance(const FieldProcessors& processors) {
  using Check = std::optional<std::string> (*)(const FieldProcessors&);
  static constexpr std::array<std::pair<std::string_view, Check>, 4> kChecks = {{
      {"cohort_scope", &cohort_scope_violation},
      {"fresh_as_of", &fresh_as_of_violation},
      {"transform", &transform_violation},
      {"deletion_window", &deletion_window_violation},
  }};
  std::vector<std::string> violations;
  for (const auto& [field, check] : kChecks) {
    if (std::optional<std::string> text = check(processors)) {
      violations.push_back(std::string(field) + ": " + *text);
    }
  }
  return violations;
}

// Applies the checks to whatever functions a default-constructed FieldProcessors holds.
std::vector<std::string> persist_field_conformance() { return field_conformance(FieldProcessors{}); }

}  // namespace fenra::federation::namespaces
