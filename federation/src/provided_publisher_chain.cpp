// The interface's own body of `lookup_trusted_publisher_chain`: the content ratings that trusted
// publishers signed about one content hash, keeping only publishers whose "infra:publish_rating"
// duty resolves against this node's own trust root. The conferral is re-derived here for every
// publisher; nothing the rating says about its own authority is believed.
//
// Written once over FederationDirectory and shared by every implementor; reads one at a time in
// a fixed order, no lock, nothing written or remembered. The first records::FederationError of a
// read propagates unchanged; a call that fails part-way answers nothing.

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/base/json/value.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/trust_root/conferral.hpp"
#include "fenra/records/attestation.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/records/row_members.hpp"

namespace fenra::federation {

namespace {

constexpr std::string_view kPublisherIdentityType = "trusted_publisher";
constexpr std::string_view kPublishDuty = "infra:publish_rating";
constexpr std::string_view kRatingPrefix = "content_rating:";

// 64 hexadecimal digits, either letter case.
bool is_content_hash(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    const bool digit = c >= '0' && c <= '9';
    const bool lower = c >= 'a' && c <= 'f';
    const bool upper = c >= 'A' && c <= 'F';
    if (!digit && !lower && !upper) return false;
  }
  return true;
}

// A `scores` row whose dimension is a content-rating leaf and one of whose evidence references
// is, byte for byte, the content hash.
bool rates_content(const records::Attestation& row, std::string_view content_hash) {
  if (row.attestation_type != "scores") return false;
  const base::json::Value& envelope = row.attestation_envelope;
  if (!envelope.is_object()) return false;
  const base::json::Value* dimension = envelope.find("dimension");
  if (dimension == nullptr || !dimension->is_string() ||
      !dimension->as_string().starts_with(kRatingPrefix)) {
    return false;
  }
  const std::vector<std::string> refs = records::evidence_refs_of(envelope);
  return std::find(refs.begin(), refs.end(), content_hash) != refs.end();
}

}  // namespace

std::vector<records::Attestation> FederationDirectory::lookup_trusted_publisher_chain(
    std::string_view content_hash) const {
  if (!is_content_hash(content_hash)) return {};
  std::vector<records::KeyRecord> publishers = list_keys_by_identity_type(kPublisherIdentityType);
  // Asked even with no publisher: without a node identity no answer can be judged.
  const std::string self = trust_root::node_key_for(
      *this, "lookup_trusted_publisher_chain",
      "resolving each publisher's infra:publish_rating conferral against this node's own trust "
      "root");

  std::vector<records::Attestation> ratings;
  for (const records::KeyRecord& publisher : publishers) {
    if (!trust_root::resolve_infra_conferral(*this, self, publisher.key_id, kPublishDuty)) continue;
    for (records::Attestation& row : list_attestations_by(publisher.key_id)) {
      if (rates_content(row, content_hash)) ratings.push_back(std::move(row));
    }
  }
  return ratings;
}

}  // namespace fenra::federation
