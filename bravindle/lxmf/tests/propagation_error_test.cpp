/*
 * Pins what callers can observe of a PropagationError: its kind, message, debug text in compact
 * and pretty form, and whether it counts as a value error. A table with one row per kind drives
 * the first test, and the second covers the multi-line debug form and the stored cost.
 */
#include "bravindle/lxmf/propagation_error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bravindle::lxmf {
namespace {

TEST(PropagationError, EachKindHasItsTextDebugFormAndPythonClass) {
  using Kind = PropagationError::Kind;
  struct Case {
    PropagationError error;
    Kind kind;
    std::string text;
    std::string debug;
    // True for the first four rows, false for the proof-of-work and lock kinds.
    bool value_error;
  };
  // Rows must follow the numeric order of Kind, since the loop compares each kind's value with its
  // row index: Codec is 0, LockPoisoned 5.
  const std::vector<Case> cases = {
      {PropagationError::codec("truncated propagation data"), Kind::Codec,
       "lxmf propagation codec error: truncated propagation data",
       "Codec(\"truncated propagation data\")", true},
      {PropagationError::peer_error(""), Kind::PeerError,
       "propagation node returned peer error: ", "PeerError(\"\")", true},
      {PropagationError::stamp_below_cost(8), Kind::StampBelowCost,
       "propagation stamp below advertised cost 8 \u2014 rejected", "StampBelowCost(8)", true},
      {PropagationError::store_full(), Kind::StoreFull,
       "propagation store full \u2014 submission refused", "StoreFull", true},
      {PropagationError::proof_of_work("worker \"gone\""), Kind::ProofOfWork,
       "proof-of-work engine error: worker \"gone\"", "ProofOfWork(\"worker \\\"gone\\\"\")",
       false},
      {PropagationError::lock_poisoned(), Kind::LockPoisoned, "lxmf propagation lock poisoned",
       "LockPoisoned", false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(static_cast<std::size_t>(c.error.kind()), i);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(std::string(c.error.what()), c.text);
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(c.error.is_value_error(), c.value_error) << c.debug;
  }
  // The em dash is U+2014 with one space on each side.
  EXPECT_NE(std::string(PropagationError::store_full().what()).find(" \xE2\x80\x94 "),
            std::string::npos);
}

TEST(PropagationError, ThePrettyFormPutsThePayloadOnItsOwnLine) {
  // A payload gets a line of its own with four spaces and a trailing comma; StoreFull carries
  // none, so its pretty form equals the compact one.
  EXPECT_EQ(PropagationError::stamp_below_cost(255).debug(true), "StampBelowCost(\n    255,\n)");
  EXPECT_EQ(PropagationError::codec("x").debug(true), "Codec(\n    \"x\",\n)");
  EXPECT_EQ(PropagationError::store_full().debug(true), "StoreFull");
  EXPECT_EQ(PropagationError::stamp_below_cost(0).cost(), 0);
}

}  // namespace
}  // namespace bravindle::lxmf
