/*
 * Stores a group's public tree as one flat array and derives paths, resolutions, hashes and the
 * wire form from it. The treemath functions find a node's relatives from the bits of its index, so
 * no links are stored, and RatchetTree reaches leaf i at node 2i. Adding and removing leaves edit
 * and resize nodes_, while resolutions and hashes are worked out anew from it on each call.
 * Encoding drops trailing blanks; decoding restores the full width before checking each node.
 */
#include "tree.hpp"

#include <algorithm>

namespace fenra::edge::mls {
namespace treemath {

// Counts trailing one bits, which is the height above the leaves: 4 (binary 100) gives 0, 5 (101)
// gives 1 and 3 (011) gives 2.
std::uint32_t level(std::uint32_t x) {
  std::uint32_t k = 0;
  while (((x >> k) & 1u) == 1u) ++k;
  return k;
}

std::uint32_t node_width(std::uint32_t leaves) { return leaves == 0 ? 0 : 2 * (leaves - 1) + 1; }

// The root is one below the largest power of two within the width: four leaves have width 7, p
// stops at 4 and the root is 3.
std::uint32_t root(std::uint32_t leaves) {
  const std::uint32_t w = node_width(leaves);
  std::uint32_t p = 1;
  while ((p << 1) <= w) p <<= 1;
  return p - 1;
}

std::uint32_t left(std::uint32_t x) {
  const std::uint32_t k = level(x);
  if (k == 0) throw MlsError(MlsError::Kind::Invalid, "leaf has no children");
  return x ^ (1u << (k - 1));
}

std::uint32_t right(std::uint32_t x) {
  const std::uint32_t k = level(x);
  if (k == 0) throw MlsError(MlsError::Kind::Invalid, "leaf has no children");
  // Clears the highest trailing one and sets the zero above it: for 3, at level 2, 3 ^ 6 is 5.
  return x ^ (3u << (k - 1));
}

// Sets the lowest zero bit and clears the bit above it, so 1 and 5 both lead to 3. The tree's size
// is unknown here, so callers must stop at the root themselves.
std::uint32_t parent(std::uint32_t x) {
  const std::uint32_t k = level(x);
  const std::uint32_t b = (x >> (k + 1)) & 1u;
  return (x | (1u << k)) ^ (b << (k + 1));
}

std::uint32_t sibling(std::uint32_t x) {
  const std::uint32_t p = parent(x);
  return x < p ? right(p) : left(p);
}

// The walk ends only on meeting the root, so x must belong to a tree of that many leaves. Node 0
// among four leaves gives 1, 3; the root gives an empty path.
std::vector<std::uint32_t> direct_path(std::uint32_t x, std::uint32_t leaves) {
  const std::uint32_t r = root(leaves);
  std::vector<std::uint32_t> d;
  while (x != r) {
    x = parent(x);
    d.push_back(x);
  }
  return d;
}

std::vector<std::uint32_t> copath(std::uint32_t x, std::uint32_t leaves) {
  const std::uint32_t r = root(leaves);
  std::vector<std::uint32_t> out;
  while (x != r) {
    out.push_back(sibling(x));
    x = parent(x);
  }
  return out;
}

// A subtree is an unbroken run of indices, so a range test is enough: node 5 has span 1 and covers
// 4 to 6. A node is not its own ancestor.
bool is_ancestor(std::uint32_t a, std::uint32_t d) {
  const std::uint32_t span = (1u << level(a)) - 1;
  return a != d && d + span >= a && d <= a + span;
}

std::uint32_t common_ancestor(std::uint32_t x, std::uint32_t y) {
  while (x != y && !is_ancestor(x, y)) x = parent(x);
  return x;
}

}  // namespace treemath

using namespace treemath;

const LeafNode* RatchetTree::leaf(std::uint32_t leaf_index) const {
  if (2 * leaf_index >= nodes_.size()) return nullptr;
  const auto& n = nodes_[2 * leaf_index];
  return n.leaf ? &*n.leaf : nullptr;
}

std::uint32_t RatchetTree::add_leaf(LeafNode leaf) {
  std::uint32_t index = 0;
  while (index < leaf_count() && !nodes_[2 * index].blank()) ++index;
  // With no blank leaf the count doubles, or becomes 1 in an empty tree. Existing nodes keep their
  // indices: four full leaves grow from 7 to 15 nodes, and new leaf 4 lands at node 8.
  if (index == leaf_count()) {
    const std::uint32_t old = leaf_count();
    nodes_.resize(node_width(old == 0 ? 1 : old * 2));
  }
  nodes_[2 * index].leaf = std::move(leaf);
  // Taken after the resize so that the path reaches the new root.
  for (std::uint32_t p : direct_path(2 * index, leaf_count())) {
    if (nodes_[p].parent) nodes_[p].parent->unmerged_leaves.push_back(index);
  }
  return index;
}

void RatchetTree::blank_direct_path(std::uint32_t leaf_index) {
  for (std::uint32_t p : direct_path(2 * leaf_index, leaf_count())) nodes_[p] = TreeNode{};
}

void RatchetTree::remove_leaf(std::uint32_t leaf_index) {
  if (leaf(leaf_index) == nullptr) throw MlsError(MlsError::Kind::Invalid, "removed leaf is blank");
  nodes_[2 * leaf_index] = TreeNode{};
  blank_direct_path(leaf_index);
  truncate();
}

// Loops because several halvings may be due: with only node 0 filled among eight leaves, the count
// goes 8, 4, 2, 1. One leaf always remains, even if blank.
void RatchetTree::truncate() {
  while (leaf_count() > 1) {
    const std::uint32_t half = leaf_count() / 2;
    bool right_blank = true;
    for (std::uint32_t i = 2 * half; i < nodes_.size() && right_blank; ++i) {
      right_blank = nodes_[i].blank();
    }
    if (!right_blank) break;
    nodes_.resize(node_width(half));
  }
}

// Lists the non-blank nodes that stand for the occupied leaves under x. A filled parent stands for
// its subtree apart from its unmerged leaves, which are added as node indices; a blank parent is
// replaced by its children's resolutions, left first.
std::vector<std::uint32_t> RatchetTree::resolution(std::uint32_t x) const {
  const TreeNode& n = nodes_.at(x);
  if (n.leaf) return {x};
  if (n.parent) {
    std::vector<std::uint32_t> out{x};
    for (std::uint32_t l : n.parent->unmerged_leaves) out.push_back(2 * l);
    return out;
  }
  if (level(x) == 0) return {};
  auto l = resolution(left(x));
  auto r = resolution(right(x));
  l.insert(l.end(), r.begin(), r.end());
  return l;
}

std::vector<std::uint32_t> RatchetTree::filtered_direct_path(std::uint32_t leaf_index) const {
  std::vector<std::uint32_t> out;
  const auto dp = direct_path(2 * leaf_index, leaf_count());
  const auto cp = copath(2 * leaf_index, leaf_count());
  for (std::size_t i = 0; i < dp.size(); ++i) {
    if (!resolution(cp[i]).empty()) out.push_back(dp[i]);
  }
  return out;
}

std::vector<std::uint32_t> RatchetTree::leaves_under(std::uint32_t x) const {
  const std::uint32_t span = (1u << level(x)) - 1;
  std::vector<std::uint32_t> out;
  for (std::uint32_t n = x - span; n <= x + span; n += 2) out.push_back(n / 2);
  return out;
}

Bytes RatchetTree::tree_hash(const Suite& s) const { return tree_hash(s, root()); }

Bytes RatchetTree::tree_hash(const Suite& s, std::uint32_t x) const {
  return tree_hash_excluding(s, x, {});
}

// Hashes the subtree as if the excluded leaves had never been added: they are written as blank and
// erased from the unmerged lists, in a copy so the tree itself is unchanged.
Bytes RatchetTree::tree_hash_excluding(const Suite& s, std::uint32_t x,
                                       const std::set<std::uint32_t>& excluded) const {
  Writer w;
  if (level(x) == 0) {
    w.u8(1);
    w.u32(x / 2);
    const TreeNode& n = nodes_.at(x);
    if (n.leaf && !excluded.contains(x / 2)) {
      w.u8(1);
      write(w, *n.leaf);
    } else {
      w.u8(0);
    }
  } else {
    w.u8(2);
    const TreeNode& n = nodes_.at(x);
    if (n.parent) {
      w.u8(1);
      ParentNode p = *n.parent;
      std::erase_if(p.unmerged_leaves, [&](std::uint32_t l) { return excluded.contains(l); });
      write(w, p);
    } else {
      w.u8(0);
    }
    w.opaque(tree_hash_excluding(s, left(x), excluded));
    w.opaque(tree_hash_excluding(s, right(x), excluded));
  }
  return s.hash(w.bytes());
}

// Node p must hold a parent. Leaving its unmerged leaves out of the sibling's hash keeps the
// result the same when more leaves are added below p later.
Bytes RatchetTree::parent_hash(const Suite& s, std::uint32_t p, std::uint32_t sib) const {
  const ParentNode& node = *nodes_.at(p).parent;
  const std::set<std::uint32_t> excluded(node.unmerged_leaves.begin(), node.unmerged_leaves.end());
  Writer w;
  w.opaque(node.encryption_key);
  w.opaque(node.parent_hash);
  w.opaque(tree_hash_excluding(s, sib, excluded));
  return s.hash(w.bytes());
}

// Runs from the root down because a node's own parent_hash feeds the hash handed to the node
// below. Each node on the filtered path must already hold its final encryption key, which is
// hashed too. The topmost node gets an empty value.
Bytes RatchetTree::set_path_parent_hashes(const Suite& s, std::uint32_t leaf_index) {
  const std::uint32_t x = 2 * leaf_index;
  const auto fdp = filtered_direct_path(leaf_index);
  Bytes above;  // the parent hash the next node down must carry
  for (std::size_t i = fdp.size(); i-- > 0;) {
    const std::uint32_t p = fdp[i];
    nodes_[p].parent->parent_hash = above;
    // The sibling is P's child on the side away from the leaf.
    const std::uint32_t toward = is_ancestor(left(p), x) || left(p) == x ? left(p) : right(p);
    const std::uint32_t sib = toward == left(p) ? right(p) : left(p);
    above = parent_hash(s, p, sib);
  }
  return above;
}

bool RatchetTree::parent_hashes_valid(const Suite& s) const {
  for (std::uint32_t p = 1; p < nodes_.size(); p += 2) {
    if (!nodes_[p].parent) continue;
    const ParentNode& pn = *nodes_[p].parent;
    bool valid = false;
    for (int side = 0; side < 2 && !valid; ++side) {
      const std::uint32_t c = side == 0 ? left(p) : right(p);
      const std::uint32_t sib = side == 0 ? right(p) : left(p);
      const Bytes want = parent_hash(s, p, sib);
      const auto res = resolution(c);
      std::set<std::uint32_t> unmerged_here;
      const auto under = leaves_under(c);
      for (std::uint32_t l : pn.unmerged_leaves) {
        // Unmerged leaves are leaf numbers, while resolutions hold node indices, hence the
        // doubling.
        if (std::find(under.begin(), under.end(), l) != under.end()) unmerged_here.insert(2 * l);
      }
      for (std::uint32_t d : res) {
        const TreeNode& dn = nodes_[d];
        const Bytes* ph = nullptr;
        if (dn.parent) ph = &dn.parent->parent_hash;
        if (dn.leaf && dn.leaf->source == LeafNodeSource::Commit) ph = &dn.leaf->parent_hash;
        if (ph == nullptr || *ph != want) continue;
        std::set<std::uint32_t> rest(res.begin(), res.end());
        rest.erase(d);
        // Beside the matching node, the resolution may hold only p's own unmerged leaves. For p 3
        // and child 1, both with leaf 1 unmerged, the resolution is 1, 2; without node 1 it leaves
        // 2, which matches.
        if (rest == unmerged_here) {
          valid = true;
          break;
        }
      }
    }
    if (!valid) return false;
  }
  return true;
}

std::optional<std::uint32_t> RatchetTree::find_leaf(const LeafNode& leaf) const {
  for (std::uint32_t i = 0; i < leaf_count(); ++i) {
    if (nodes_[2 * i].leaf && *nodes_[2 * i].leaf == leaf) return i;
  }
  return std::nullopt;
}

namespace {

void write_node(Writer& w, const TreeNode& n) {
  if (n.blank()) {
    w.u8(0);
    return;
  }
  w.u8(1);
  if (n.leaf) {
    w.u8(1);
    write(w, *n.leaf);
  } else {
    w.u8(2);
    write(w, *n.parent);
  }
}

TreeNode read_node(Reader& r) {
  TreeNode n;
  if (!read_presence(r)) return n;
  const std::uint8_t type = r.u8();
  if (type == 1) {
    n.leaf = read_leaf_node(r);
  } else if (type == 2) {
    n.parent = read_parent_node(r);
  } else {
    throw MlsError(MlsError::Kind::Decode, "unknown node type");
  }
  return n;
}

}  // namespace

Bytes RatchetTree::encode() const {
  std::size_t last = nodes_.size();
  while (last > 0 && nodes_[last - 1].blank()) --last;
  Writer w;
  w.vec([&](Writer& in) {
    for (std::size_t i = 0; i < last; ++i) write_node(in, nodes_[i]);
  });
  return w.take();
}

RatchetTree RatchetTree::decode(View body) {
  Reader outer(body);
  Reader r = outer.vec();
  outer.expect_end();
  RatchetTree t;
  while (!r.empty()) t.nodes_.push_back(read_node(r));
  if (t.nodes_.empty() || t.nodes_.back().blank()) {
    throw MlsError(MlsError::Kind::Invalid, "ratchet tree must end in a non-blank node");
  }
  if (t.nodes_.size() % 2 == 0) throw MlsError(MlsError::Kind::Invalid, "ratchet tree ends in a parent node");
  // Puts back the blanks that encode dropped: 5 received nodes need four leaves, so the array
  // widens to 7.
  std::uint32_t leaves = 1;
  while (node_width(leaves) < t.nodes_.size()) leaves *= 2;
  t.nodes_.resize(node_width(leaves));
  for (std::uint32_t i = 0; i < t.nodes_.size(); ++i) {
    const TreeNode& n = t.nodes_[i];
    // tree_hash_excluding picks leaf or parent by level alone, so a node of the other type would
    // go unnoticed there.
    if ((i % 2 == 0 && n.parent) || (i % 2 == 1 && n.leaf)) {
      throw MlsError(MlsError::Kind::Invalid, "ratchet tree node of the wrong type for its place");
    }
    if (n.parent) {
      // Unmerged leaves must lie under the node and each under every non-blank parent between.
      const auto under = t.leaves_under(i);
      for (std::uint32_t l : n.parent->unmerged_leaves) {
        if (std::find(under.begin(), under.end(), l) == under.end() || t.leaf(l) == nullptr) {
          throw MlsError(MlsError::Kind::Invalid, "unmerged leaf outside its parent's subtree");
        }
      }
    }
  }
  return t;
}

// The outer length prefix lets read_state cut out just the tree's bytes, since decode insists that
// its input ends with the list.
void RatchetTree::write_state(Writer& w) const { w.opaque(encode()); }

RatchetTree RatchetTree::read_state(Reader& r) { return decode(r.opaque()); }

}  // namespace fenra::edge::mls
