#pragma once

// The failure of the LXMF propagation store and of its client. what() is the text that
// reaches callers (the Python surface raises it as the message); debug() the variant form
// that logs show. The first four kinds are refusals of what the caller handed in or got back
// (ValueError to Python); the last two are failures of this process (RuntimeError).

#include <cstdint>
#include <string>

#include "fenra/base/error.hpp"

namespace bravindle::lxmf {

class PropagationError : public fenra::base::Error {
 public:
  enum class Kind : std::uint8_t {
    Codec,           // a record did not encode or decode; `detail` says why
    PeerError,       // the propagation node answered with an error; `detail` is its text
    StampBelowCost,  // the stamp has fewer leading zero bits than `cost`
    StoreFull,       // no room for another submission
    ProofOfWork,     // the stamp engine failed; `detail` is its text
    LockPoisoned,    // a holder of the store's lock failed while holding it
  };

  static PropagationError codec(std::string detail);
  static PropagationError peer_error(std::string detail);
  static PropagationError stamp_below_cost(std::uint8_t cost);
  static PropagationError store_full();
  static PropagationError proof_of_work(std::string detail);
  static PropagationError lock_poisoned();

  Kind kind() const noexcept { return kind_; }
  // The text payload of Codec, PeerError and ProofOfWork; empty for the others.
  const std::string& detail() const noexcept { return detail_; }
  // The advertised cost in leading zero bits (StampBelowCost only).
  std::uint8_t cost() const noexcept { return cost_; }

  // Whether the Python surface raises this as ValueError (the caller's input or the peer's
  // answer was refused) rather than RuntimeError (this process failed).
  bool is_value_error() const noexcept { return kind_ <= Kind::StoreFull; }

  // `StoreFull`, `StampBelowCost(8)`, `Codec("truncated")`; `alternate` spreads the payload
  // over its own line.
  std::string debug(bool alternate = false) const;

 private:
  PropagationError(Kind kind, std::string detail, std::uint8_t cost);

  Kind kind_;
  std::string detail_;
  std::uint8_t cost_ = 0;
};

}  // namespace bravindle::lxmf
