// in_self_collective and would_hold (see holding.hpp).

#include "fenra/federation/audience/holding.hpp"

#include <algorithm>

#include "fenra/federation/blob_storage.hpp"
#include "fenra/records/federation_error.hpp"

namespace fenra::federation::audience {

bool in_self_collective(const AudienceResolver& resolver, std::string_view first,
                        std::string_view other) {
  if (first == other) return true;
  const std::vector<std::string> others = resolver.resolve_self_collective(other);
  if (others.empty()) return false;
  const std::vector<std::string> firsts = resolver.resolve_self_collective(first);
  return std::any_of(firsts.begin(), firsts.end(), [&others](const std::string& key) {
    return std::find(others.begin(), others.end(), key) != others.end();
  });
}

void would_hold(const AudienceResolver& resolver, const HoldContext& context,
                const HoldProvenance& provenance) {
  if (provenance.author_key_id == context.self_key_id ||
      (context.own_key_test && context.own_key_test(provenance.author_key_id))) {
    return;
  }
  bool party = false;
  try {
    party = resolver.audience_walk(provenance.author_key_id, provenance.cohort_scope,
                                   provenance.community_key_id, context.node_key_id, false);
  } catch (const records::FederationError& failure) {
    throw BlobError::backend("would_hold: audience walk: " + std::string(failure.what()) + " (" +
                             std::string(failure.kind_token()) + ")");
  }
  if (!party) {
    throw BlobError::not_party_to(provenance.cohort_scope, provenance.community_key_id);
  }
  const std::string& scope = provenance.cohort_scope;
  const bool proxied = scope == "community" || scope == "affiliations" || scope == "species" ||
                       scope == "biosphere" || scope == "federation";
  if (proxied && context.disk_pressure.refuses_proxy_writes) {
    throw BlobError::disk_pressure_proxy_refused(context.disk_pressure.tier, "accept");
  }
}

}  // namespace fenra::federation::audience
