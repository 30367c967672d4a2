#pragma once

// The two records through which callers name master keys and learn how a re-encryption went.
// `MasterKeyRef` is written adjacently tagged ({"kind":...,"value":{...}}, members in that
// order); reading also takes the members in any order, ignores unknown ones and accepts the
// array forms ["Software", ["<ref>"]] alike. Both are plain values; thread-safe.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/json/value.hpp"

namespace fenra::engine::secrets {

struct MasterKeyRef {
  enum class Kind { Software, Hardware };
  Kind kind = Kind::Software;
  // `handle` of a software key, `key_id` of a hardware one: the row's key_ref either way.
  std::string key_ref;
  // Hardware only: where the key is derived from. Carried, never used to find the key.
  std::string descriptor;

  static MasterKeyRef software(std::string key_ref) {
    return {Kind::Software, std::move(key_ref), {}};
  }
  static MasterKeyRef hardware(std::string key_ref, std::string descriptor) {
    return {Kind::Hardware, std::move(key_ref), std::move(descriptor)};
  }
};

base::json::Value master_key_ref_json(const MasterKeyRef& ref);
// Throws store::secrets::SecretsError::InvalidArgument with the reader's reason: a missing or
// repeated member, a kind other than the two, a value of the wrong type.
MasterKeyRef decode_master_key_ref(std::string_view text);

struct RotationResult {
  std::uint64_t secrets_reencrypted = 0;
  // secret_uuid of every row that did not open under its own key, in load order.
  std::vector<std::string> failures;
  std::uint64_t duration_ms = 0;
  bool success() const { return failures.empty(); }
};

// {"success":..,"secrets_reencrypted":..,"failures":[..],"duration_ms":..}.
base::json::Value rotation_result_json(const RotationResult& result);

}  // namespace fenra::engine::secrets
