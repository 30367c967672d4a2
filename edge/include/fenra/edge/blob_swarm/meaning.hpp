#pragma once

// What a blob is. Bytes never describe themselves: the signed directory row that references a
// blob says what it is, who may hold it and under which key it is sealed. A BlobMeaning is one
// row projected onto one blob; a holding claim or a custody acknowledgement is possession, not
// meaning, and never projects.
//
// Threads: project and blob_refs are pure; the directory readers block on the directory.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fenra/edge/files/file_row.hpp"
#include "fenra/federation/blob_storage.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/content_bodies.hpp"
#include "fenra/records/scope.hpp"

namespace fenra::base::json {
class Value;
}
namespace fenra::federation {
class FederationDirectory;
}

namespace fenra::edge::blob_swarm {

// The pointer of a file inside a signed row: the files' own type, read here by the swarm's
// rules.
using files::BlobPointer;
// The pointer an object member holds, or none when the object is not one. `content_sha256` must
// be 64 hexadecimal digits (either case) and `community_key_id` a text (may be empty); an absent
// `tier` reads as "plaintext", an absent `content_field` as "body". `tier` comes back as the
// tier's own word; only the members the swarm acts on are read (the codec, descriptor, digest
// and placeholder stay unset).
std::optional<BlobPointer> read_blob_pointer(const base::json::Value& value);
// The tier of a pointer read_blob_pointer gave (its word always parses).
federation::CryptoTier pointer_tier(const BlobPointer& pointer) noexcept;

// The serve scope of a blob: Public, or Scoped to a principal (a key id or community key id)
// at a cohort scope. No scope at all means undeterminable, never Public.
struct ChunkScope {
  enum class Kind : std::uint8_t { Public, Scoped };
  Kind kind = Kind::Public;
  std::string principal;
  records::CohortScope scope;
  bool operator==(const ChunkScope&) const = default;
};

struct MeaningError {
  enum class Kind : std::uint8_t {
    Unsigned,
    PossessionIsNotMeaning,
    DoesNotReference,
    UnknownScope,
    GroupWithoutId,
    GroupIdAmbiguous,
  };
  Kind kind = Kind::Unsigned;
  std::string text;  // sha256_hex, scope or detail, by kind
  bool operator==(const MeaningError&) const = default;
};
// The debug form: "Unsigned", "DoesNotReference { sha256_hex: \"..\" }", ...
std::string meaning_error_debug(const MeaningError& error);

struct BlobMeaning {
  std::string attestation_id;
  std::string attesting_key_id;
  std::optional<BlobPointer> pointer;  // none when the reference came from evidence_refs
  ChunkScope scope;
  records::Digest32 blob{};

  // One row projected for one blob. `self_group_id` is the last fallback principal of a "self"
  // row.
  static std::variant<BlobMeaning, MeaningError> project(
      const records::Attestation& row, const records::Digest32& blob,
      const std::optional<std::string>& self_group_id);
};

// Whether the row only claims possession: a holding claim or a custody acknowledgement.
bool is_possession_row(const records::Attestation& row);

// The distinct blobs a row references: its top-level pointer members in ascending key order,
// then its evidence_refs, first-seen order. Possession rows reference nothing.
std::vector<records::Digest32> blob_refs(const records::Attestation& row);

// The rows placing a blob: the still-valid supersessions by the same author of each binding
// row, then the binding rows. Throws base::Error with "rows binding {hex}: {e}" or "rows
// referencing {id}: {e}".
std::vector<records::Attestation> gather_placing_rows(
    const federation::FederationDirectory& directory, const records::Digest32& blob);

// The scope of the first placing row that projects; none when none does or the rows cannot be
// read (logged).
std::optional<ChunkScope> project_serve_scope(const federation::FederationDirectory& directory,
                                              const records::Digest32& blob);

}  // namespace fenra::edge::blob_swarm
