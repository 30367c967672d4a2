/*
 * Turns a failure in the propagation code into an error object with two renderings. A factory per
 * kind fixes which payload goes with it: a detail text, a cost or neither. The constructor then
 * builds the user-facing message once and hands it to the base class. debug() does not use that
 * message and builds its text from the stored kind, detail and cost.
 */
#include "bravindle/lxmf/propagation_error.hpp"

#include <cstddef>
#include <utility>

#include "bravindle/core/debug_form.hpp"
#include "fenra/base/text.hpp"

namespace bravindle::lxmf {
namespace {

// Indexed by the numeric value of Kind, so the order here must follow the enum; a kind added at
// its end without a name would make debug() read past the array.
constexpr const char* kNames[] = {"Codec",     "PeerError",   "StampBelowCost",
                                  "StoreFull", "ProofOfWork", "LockPoisoned"};

std::string message_of(PropagationError::Kind kind, const std::string& detail, std::uint8_t cost) {
  using Kind = PropagationError::Kind;
  switch (kind) {
    case Kind::Codec:
      return "lxmf propagation codec error: " + detail;
    case Kind::PeerError:
      return "propagation node returned peer error: " + detail;
    case Kind::StampBelowCost:
      return "propagation stamp below advertised cost " + std::to_string(cost) + " \u2014 rejected";
    case Kind::StoreFull:
      return "propagation store full \u2014 submission refused";
    case Kind::ProofOfWork:
      return "proof-of-work engine error: " + detail;
    case Kind::LockPoisoned:
      return "lxmf propagation lock poisoned";
  }
  return detail;
}

}  // namespace

// The base class is initialised before the members, so message_of reads detail while it is still
// intact; the move into detail_ comes after.
PropagationError::PropagationError(Kind kind, std::string detail, std::uint8_t cost)
    : fenra::base::Error(message_of(kind, detail, cost)),
      kind_(kind),
      detail_(std::move(detail)),
      cost_(cost) {}

PropagationError PropagationError::codec(std::string detail) {
  return {Kind::Codec, std::move(detail), 0};
}
PropagationError PropagationError::peer_error(std::string detail) {
  return {Kind::PeerError, std::move(detail), 0};
}
PropagationError PropagationError::stamp_below_cost(std::uint8_t cost) {
  return {Kind::StampBelowCost, {}, cost};
}
PropagationError PropagationError::store_full() { return {Kind::StoreFull, {}, 0}; }
PropagationError PropagationError::proof_of_work(std::string detail) {
  return {Kind::ProofOfWork, std::move(detail), 0};
}
PropagationError PropagationError::lock_poisoned() { return {Kind::LockPoisoned, {}, 0}; }

std::string PropagationError::debug(bool alternate) const {
  const std::string_view name = kNames[static_cast<std::size_t>(kind_)];
  switch (kind_) {
    case Kind::Codec:
    case Kind::PeerError:
    case Kind::ProofOfWork:
      return debug_form(fenra::base::debug_tuple(
                            name, {fenra::base::quoted_debug(
                                      detail_, fenra::base::DebugEscapes::kUnicodeControls)}),
                        alternate);
    case Kind::StampBelowCost:
      return debug_form(fenra::base::debug_tuple(name, {std::to_string(cost_)}), alternate);
    // StoreFull and LockPoisoned carry no payload, so they print as the bare name and alternate
    // changes nothing.
    default:
      return std::string(name);
  }
}

}  // namespace bravindle::lxmf
