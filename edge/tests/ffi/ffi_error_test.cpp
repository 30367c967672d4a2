// The error kinds of the foreign-function surface: numbers, texts, names and the bytes a foreign
// caller receives, and the kind the process's current-edge lookup fails with.

#include "fenra/edge/ffi/ffi_error.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fenra/edge/edge_slot.hpp"

namespace fenra::edge::ffi {
namespace {

using Kind = EdgeFfiError::Kind;

std::vector<std::uint8_t> bytes_of(std::vector<std::uint8_t> head, std::string_view text) {
  head.insert(head.end(), text.begin(), text.end());
  return head;
}

TEST(EdgeFfiError, KindsKeepTheirNumbersTextsAndNames) {
  const struct {
    Kind kind;
    std::int32_t number;
    const char* name;
    const char* text;
  } cases[] = {
      {Kind::NotInitialized, 1, "NotInitialized",
       "edge runtime not initialized (call init_edge_runtime first)"},
      {Kind::NotImplemented, 2, "NotImplemented", "not implemented"},
      {Kind::NotFound, 3, "NotFound", "not found"},
      {Kind::InvalidArgument, 4, "InvalidArgument", "invalid argument"},
      {Kind::Internal, 5, "Internal", "internal error"},
      {Kind::Unsupported, 6, "Unsupported", "unsupported"},
      {Kind::Persist, 7, "Persist", "persist error"},
      {Kind::Transport, 8, "Transport", "transport error"},
      {Kind::CannotRemoveCanonicalPeer, 9, "CannotRemoveCanonicalPeer",
       "cannot hard-remove canonical bootstrap peer"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ffi_error_number(c.kind), c.number) << c.name;
    EXPECT_EQ(ffi_error_debug_name(c.kind), c.name);
    EXPECT_EQ(ffi_error_text(c.kind), c.text);
    const EdgeFfiError error(c.kind);
    EXPECT_EQ(std::string(error.what()), c.text);
    EXPECT_EQ(error.kind(), c.kind);
    const std::vector<std::uint8_t> boundary = ffi_error_boundary_bytes(c.kind);
    const std::string_view text = c.text;
    ASSERT_EQ(boundary.size(), 8 + text.size()) << c.name;
    EXPECT_EQ(boundary[3], c.number);
    EXPECT_EQ(boundary[7], text.size());
  }
}

TEST(EdgeFfiError, TheBoundaryFormIsNumberThenCountedText) {
  EXPECT_EQ(ffi_error_boundary_bytes(Kind::NotInitialized),
            bytes_of({0, 0, 0, 1, 0, 0, 0, 0x3B},
                     "edge runtime not initialized (call init_edge_runtime first)"));
  EXPECT_EQ(ffi_error_boundary_bytes(Kind::CannotRemoveCanonicalPeer),
            bytes_of({0, 0, 0, 9, 0, 0, 0, 43}, "cannot hard-remove canonical bootstrap peer"));
}

// Before any edge is registered, and again once the registered one is released, the lookup fails
// with NotInitialized rather than answering a stale edge.
TEST(EdgeFfiError, NoLiveEdgeIsNotInitialized) {
  const auto lookup_kind = [] {
    try {
      (void)current_edge();
    } catch (const EdgeFfiError& error) {
      return std::string(ffi_error_debug_name(error.kind()));
    }
    return std::string("an edge");
  };
  install_current_edge({});
  EXPECT_EQ(lookup_kind(), "NotInitialized");
  {
    // A stand-in owner: the slot only tests whether the edge is alive and never touches it.
    const auto owner = std::make_shared<int>(0);
    const std::shared_ptr<const Edge> edge(owner, reinterpret_cast<const Edge*>(owner.get()));
    install_current_edge(edge);
    EXPECT_EQ(lookup_kind(), "an edge");
  }
  EXPECT_EQ(lookup_kind(), "NotInitialized");
  install_current_edge({});
}

}  // namespace
}  // namespace fenra::edge::ffi
