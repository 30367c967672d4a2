/*
 * Finds which group a JSON payload names and checks that a scope word and its target belong
 * together. Four alias members can hold the group id: one function throws when they conflict,
 * while the noexcept checks just report whether a target is present. The payload check also looks
 * for content keys among the members and inside arrays they hold.
 */
#include "fenra/records/cohort_target.hpp"

#include <array>

#include "fenra/base/json/value.hpp"

namespace fenra::records {

namespace {

constexpr std::array<std::string_view, 4> kAliases = {"community_id", "community_key_id",
                                                      "cohort_key_id", "family_key_id"};

// A non-object envelope, a missing alias and a non-string value all come back as null, so callers
// skip them alike. The pointer borrows from the envelope.
const std::string* alias_text(const base::json::Value& envelope, std::string_view alias) {
  if (!envelope.is_object()) return nullptr;
  const base::json::Value* value = envelope.find(alias);
  if (value == nullptr || !value->is_string()) return nullptr;
  return &value->as_string();
}

}  // namespace

// An empty string counts as a value here, unlike in has_own_cohort_target. With community_id ""
// and family_key_id "f1" the two differ and the call throws; with "c1" under two aliases they
// agree and "c1" is returned.
std::optional<std::string> cohort_target_of_payload(const base::json::Value& envelope) {
  std::string_view first_alias;
  const std::string* first = nullptr;
  for (std::string_view alias : kAliases) {
    const std::string* text = alias_text(envelope, alias);
    if (text == nullptr) continue;
    if (first == nullptr) {
      first_alias = alias;
      first = text;
    } else if (*text != *first) {
      throw CohortTargetError(
          CohortTargetError::Kind::AliasesDisagree,
          "cohort target aliases disagree: " + std::string(first_alias) + "=" + *first + " but " +
              std::string(alias) + "=" + *text +
              " — a row names ONE cohort; refusing the split-brain (membership would be proven "
              "for one id while consumers key on the other; PR #759 review)");
    }
  }
  if (first == nullptr) return std::nullopt;
  return *first;
}

bool has_own_cohort_target(const base::json::Value& envelope) noexcept {
  for (std::string_view alias : kAliases) {
    const std::string* text = alias_text(envelope, alias);
    if (text != nullptr && !text->empty()) return true;
  }
  return false;
}

// The object must pair a 64-digit hex digest, in either letter case, with a non-empty
// community_key_id. The returned view borrows from `value`, so it must not outlive it.
std::optional<std::string_view> community_content_key(const base::json::Value& value) noexcept {
  if (!value.is_object()) return std::nullopt;
  const base::json::Value* digest = value.find("content_sha256");
  if (digest == nullptr || !digest->is_string() || digest->as_string().size() != 64) {
    return std::nullopt;
  }
  for (const char c : digest->as_string()) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return std::nullopt;
    }
  }
  const base::json::Value* key = value.find("community_key_id");
  if (key == nullptr || !key->is_string() || key->as_string().empty()) return std::nullopt;
  return std::string_view(key->as_string());
}

bool payload_names_cohort_target(const base::json::Value& payload) noexcept {
  if (!payload.is_object()) return false;
  if (has_own_cohort_target(payload)) return true;
  // The search goes one level down, plus the items of a member that is an array. A content key
  // nested deeper, as in {"a":{"b":{...}}}, is not found.
  for (const auto& [name, value] : payload.as_object()) {
    if (community_content_key(value)) return true;
    if (!value.is_array()) continue;
    for (const base::json::Value& item : value.as_array()) {
      if (community_content_key(item)) return true;
    }
  }
  return false;
}

PlacedCohortScope parse_cohort_scope_with_target(std::string_view scope,
                                                 const std::optional<std::string>& target) {
  if (scope == "family" || scope == "community" || scope == "affiliations") {
    // An absent target and an empty one are refused alike, because these scopes mean nothing
    // without a group.
    if (!target || target->empty()) {
      std::string_view needs = scope == "family" ? "a family_key_id" : "a community_key_id";
      throw CohortTargetError(CohortTargetError::Kind::TargetRequired,
                              "cohort_scope " + std::string(scope) + " needs " +
                                  std::string(needs) + " to name its group");
    }
    return {std::string(scope), target};
  }
  if (scope == "self" || scope == "species" || scope == "biosphere" || scope == "federation") {
    // A target passed with one of these scopes is dropped rather than refused: "self" with "c1"
    // gives "self" and no target.
    return {std::string(scope), std::nullopt};
  }
  throw CohortTargetError(CohortTargetError::Kind::UnknownScope,
                          "cohort_scope " + std::string(scope) +
                              " is not one of self, family, community, affiliations, species, "
                              "biosphere, federation");
}

}  // namespace fenra::records
