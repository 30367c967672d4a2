// Every test of this binary starts with no identity pin. A boot pins the node signer, the wire
// identity and the actor identity once for its process; this binary runs many boots one after
// another, and a pin left by one would make the next node answer for the earlier node's key.

#include <gtest/gtest.h>

#include "node/identity_pins.hpp"

namespace fenra::server::routes::auth {
namespace {

class ClearIdentityPins final : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override { node::clear_identity_pins(); }
};

[[maybe_unused]] const bool kRegistered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new ClearIdentityPins);
  return true;
}();

}  // namespace
}  // namespace fenra::server::routes::auth
