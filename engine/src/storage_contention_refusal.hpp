#pragma once

// Why a storage-contention record (a node's signed storage budget) was not installed. A value:
// the install check creates it and the store error that wraps it displays it after
// "storage budget install rejected: ", with token() as that error's code.

#include <cstdint>
#include <string>
#include <string_view>

namespace fenra::engine {

struct StorageContentionRefusal {
  // Declaration order is the discriminant.
  enum class Kind : std::uint8_t {
    MalformedJson,
    Invalid,
    MalformedBase64,
    SignatureFailed,
    RevisionRollback,
  };

  static StorageContentionRefusal malformed_json(std::string detail);
  static StorageContentionRefusal invalid(std::string detail);
  static StorageContentionRefusal malformed_base64(std::string detail);
  static StorageContentionRefusal signature_failed();
  static StorageContentionRefusal revision_rollback(std::string node_id,
                                                    std::uint64_t installed_revision,
                                                    std::uint64_t candidate_revision);

  Kind kind = Kind::MalformedJson;
  std::string detail;   // MalformedJson, Invalid, MalformedBase64
  std::string node_id;  // RevisionRollback
  std::uint64_t installed_revision = 0;
  std::uint64_t candidate_revision = 0;

  // "storage_contention_malformed_json", ...
  std::string_view token() const noexcept;
  // The display text, e.g. "storage-contention: malformed JSON (expected value)".
  std::string text() const;

  bool operator==(const StorageContentionRefusal&) const = default;
};

}  // namespace fenra::engine
