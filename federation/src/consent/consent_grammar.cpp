/*
 * Describes the consent grammar as one JSON value and derives a digest from it. The word lists,
 * record kinds and payload defaults are drawn from the records library, so a change there alters
 * the manifest and its digest without an edit here. Member names, the cohort order and the version
 * are literals in this code and have to be kept in step by hand. No state is shared: each digest
 * call builds the manifest again.
 */
#include "fenra/federation/consent/consent_grammar.hpp"

#include <span>
#include <string_view>

#include "fenra/records/consent_policy.hpp"
#include "fenra/records/contract_manifest.hpp"

namespace fenra::federation {

namespace {

using base::json::Array;
using base::json::Object;
using base::json::Value;

Value strings(std::span<const std::string_view> words) {
  Array out;
  for (std::string_view word : words) out.emplace_back(word);
  return Value(std::move(out));
}

// The span only borrows the list's backing array, which lives until the end of the caller's full
// expression and so covers this call.
Value strings(std::initializer_list<std::string_view> words) {
  return strings(std::span<const std::string_view>(words.begin(), words.size()));
}

// The payload reader's defaults: what a payload that omits the member receives.
Value defaults() {
  // A default-constructed policy is the source, so the published defaults cannot drift from those
  // the type really carries.
  const records::ConsentTransferPolicy absent;
  Array kinds;
  for (const std::string& kind : absent.kinds) kinds.emplace_back(kind);
  Object out;
  out.set("audience", absent.audience);
  out.set("direction", records::consent_direction_word(absent.direction));
  out.set("kinds", std::move(kinds));
  out.set("principle", records::consent_principle_word(absent.principle));
  return Value(std::move(out));
}

Value kind_transferability() {
  Array out;
  for (std::string_view kind : records::federation_record_kind_names()) {
    Object entry;
    entry.set("kind", kind);
    // Only the kind equal to kConsentableKind is marked Consentable; a kind newly added to the
    // records list falls to StructuralPlane unless that constant changes.
    entry.set("transferability",
              kind == records::kConsentableKind ? "Consentable" : "StructuralPlane");
    out.emplace_back(std::move(entry));
  }
  return Value(std::move(out));
}

Value restriction_ops() {
  // Each operation and the one argument member it carries, in the order of the word set.
  constexpr std::string_view kArguments[] = {"path", "capability"};
  // Arguments are matched to operations by position alone, the first taking path and the second
  // capability. Reordering the word set or adding to it requires the same change in kArguments,
  // since the loop indexes both.
  const auto ops = records::consent_restriction_ops();
  Array out;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    Object entry;
    entry.set("args", strings({kArguments[i]}));
    entry.set("op", ops[i]);
    out.emplace_back(std::move(entry));
  }
  return Value(std::move(out));
}

}  // namespace

// This value is the input of the digest, so any edit to a word, a member name or the order within
// an array changes the grammar's identity for whoever compares digests.
Value consent_grammar_manifest() {
  Object cohort_entry;
  cohort_entry.set("members", strings({"scope", "target"}));
  cohort_entry.set("order", "sorted by (scope, target) as UTF-8 bytes, deduplicated");
  cohort_entry.set("scopes", strings(records::consent_cohort_entry_scopes()));
  Object legacy;
  legacy.set("replication", "transfer");

  Object manifest;
  manifest.set("audiences", strings(records::consent_audience_words()));
  manifest.set("cohort_entry", std::move(cohort_entry));
  manifest.set("contract", "consent_grammar");
  manifest.set("defaults", defaults());
  manifest.set("directions", strings(records::consent_direction_words()));
  manifest.set("kind_transferability", kind_transferability());
  manifest.set("legacy_compat", std::move(legacy));
  manifest.set("optional_members", strings({"purpose", "valid_until", "for_key_id", "cohorts"}));
  manifest.set("principles", strings(records::consent_principle_words()));
  manifest.set("restriction_ops", restriction_ops());
  manifest.set("version", "consent-grammar:v1");
  return Value(std::move(manifest));
}

// The text passed along is the message for a manifest that fails to canonicalize.
std::string consent_grammar_digest() {
  return records::contract_manifest_digest(consent_grammar_manifest(),
                                           "consent grammar manifest canonicalizes");
}

}  // namespace fenra::federation
