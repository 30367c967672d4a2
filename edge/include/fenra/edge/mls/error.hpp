#pragma once

#include <cstdint>
#include <string>

#include "fenra/base/error.hpp"

namespace fenra::edge::mls {

// Every failure of the MLS layer: a malformed message, a check that a message or tree fails,
// a group used in a state that does not allow the call, or a primitive that refused its input.
class MlsError : public base::Error {
 public:
  enum class Kind : std::uint8_t {
    Decode,          // bytes that are not a well-formed structure
    Invalid,         // a well-formed value that fails a protocol check
    Crypto,          // a signature, MAC, AEAD tag or KEM step that does not verify
    UnsupportedSuite,
    State,           // the group cannot do this now (inactive, wrong epoch, unknown sender)
    Storage,         // a stored group state that does not load
  };
  MlsError(Kind kind, std::string message) : base::Error(std::move(message)), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

}  // namespace fenra::edge::mls
