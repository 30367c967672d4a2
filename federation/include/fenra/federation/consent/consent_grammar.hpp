#pragma once

// The consent grammar manifest: the closed grammar of a consent grant's payload (directions,
// principles, restriction operations, audiences, which record kinds are consentable, the legacy
// alias, the optional members, the cohort-entry rule and the defaults) stated as one JSON
// document. It declares; records::parse_consent_transfer_policy decides. Both are built from the
// same word sets in records/consent_policy.hpp, so they cannot state two grammars.

#include <string>

#include "fenra/base/json/value.hpp"

namespace fenra::federation {

// The manifest's eleven members, keys in sorted order. No state; a fresh value per call.
base::json::Value consent_grammar_manifest();

// records::contract_manifest_digest of the manifest: 64 lower-case hexadecimal digits.
std::string consent_grammar_digest();

}  // namespace fenra::federation
