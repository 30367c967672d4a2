/*
 * Turns refusals, scopes and digests into the words and values used on the wire and in logs, and
 * decides which scope an arriving message belongs to. The helpers keep no state.
 * resolve_scope_destination yields either a binding or a refusal when a discriminator is present;
 * arrival_scope_word then names the binding's scope, and calls an arrival without one
 * "federation".
 */
#include "fenra/edge/content.hpp"

#include <algorithm>

#include "fenra/base/encoding.hpp"
#include "fenra/crypto/hash.hpp"

namespace fenra::edge {

records::MissReason miss_reason_for(BlobChunkRefusal refusal) noexcept {
  switch (refusal) {
    case BlobChunkRefusal::Withdrawn:
      return records::MissReason::Withdrawn;
    case BlobChunkRefusal::Revoked:
      return records::MissReason::Revoked;
    case BlobChunkRefusal::DiskPressure:
      return records::MissReason::DiskPressure;
    case BlobChunkRefusal::PolicyDenied:
    case BlobChunkRefusal::ChunkNotInNamedDag:
      break;
  }
  return records::MissReason::PolicyDenied;
}

std::string_view scope_kind_word(const records::CohortScope& scope) noexcept {
  switch (scope.kind) {
    case records::CohortScope::Kind::Public:
      return "public";
    case records::CohortScope::Kind::SelfOnly:
      return "self";
    case records::CohortScope::Kind::Family:
      return "family";
    case records::CohortScope::Kind::Cohort:
      break;
  }
  return "cohort";
}

std::string_view arrival_scope_word(const std::optional<AddressBinding>& binding) noexcept {
  return binding ? scope_kind_word(binding->scope) : std::string_view("federation");
}

std::string hex32(const records::Digest32& digest) { return base::hex_encode(digest); }

// The length is tested before decoding because the copy into the fixed-size digest has no bound of
// its own: a 32-byte digest needs exactly 64 characters. Bad hex digits and a wrong length give
// the same empty result.
std::optional<records::Digest32> decode_hex32(std::string_view text) noexcept {
  records::Digest32 out{};
  if (text.size() != 2 * out.size()) return std::nullopt;
  try {
    const std::vector<std::uint8_t> bytes = base::hex_decode(text);
    std::copy(bytes.begin(), bytes.end(), out.begin());
  } catch (const base::EncodingError&) {
    return std::nullopt;
  }
  return out;
}

ScopeArrival resolve_scope_destination(
    const ScopeAddressing* addressing, const std::optional<AddressBinding>& reply_path,
    const std::optional<records::ScopeDiscriminator>& discriminator,
    std::string_view local_key_id) {
  using Via = records::ArrivalKind;
  using Refusal = records::ScopeDiscriminatorRefusal;
  // Without a discriminator the reply path decides alone. If that is empty too, the result has
  // neither binding nor refusal.
  if (!discriminator) return {reply_path, Via::DerivedAddress, std::nullopt};
  if (reply_path) {
    return {std::nullopt, Via::DerivedAddress,
            Refusal{Refusal::Kind::DiscriminatorOnDerivedAddress, {}, {}}};
  }
  const Refusal unheld{Refusal::Kind::DiscriminatorUnheld, {}, {}};
  if (!addressing) return {std::nullopt, Via::IdentityLink, unheld};
  std::optional<AddressBinding> found = addressing->lookup_scope_destination(*discriminator);
  // A binding held by another key is answered exactly like a missing one, so the sender cannot
  // tell the two apart.
  if (!found || found->holder_key_id != local_key_id) {
    return {std::nullopt, Via::IdentityLink, unheld};
  }
  return {std::move(found), Via::IdentityLink, std::nullopt};
}

}  // namespace fenra::edge
