#pragma once

// Readers and a builder of JSON members that admission rules apply to signed rows: a typed read
// of a string member, a row's evidence references, and the subject binding a key record's
// registration_envelope must carry. Pure; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fenra/base/json/value.hpp"

namespace fenra::records {

// A member of the wrong kind: its name and "must be a string, got {null | a boolean | a number
// | an array | an object}".
struct StringMemberError {
  std::string member;
  std::string message;
  bool operator==(const StringMemberError&) const = default;
};

// The string member `name` of `object`, borrowed from it; none when the member is absent (or
// `object` is no object); the error when it holds anything but a string.
std::variant<std::optional<std::string_view>, StringMemberError> string_member(
    const base::json::Value& object, std::string_view name);

// The strings of the object member `evidence_refs` when it is an array, in array order, other
// elements skipped; empty in every other case.
std::vector<std::string> evidence_refs_of(const base::json::Value& value);

// {"identity_type","key_id","pubkey_ed25519_base64","pubkey_ml_dsa_65_base64","valid_until"}
// in that (ascending) order; the last two are null when not given.
base::json::Object registration_subject_binding(std::string_view key_id,
                                                std::string_view identity_type,
                                                std::string_view pubkey_ed25519_base64,
                                                const std::optional<std::string>& pubkey_ml_dsa_65_base64,
                                                const std::optional<std::string>& valid_until);

}  // namespace fenra::records
