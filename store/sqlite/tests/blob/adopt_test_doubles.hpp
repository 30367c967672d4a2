#pragma once

// Doubles for the adopt and projection tests: a directory that answers get_attestation from a
// map (and can be told to fail), and an audience resolver scripted by principal sets and by the
// walk's answer, which records what it was asked.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/testing/directory_doubles.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/federation/audience/holding.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::store::sqlite::adopt_test {

class AttestationDirectory : public fenra::testing::UnscriptedDirectory {
 public:
  std::map<std::string, records::Attestation, std::less<>> attestations;
  bool fail = false;
  std::optional<records::Attestation> get_attestation(std::string_view id) const override {
    if (fail) throw records::FederationError::backend("get_attestation: disk gone");
    const auto found = attestations.find(id);
    if (found == attestations.end()) return std::nullopt;
    return found->second;
  }
};

class ScriptedAudience : public federation::audience::AudienceResolver {
 public:
  std::map<std::string, std::vector<std::string>, std::less<>> principals;
  bool walk_answer = true;
  bool walk_fails = false;
  mutable std::vector<std::string> resolved;  // keys resolved, in order
  mutable int walks = 0;

  std::vector<std::string> resolve_self_collective(std::string_view key_id) const override {
    resolved.emplace_back(key_id);
    const auto found = principals.find(key_id);
    return found == principals.end() ? std::vector<std::string>{} : found->second;
  }
  bool audience_walk(std::string_view, std::string_view, const std::optional<std::string>&,
                     std::string_view, bool) const override {
    ++walks;
    if (walk_fails) throw records::FederationError::backend("walk: disk gone");
    return walk_answer;
  }
};

// A stored key-grant attestation of a content set.
inline records::Attestation content_set(std::string id, std::string signer,
                                        std::string envelope_json,
                                        std::string type = "key_grant:content:v1") {
  records::Attestation a;
  a.attestation_id = std::move(id);
  a.attesting_key_id = signer;
  a.attested_key_id = signer;
  a.attestation_type = std::move(type);
  a.attestation_envelope = base::json::parse(envelope_json);
  a.scrub_key_id = std::move(signer);
  return a;
}

// The envelope of a content set over `sha_hex` at `scope` (self: no family member) with wraps
// given as (recipient, algorithm) pairs; each wrapped_dek is "dek-" + recipient.
inline std::string content_envelope(const std::string& sha_hex, const std::string& scope,
                                    const std::string& owner,
                                    const std::vector<std::pair<std::string, std::string>>& wraps) {
  std::string json = "{\"kind\":\"key_grant\",\"axis\":\"content\",\"at_rest_sha256\":\"" +
                     sha_hex + "\",\"cohort_scope\":\"" + scope + "\",\"owner_key_id\":\"" + owner +
                     "\"";
  if (scope == "family") json += ",\"family_key_id\":\"" + owner + "\"";
  json += ",\"wraps\":[";
  for (std::size_t i = 0; i < wraps.size(); ++i) {
    if (i) json += ",";
    json += "{\"recipient_occurrence_key_id\":\"" + wraps[i].first + "\",\"wrap_algorithm\":\"" +
            wraps[i].second + "\",\"wrapped_dek\":\"dek-" + wraps[i].first + "\"}";
  }
  return json + "]}";
}

inline constexpr const char* kHybrid = "x25519_mlkem768_aes256_gcm_hkdf_sha256";

}  // namespace fenra::store::sqlite::adopt_test
