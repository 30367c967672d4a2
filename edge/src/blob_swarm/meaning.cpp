/*
 * Works out what an attestation row says about a blob: whether it refers to the blob, through
 * which pointer, and for which audience. BlobMeaning::project is the core and yields either a
 * meaning or the first reason for refusing one; read_blob_pointer supplies it with strictly parsed
 * pointers. gather_placing_rows collects candidate rows from the directory with superseding ones
 * first, and project_serve_scope takes the scope of the first row that projects. Envelope members
 * are visited in key order, so the outcome does not depend on how the envelope was written.
 */
#include "fenra/edge/blob_swarm/meaning.hpp"

#include <algorithm>
#include <charconv>

#include "fenra/base/json/value.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/content.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/records/cohort_target.hpp"

namespace fenra::edge::blob_swarm {

namespace json = base::json;
namespace log = base::log;

namespace {

constexpr std::string_view kMeaningTarget = "fenra_edge::blob_swarm::meaning";

std::optional<std::uint64_t> read_u64(const json::Value& value) {
  if (!value.is_number()) return std::nullopt;
  const std::string& text = value.as_number().text;
  std::uint64_t out = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

// Surrounding white space, the Unicode spaces that occur in practice included.
std::string_view trim(std::string_view text) {
  static constexpr std::string_view kSpaces[] = {
      " ", "\t", "\n", "\r", "\f", "\v", "\xc2\xa0", "\xe2\x80\x83", "\xe3\x80\x80"};
  // Repeats until a full round removes nothing, because taking off one kind of space can expose
  // another. The multi-byte entries are matched and removed whole, which keeps a character from
  // being cut in half.
  for (bool changed = true; changed && !text.empty();) {
    changed = false;
    for (std::string_view space : kSpaces) {
      if (text.starts_with(space)) {
        text.remove_prefix(space.size());
        changed = true;
      }
      if (text.ends_with(space)) {
        text.remove_suffix(space.size());
        changed = true;
      }
    }
  }
  return text;
}

// Folds ASCII letters only, which is enough for hex digests, and does not depend on the locale.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool is_holds_bytes_type(std::string_view type) {
  constexpr std::string_view kPrefix = "holds_bytes:sha256:";
  // The prefix has 19 characters, so only a type of exactly 27 can match. The length test comes
  // first and makes the range below cover the eight digits, which must be lower case.
  if (type.size() != kPrefix.size() + 8 || !type.starts_with(kPrefix)) return false;
  return std::all_of(type.begin() + kPrefix.size(), type.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool member_is(const json::Value& envelope, std::string_view key, std::string_view word) {
  if (!envelope.is_object()) return false;
  const json::Value* found = envelope.find(key);
  return found && found->is_string() && found->as_string() == word;
}

// The envelope's members in ascending key order.
std::vector<const json::Object::Member*> sorted_members(const json::Value& envelope) {
  std::vector<const json::Object::Member*> members;
  for (const auto& member : envelope.as_object().members()) members.push_back(&member);
  std::stable_sort(members.begin(), members.end(),
                   [](const auto* a, const auto* b) { return a->first < b->first; });
  return members;
}

}  // namespace

// Reads a pointer strictly: content_sha256 must decode as a digest and community_key_id must be a
// string. Optional members may be absent or null, but one that is present with a wrong type or
// value rejects the whole pointer instead of being ignored.
std::optional<BlobPointer> read_blob_pointer(const json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  BlobPointer pointer;
  // Stands when the tier is absent or null. A given tier is replaced by its parsed label, so the
  // stored text is always a known one.
  pointer.tier = federation::crypto_tier_label(federation::CryptoTier::Plaintext);
  const json::Value* sha = value.find("content_sha256");
  const json::Value* community = value.find("community_key_id");
  if (!sha || !sha->is_string() || !decode_hex32(sha->as_string())) return std::nullopt;
  if (!community || !community->is_string()) return std::nullopt;
  pointer.content_sha256 = sha->as_string();
  pointer.community_key_id = community->as_string();
  if (const json::Value* tier = value.find("tier"); tier && !tier->is_null()) {
    if (!tier->is_string()) return std::nullopt;
    const auto parsed = federation::parse_crypto_tier(tier->as_string());
    if (!parsed) return std::nullopt;
    pointer.tier = federation::crypto_tier_label(*parsed);
  }
  // Both helpers return false only for a member that is present but malformed; an absent or null
  // one leaves the output unset and counts as success.
  const auto optional_u64 = [&](std::string_view key, std::optional<std::uint64_t>& out) {
    const json::Value* found = value.find(key);
    if (!found || found->is_null()) return true;
    out = read_u64(*found);
    return out.has_value();
  };
  const auto optional_text = [&](std::string_view key, std::optional<std::string>& out) {
    const json::Value* found = value.find(key);
    if (!found || found->is_null()) return true;
    if (!found->is_string()) return false;
    out = found->as_string();
    return true;
  };
  if (!optional_u64("epoch", pointer.epoch) || !optional_u64("size", pointer.size) ||
      !optional_text("stream_id", pointer.stream_id) ||
      !optional_text("media_type", pointer.media_type)) {
    return std::nullopt;
  }
  if (const json::Value* field = value.find("content_field"); field && !field->is_null()) {
    if (!field->is_string()) return std::nullopt;
    const std::string& word = field->as_string();
    if (word != "body" && word != "attachment" && word != "preview") return std::nullopt;
    // Without the member, the field keeps BlobPointer's own default.
    pointer.content_field = word;
  }
  return pointer;
}

// A BlobPointer can also be filled in by other code, so a tier label that does not parse falls
// back to Plaintext here.
federation::CryptoTier pointer_tier(const BlobPointer& pointer) noexcept {
  return federation::parse_crypto_tier(pointer.tier).value_or(federation::CryptoTier::Plaintext);
}

std::string meaning_error_debug(const MeaningError& error) {
  switch (error.kind) {
    case MeaningError::Kind::Unsigned:
      return "Unsigned";
    case MeaningError::Kind::PossessionIsNotMeaning:
      return "PossessionIsNotMeaning";
    case MeaningError::Kind::DoesNotReference:
      return "DoesNotReference { sha256_hex: \"" + error.text + "\" }";
    case MeaningError::Kind::UnknownScope:
      return "UnknownScope { scope: \"" + error.text + "\" }";
    case MeaningError::Kind::GroupWithoutId:
      return "GroupWithoutId { scope: \"" + error.text + "\" }";
    case MeaningError::Kind::GroupIdAmbiguous:
      break;
  }
  return "GroupIdAmbiguous { detail: \"" + error.text + "\" }";
}

// Recognises rows that only say a node has the bytes. Any one of the three marks is enough, and
// project and blob_refs both disregard such rows.
bool is_possession_row(const records::Attestation& row) {
  return is_holds_bytes_type(row.attestation_type) ||
         member_is(row.attestation_envelope, "kind", "holds_bytes") ||
         member_is(row.attestation_envelope, "dimension", "custody:ack:v1");
}

// Checks in a fixed order, signature fields, possession, reference and then scope, and returns the
// first failure. self_group_id helps only rows of scope self that name no principal themselves.
std::variant<BlobMeaning, MeaningError> BlobMeaning::project(
    const records::Attestation& row, const records::Digest32& blob,
    const std::optional<std::string>& self_group_id) {
  using Kind = MeaningError::Kind;
  // Tests that both fields hold more than white space.
  if (trim(row.scrub_signature_classical).empty() || trim(row.scrub_key_id).empty()) {
    return MeaningError{Kind::Unsigned, {}};
  }
  if (is_possession_row(row)) return MeaningError{Kind::PossessionIsNotMeaning, {}};

  const std::string hex = hex32(blob);
  const json::Value& envelope = row.attestation_envelope;
  std::optional<BlobPointer> pointer;
  bool referenced = false;
  if (envelope.is_object()) {
    for (const auto* member : sorted_members(envelope)) {
      if (!member->second.is_object()) continue;
      std::optional<BlobPointer> read = read_blob_pointer(member->second);
      // The first matching pointer in key order wins. The comparison ignores case because the
      // pointer keeps its digest text as written.
      if (read && equals_ignoring_case(read->content_sha256, hex)) {
        pointer = std::move(read);
        referenced = true;
        break;
      }
    }
    // A bare digest in evidence_refs also counts as a reference, but the meaning then has no
    // pointer and the principal must come from elsewhere.
    if (!referenced) {
      if (const json::Value* refs = envelope.find("evidence_refs"); refs && refs->is_array()) {
        for (const json::Value& entry : refs->as_array()) {
          if (entry.is_string() && equals_ignoring_case(entry.as_string(), hex)) {
            referenced = true;
            break;
          }
        }
      }
    }
  }
  if (!referenced) return MeaningError{Kind::DoesNotReference, hex};

  const std::string& word = row.cohort_scope;
  ChunkScope scope;
  if (word == "federation") {
    // A public scope names no principal, so none is looked for.
    scope.kind = ChunkScope::Kind::Public;
  } else if (word == "self" || word == "family" || word == "community" || word == "affiliations") {
    std::string principal;
    // The principal comes from the first source that is not blank: the pointer's community, the
    // payload's cohort target, then self_group_id. A pointer with a community of spaces therefore
    // falls through to the target.
    if (pointer) principal = std::string(trim(pointer->community_key_id));
    if (principal.empty()) {
      try {
        if (auto target = records::cohort_target_of_payload(envelope)) {
          principal = std::string(trim(*target));
        }
      } catch (const records::CohortTargetError& e) {
        // Can happen only when the pointer gave no principal, since the target is not read
        // otherwise.
        return MeaningError{Kind::GroupIdAmbiguous, e.what()};
      }
    }
    if (principal.empty() && word == "self" && self_group_id) {
      principal = std::string(trim(*self_group_id));
    }
    if (principal.empty()) return MeaningError{Kind::GroupWithoutId, word};
    scope.kind = ChunkScope::Kind::Scoped;
    if (word == "self") {
      scope.scope = records::CohortScope::self_only();
    } else if (word == "family") {
      scope.scope = records::CohortScope::family();
    } else {
      // Covers community and affiliations. It has to run before the move below, which empties
      // principal.
      scope.scope = records::CohortScope::cohort(principal);
    }
    scope.principal = std::move(principal);
  } else {
    return MeaningError{Kind::UnknownScope, word};
  }
  BlobMeaning meaning;
  meaning.attestation_id = row.attestation_id;
  meaning.attesting_key_id = row.attesting_key_id;
  meaning.pointer = std::move(pointer);
  meaning.scope = std::move(scope);
  meaning.blob = blob;
  return meaning;
}

// Lists each blob the row refers to once: pointers in key order, then evidence_refs in list order.
// A possession row or an envelope that is not an object gives an empty list.
std::vector<records::Digest32> blob_refs(const records::Attestation& row) {
  const json::Value& envelope = row.attestation_envelope;
  if (is_possession_row(row) || !envelope.is_object()) return {};
  std::vector<records::Digest32> out;
  // Texts that do not decode as digests are dropped silently. Comparing decoded digests also
  // merges spellings that differ only in case.
  const auto add = [&](std::string_view text) {
    const std::optional<records::Digest32> digest = decode_hex32(text);
    if (digest && std::find(out.begin(), out.end(), *digest) == out.end()) out.push_back(*digest);
  };
  for (const auto* member : sorted_members(envelope)) {
    if (!member->second.is_object()) continue;
    if (const std::optional<BlobPointer> pointer = read_blob_pointer(member->second)) {
      add(pointer->content_sha256);
    }
  }
  if (const json::Value* refs = envelope.find("evidence_refs"); refs && refs->is_array()) {
    for (const json::Value& entry : refs->as_array()) {
      if (entry.is_string()) add(entry.as_string());
    }
  }
  return out;
}

// Returns the superseding rows ahead of the rows that bind the blob directly, so a caller that
// takes the first usable row prefers the later statement. Read failures are thrown again with the
// blob or row they concern.
std::vector<records::Attestation> gather_placing_rows(
    const federation::FederationDirectory& directory, const records::Digest32& blob) {
  const std::string hex = hex32(blob);
  std::vector<records::Attestation> binding;
  try {
    binding = directory.attestations_binding_content(hex);
  } catch (const std::exception& e) {
    throw base::Error("rows binding " + hex + ": " + e.what());
  }
  std::vector<records::Attestation> superseding;
  for (const records::Attestation& row : binding) {
    std::vector<records::Attestation> referencing;
    try {
      referencing = directory.list_attestations_referencing(row.attestation_id);
    } catch (const std::exception& e) {
      throw base::Error("rows referencing " + row.attestation_id + ": " + e.what());
    }
    for (records::Attestation& later : referencing) {
      // Only the original attester can supersede its own row; the same type from another key is
      // passed over.
      if (later.attestation_type != "supersedes" ||
          later.attesting_key_id != row.attesting_key_id) {
        continue;
      }
      // The later row must itself project for this blob. One that moved on to other content gives
      // it no place and is left out.
      if (std::holds_alternative<BlobMeaning>(BlobMeaning::project(later, blob, std::nullopt))) {
        superseding.push_back(std::move(later));
      }
    }
  }
  // The binding rows are moved only here, after the loop that reads their ids has ended.
  superseding.insert(superseding.end(), std::make_move_iterator(binding.begin()),
                     std::make_move_iterator(binding.end()));
  return superseding;
}

std::optional<ChunkScope> project_serve_scope(const federation::FederationDirectory& directory,
                                              const records::Digest32& blob) {
  std::vector<records::Attestation> rows;
  try {
    rows = gather_placing_rows(directory, blob);
  } catch (const std::exception& e) {
    log::warn(kMeaningTarget,
              "serve scope undeterminable — the rows placing this blob could not be read",
              {{"blob", hex32(blob)}, {"error", e.what()}});
    // The caller receives the same nullopt as when no row places the blob; only the log tells the
    // two apart.
    return std::nullopt;
  }
  for (const records::Attestation& row : rows) {
    auto projected = BlobMeaning::project(row, blob, std::nullopt);
    // The first row that projects settles the scope, so the order from gather_placing_rows decides
    // between competing rows.
    if (auto* meaning = std::get_if<BlobMeaning>(&projected)) return meaning->scope;
  }
  return std::nullopt;
}

}  // namespace fenra::edge::blob_swarm
