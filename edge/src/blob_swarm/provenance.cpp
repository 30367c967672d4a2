#include "fenra/edge/blob_swarm/provenance.hpp"

#include <charconv>

#include "fenra/base/json/value.hpp"
#include "fenra/edge/content.hpp"
#include "fenra/federation/blob/floor.hpp"
#include "fenra/records/cohort_target.hpp"

namespace fenra::edge::blob_swarm {

namespace json = base::json;
using federation::CryptoTier;
using federation::blob::AdoptProvenance;

namespace {

struct Pointer {
  CryptoTier tier = CryptoTier::Plaintext;
  std::string community;
  std::optional<std::uint64_t> epoch;
  bool operator==(const Pointer&) const = default;
};

std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool is_hex64(const std::string& text) { return decode_hex32(text).has_value(); }

bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

std::string epoch_text(const std::optional<std::uint64_t>& epoch) {
  return epoch ? "Some(" + std::to_string(*epoch) + ")" : std::string("None");
}

// A value that is a typed pointer, read in full; none for a value that is not one. Throws the
// member's error as "member: message".
std::optional<std::pair<std::string, Pointer>> read_pointer(const json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  const json::Value* sha = value.find("content_sha256");
  if (!sha || !sha->is_string() || !is_hex64(sha->as_string()) || !value.find("community_key_id")) {
    return std::nullopt;
  }
  Pointer pointer;
  const json::Value& community = *value.find("community_key_id");
  if (!community.is_string())
    throw base::Error("community_key_id: a pointer's community is a string");
  pointer.community = community.as_string();
  if (const json::Value* tier = value.find("tier"); tier && !tier->is_null()) {
    if (!tier->is_string()) throw base::Error("tier: a pointer's tier is a string");
    const auto parsed = federation::parse_crypto_tier(tier->as_string());
    if (!parsed) {
      throw base::Error("tier: \"" + tier->as_string() +
                        "\" is not a tier persist knows (plaintext | invisible_encrypted | "
                        "community_dek)");
    }
    pointer.tier = *parsed;
  }
  if (const json::Value* epoch = value.find("epoch"); epoch && !epoch->is_null()) {
    std::uint64_t number = 0;
    bool ok = epoch->is_number();
    if (ok) {
      const std::string& text = epoch->as_number().text;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
      ok = error == std::errc() && end == text.data() + text.size();
    }
    if (!ok) throw base::Error("epoch: a pointer's epoch is a non-negative integer");
    pointer.epoch = number;
  }
  return std::make_pair(lower(sha->as_string()), pointer);
}

// The envelope's one key plane for `hex`, none when no pointer names it. Throws the scan's error.
std::optional<Pointer> pointer_for(const json::Value& envelope, const std::string& hex) {
  if (!envelope.is_object()) return std::nullopt;
  std::optional<Pointer> found;
  const auto consider = [&](const json::Value& value) {
    auto read = read_pointer(value);
    if (!read || read->first != hex) return;
    if (!found) {
      found = read->second;
    } else if (!(*found == read->second)) {
      const auto plane = [](const Pointer& p) {
        return std::string(federation::crypto_tier_name(p.tier)) + "/\"" + p.community + "\"/" +
               epoch_text(p.epoch);
      };
      throw base::Error("content_sha256: two pointers at " + hex + " disagree on the key plane (" +
                        plane(*found) + " vs " + plane(read->second) +
                        "); a blob is under one key");
    }
  };
  for (const auto& [key, value] : envelope.as_object().members()) {
    consider(value);
    if (value.is_array()) {
      for (const json::Value& element : value.as_array()) consider(element);
    }
  }
  return found;
}

bool names_cohort(const std::string& scope) {
  return scope == "community" || scope == "affiliations";
}

}  // namespace

std::variant<AdoptProvenance, std::string> provenance_from_row(
    const records::Attestation& row, const records::Digest32& blob,
    std::optional<std::uint64_t> epoch, std::optional<std::string> minter_key_id) {
  const std::string hex = hex32(blob);
  const json::Value& envelope = row.attestation_envelope;
  std::optional<Pointer> pointer;
  try {
    pointer = pointer_for(envelope, hex);
  } catch (const std::exception& e) {
    return "pointer at " + hex + ": " + e.what();
  }
  AdoptProvenance out;
  out.author_key_id = row.attesting_key_id;
  out.cohort_scope = row.cohort_scope;
  out.minter_key_id = std::move(minter_key_id);
  const std::string& scope = row.cohort_scope;
  if (pointer) {
    std::optional<std::string> community;
    if (!blank(pointer->community)) community = pointer->community;
    if (pointer->tier == CryptoTier::CommunityDek && !community) {
      return "community_key_id: the pointer at " + hex +
             " is `community_dek` and names no community — an epoch belongs to a community's "
             "key plane (RUZ/EPOCH_MINTER.md)";
    }
    if (names_cohort(scope)) {
      std::optional<std::string> target;
      try {
        target = records::cohort_target_of_payload(envelope);
      } catch (const std::exception& e) {
        return std::string("community_key_id: ") + e.what();
      }
      if (!target) {
        return "community_key_id: a \"" + scope +
               "\" row must NAME its cohort in the signed envelope; attestation " +
               row.attestation_id + " names none";
      }
      if (!community || *community != *target) {
        return "community_key_id: the row is signed for cohort \"" + *target +
               "\" but its pointer at " + hex + " names " +
               (community ? "Some(\"" + *community + "\")" : std::string("None")) +
               " — the pointer does not choose the audience (RUZ/EPOCH_MINTER.md)";
      }
    }
    try {
      federation::blob::check_storage_floor(scope, pointer->tier);
    } catch (const federation::BlobError& e) {
      return e.detail();
    }
    out.tier = pointer->tier;
    out.community_key_id = std::move(community);
    out.epoch = epoch ? epoch : pointer->epoch;
    return out;
  }
  // No pointer: the row must cite the blob in its evidence.
  bool cites = false;
  if (envelope.is_object()) {
    const json::Value* dimension = envelope.find("dimension");
    const bool custody =
        dimension && dimension->is_string() && dimension->as_string().starts_with("custody:");
    const json::Value* refs = envelope.find("evidence_refs");
    if (!custody && refs && refs->is_array()) {
      for (const json::Value& entry : refs->as_array()) {
        cites = cites || (entry.is_string() && entry.as_string() == hex);
      }
    }
  }
  if (!cites) {
    return "evidence_refs / content_sha256: attestation " + row.attestation_id +
           " does not reference " + hex +
           " — provenance comes from the row the bytes flowed from (BLOB_REPLICATION.md §5), and "
           "this row is not it";
  }
  if (scope == "self" || scope == "family") {
    out.tier = CryptoTier::InvisibleEncrypted;
  } else if (names_cohort(scope)) {
    std::optional<std::string> target;
    try {
      target = records::cohort_target_of_payload(envelope);
    } catch (const std::exception& e) {
      return std::string("community_key_id: ") + e.what();
    }
    if (!target) {
      return "community_key_id: a \"" + scope +
             "\" row must NAME its cohort in the signed envelope (community_key_id / "
             "community_id / cohort_key_id); attestation " +
             row.attestation_id + " names none";
    }
    out.tier = CryptoTier::CommunityDek;
    out.community_key_id = *target;
  } else {
    out.tier = CryptoTier::Plaintext;
  }
  out.epoch = epoch;
  return out;
}

std::variant<AdoptProvenance, std::string> pulled_provenance(
    const records::Attestation& row, const records::Digest32& blob,
    const std::optional<std::uint64_t>& epoch, CryptoTier tier,
    const std::string& community_key_id) {
  auto provenance = provenance_from_row(row, blob, epoch, std::nullopt);
  if (auto* refusal = std::get_if<std::string>(&provenance)) {
    return "provenance from the referencing row " + row.attestation_id + ": " + *refusal;
  }
  auto adopt = std::get<AdoptProvenance>(std::move(provenance));
  if ((adopt.cohort_scope == "self" || adopt.cohort_scope == "family") &&
      tier == CryptoTier::CommunityDek && !community_key_id.empty()) {
    adopt.cohort_scope = "community";
    adopt.community_key_id = community_key_id;
  }
  return adopt;
}

bool adopt_local_only(const AdoptProvenance& provenance, bool gate_local_only) {
  return gate_local_only || provenance.cohort_scope == "self" ||
         provenance.cohort_scope == "family";
}

}  // namespace fenra::edge::blob_swarm
