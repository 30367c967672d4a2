/*
 * Walks a table of group store errors and checks that each becomes an unreadable-content record
 * whose display text is a code word, a colon and the error's own text, with that text kept alone
 * as the detail. The drive's state word for the same error has to equal that code word.
 */
#include "drive/readability.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fenra/edge/files/content_store.hpp"

namespace fenra::server::drive {
namespace {

using Kind = edge::files::GroupContentError::Kind;

TEST(RoomContentUnreadable, TheGroupStoresFailuresMapToTheirCodeWithTheErrorAsDetail) {
  struct Case {
    Kind kind;
    std::string text;
    std::string shown;
  };
  // The mapping is not one to one: the last three kinds share the code word substrate. An empty
  // text keeps the separator, giving "evicted: ".
  const std::vector<Case> cases = {
      {Kind::NotGranted, "no grant", "not_granted: no grant"},
      {Kind::AwaitingKey, "epoch 4", "awaiting_key: epoch 4"},
      {Kind::NotHeld, "chunk 0", "not_fetched: chunk 0"},
      {Kind::Withdrawn, "by owner", "withdrawn: by owner"},
      {Kind::Evicted, "", "evicted: "},
      {Kind::SealDidNotOpen, "tag", "seal_mismatch: tag"},
      {Kind::RangeNotSatisfiable, "range", "substrate: range"},
      {Kind::ReadFailed, "io", "substrate: io"},
      {Kind::Substrate, "db down", "substrate: db down"},
  };
  for (const Case& c : cases) {
    const edge::files::GroupContentError error(c.kind, c.text);
    const records::RoomContentUnreadable unreadable = room_content_unreadable(error);
    EXPECT_EQ(unreadable.display(), c.shown);
    EXPECT_EQ(unreadable.detail, c.text);
    // The drive's state word is the same code word.
    EXPECT_EQ(c.shown.rfind(std::string(open_failure_state(error)) + ": ", 0), 0u) << c.shown;
  }
}

}  // namespace
}  // namespace fenra::server::drive
