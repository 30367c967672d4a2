#include "fenra/federation/rules/consensus_protocol_shape.hpp"

#include "governance/consensus_protocol.hpp"

namespace fenra::federation::rules {

// The shape a stored row must have is exactly the set of forms the evaluator reads, so
// admission and evaluation can never disagree on a protocol text.
bool is_valid_consensus_protocol(std::string_view protocol) {
  return governance::is_canonical_form(protocol);
}

}  // namespace fenra::federation::rules
