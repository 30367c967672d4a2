#include "fenra/codecs/peer_quota_observation.hpp"

#include "fenra/codecs/detail/walk.hpp"

namespace fenra::codecs {

using records::PeerQuotaObservation;

PeerQuotaObservation read_peer_quota_observation_text(std::string_view text) {
  return detail::read_document(text, fields<PeerQuotaObservation>, false);
}

void write_peer_quota_observation(const PeerQuotaObservation& observation, std::string& out) {
  detail::write_record(fields<PeerQuotaObservation>, observation, out);
}

}  // namespace fenra::codecs
