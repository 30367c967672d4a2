#pragma once

// The ratchet tree of RFC 9420 in its array form: node 2i is leaf i, parents sit at odd
// indices, and the leaf count is always a power of two. Only public state lives here; the
// private keys of the nodes a member holds are kept by the group.

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "messages.hpp"

namespace fenra::edge::mls {

namespace treemath {
std::uint32_t level(std::uint32_t x);
std::uint32_t node_width(std::uint32_t leaves);
std::uint32_t root(std::uint32_t leaves);
std::uint32_t left(std::uint32_t x);
std::uint32_t right(std::uint32_t x);
std::uint32_t parent(std::uint32_t x);
std::uint32_t sibling(std::uint32_t x);
inline std::uint32_t leaf_node(std::uint32_t leaf) { return 2 * leaf; }
// From the parent of `x` up to the root.
std::vector<std::uint32_t> direct_path(std::uint32_t x, std::uint32_t leaves);
std::vector<std::uint32_t> copath(std::uint32_t x, std::uint32_t leaves);
bool is_ancestor(std::uint32_t ancestor, std::uint32_t descendant);
std::uint32_t common_ancestor(std::uint32_t x, std::uint32_t y);
}  // namespace treemath

struct TreeNode {
  std::optional<LeafNode> leaf;
  std::optional<ParentNode> parent;
  bool blank() const { return !leaf && !parent; }
  const Bytes& encryption_key() const { return leaf ? leaf->encryption_key : parent->encryption_key; }
  bool operator==(const TreeNode&) const = default;
};

class RatchetTree {
 public:
  RatchetTree() = default;
  explicit RatchetTree(LeafNode first) : nodes_(1) { nodes_[0].leaf = std::move(first); }

  std::uint32_t leaf_count() const { return static_cast<std::uint32_t>((nodes_.size() + 1) / 2); }
  std::uint32_t size() const { return static_cast<std::uint32_t>(nodes_.size()); }
  const TreeNode& node(std::uint32_t i) const { return nodes_.at(i); }
  TreeNode& node(std::uint32_t i) { return nodes_.at(i); }
  const LeafNode* leaf(std::uint32_t leaf_index) const;
  std::uint32_t root() const { return treemath::root(leaf_count()); }

  // Places the leaf in the leftmost blank leaf (growing the tree when there is none) and adds it
  // to the unmerged leaves of every non-blank parent above it. Returns its leaf index.
  std::uint32_t add_leaf(LeafNode leaf);
  // Blanks the leaf and its direct path, then halves the tree while its right half is blank.
  void remove_leaf(std::uint32_t leaf_index);
  void blank_direct_path(std::uint32_t leaf_index);
  void truncate();

  std::vector<std::uint32_t> resolution(std::uint32_t x) const;
  // The direct path of a leaf without the nodes whose copath child has an empty resolution.
  std::vector<std::uint32_t> filtered_direct_path(std::uint32_t leaf_index) const;
  std::vector<std::uint32_t> leaves_under(std::uint32_t x) const;

  Bytes tree_hash(const Suite& s) const;
  Bytes tree_hash(const Suite& s, std::uint32_t x) const;
  // ParentHash(P) as seen from P's child on the side opposite `sibling`.
  Bytes parent_hash(const Suite& s, std::uint32_t p, std::uint32_t sibling) const;
  // Sets the parent_hash fields along the leaf's filtered direct path from the root down and
  // returns the value the leaf itself must carry.
  Bytes set_path_parent_hashes(const Suite& s, std::uint32_t leaf_index);
  // Every non-blank parent node chains to a leaf through parent hashes (RFC 9420, 7.9.2).
  bool parent_hashes_valid(const Suite& s) const;

  std::optional<std::uint32_t> find_leaf(const LeafNode& leaf) const;

  // The ratchet_tree extension body: optional<Node> nodes<V>, trailing blanks dropped.
  Bytes encode() const;
  static RatchetTree decode(View body);
  void write_state(Writer& w) const;
  static RatchetTree read_state(Reader& r);

 private:
  Bytes tree_hash_excluding(const Suite& s, std::uint32_t x, const std::set<std::uint32_t>& excluded) const;
  std::vector<TreeNode> nodes_;
};

}  // namespace fenra::edge::mls
