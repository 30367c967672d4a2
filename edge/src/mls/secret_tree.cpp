/*
 * Produces the message keys and nonces of one epoch from a binary tree of secrets. Sending and
 * receiving both go through `ratchet`, which on a leaf's first use walks secrets down to it and
 * starts its two chains, and then usually `step`, which advances one chain. A leaf's secret leaves
 * the node map as its chains enter the ratchet map. Restoring an older saved state brings back
 * keys already handed out, so save after use.
 */
#include "secret_tree.hpp"

#include "fenra/crypto/secret.hpp"
#include "tree.hpp"

namespace fenra::edge::mls {
namespace {

const std::uint8_t kLeft[] = {'l', 'e', 'f', 't'};
const std::uint8_t kRight[] = {'r', 'i', 'g', 'h', 't'};

// Overwrites before clearing, since `clear` alone leaves the bytes in the buffer.
void wipe(Bytes& b) {
  crypto::secure_wipe(b.data(), b.size());
  b.clear();
}

}  // namespace

SecretTree::SecretTree(const Suite& s, View encryption_secret, std::uint32_t leaves,
                       std::uint32_t tolerance, std::uint32_t max_forward)
    : s_(&s), leaves_(leaves), tolerance_(tolerance), max_forward_(max_forward) {
  node_secrets_[treemath::root(leaves)] = Bytes(encryption_secret.begin(), encryption_secret.end());
}

SecretTree::Ratchet& SecretTree::ratchet(std::uint32_t leaf, bool handshake) {
  if (leaf >= leaves_) throw MlsError(MlsError::Kind::Invalid, "leaf index outside the secret tree");
  auto found = ratchets_.find(leaf);
  if (found == ratchets_.end()) {
    // Leaves sit at the even node positions, so leaf 1 is node 2.
    const std::uint32_t x = 2 * leaf;
    // The lowest ancestor (or the leaf itself) whose secret is still held.
    std::uint32_t at = x;
    while (!node_secrets_.contains(at)) {
      if (at == treemath::root(leaves_)) {
        throw MlsError(MlsError::Kind::State, "secret tree has no secret for this leaf");
      }
      at = treemath::parent(at);
    }
    // With four leaves and only root 3 held, a request for leaf 1 splits 3 into 1 and 5, then 1
    // into 0 and 2. Nodes 0 and 5 stay for later requests. Both children must be derived in the
    // same pass, because the parent secret is gone afterwards.
    while (at != x) {
      Bytes secret = std::move(node_secrets_.at(at));
      node_secrets_.erase(at);
      node_secrets_[treemath::left(at)] = s_->expand_with_label(secret, "tree", kLeft, s_->nh());
      node_secrets_[treemath::right(at)] = s_->expand_with_label(secret, "tree", kRight, s_->nh());
      wipe(secret);
      at = treemath::is_ancestor(treemath::left(at), x) || treemath::left(at) == x ? treemath::left(at)
                                                                                   : treemath::right(at);
    }
    Bytes leaf_secret = std::move(node_secrets_.at(x));
    node_secrets_.erase(x);
    Ratchet hs, app;
    hs.secret = s_->expand_with_label(leaf_secret, "handshake", {}, s_->nh());
    app.secret = s_->expand_with_label(leaf_secret, "application", {}, s_->nh());
    wipe(leaf_secret);
    found = ratchets_.emplace(leaf, std::make_pair(std::move(hs), std::move(app))).first;
  }
  return handshake ? found->second.first : found->second.second;
}

RatchetKey SecretTree::step(Ratchet& r) const {
  RatchetKey k;
  k.generation = r.generation;
  k.key = s_->derive_tree_secret(r.secret, "key", r.generation, s_->nk());
  k.nonce = s_->derive_tree_secret(r.secret, "nonce", r.generation, s_->nn());
  // The key, nonce and next secret all come from the current secret, so it can be replaced only
  // after the third derivation.
  Bytes next = s_->derive_tree_secret(r.secret, "secret", r.generation, s_->nh());
  wipe(r.secret);
  r.secret = std::move(next);
  ++r.generation;
  return k;
}

// The key is not kept among the skipped ones, so asking `key_for_receiving` for the same
// generation later throws.
RatchetKey SecretTree::next_for_sending(std::uint32_t leaf, bool handshake) {
  return step(ratchet(leaf, handshake));
}

RatchetKey SecretTree::key_for_receiving(std::uint32_t leaf, bool handshake,
                                         std::uint32_t generation) {
  Ratchet& r = ratchet(leaf, handshake);
  if (generation < r.generation) {
    auto it = r.skipped.find(generation);
    if (it == r.skipped.end()) {
      throw MlsError(MlsError::Kind::State, "message generation " + std::to_string(generation) +
                                                " was already used or is too old");
    }
    RatchetKey k{generation, std::move(it->second.first), std::move(it->second.second)};
    r.skipped.erase(it);
    return k;
  }
  // Cannot wrap, as lower generations were handled above. At generation 5 with a limit of 10, 15
  // passes and 16 is refused before the ratchet moves.
  if (generation - r.generation > max_forward_) {
    throw MlsError(MlsError::Kind::State, "message generation " + std::to_string(generation) +
                                              " is too far ahead");
  }
  // Stores the keys passed over for late messages and drops the lowest generations first. From
  // generation 0 with a tolerance of 2, a request for 4 keeps 2 and 3, returns 4 and leaves the
  // ratchet at 5.
  while (r.generation < generation) {
    RatchetKey k = step(r);
    r.skipped[k.generation] = {std::move(k.key), std::move(k.nonce)};
    while (r.skipped.size() > tolerance_) r.skipped.erase(r.skipped.begin());
  }
  return step(r);
}

// The layout has no version or field tags, so any change must be mirrored in `read_state`. The
// output holds live secrets in the clear, and the caller has to protect it.
void SecretTree::write_state(Writer& w) const {
  w.u32(leaves_);
  w.u32(tolerance_);
  w.u32(max_forward_);
  w.u32(static_cast<std::uint32_t>(node_secrets_.size()));
  for (const auto& [node, secret] : node_secrets_) {
    w.u32(node);
    w.opaque(secret);
  }
  w.u32(static_cast<std::uint32_t>(ratchets_.size()));
  for (const auto& [leaf, pair] : ratchets_) {
    w.u32(leaf);
    for (const Ratchet* r : {&pair.first, &pair.second}) {
      w.u32(r->generation);
      w.opaque(r->secret);
      w.u32(static_cast<std::uint32_t>(r->skipped.size()));
      for (const auto& [gen, kn] : r->skipped) {
        w.u32(gen);
        w.opaque(kn.first);
        w.opaque(kn.second);
      }
    }
  }
}

// The suite is not in the encoding: pass the one the state was written with, and keep it alive as
// long as the tree, which stores only a pointer.
SecretTree SecretTree::read_state(const Suite& s, Reader& r) {
  SecretTree t;
  t.s_ = &s;
  t.leaves_ = r.u32();
  t.tolerance_ = r.u32();
  t.max_forward_ = r.u32();
  for (std::uint32_t n = r.u32(); n > 0; --n) {
    const std::uint32_t node = r.u32();
    t.node_secrets_[node] = r.opaque();
  }
  for (std::uint32_t n = r.u32(); n > 0; --n) {
    const std::uint32_t leaf = r.u32();
    std::pair<Ratchet, Ratchet> pair;
    for (Ratchet* rt : {&pair.first, &pair.second}) {
      rt->generation = r.u32();
      rt->secret = r.opaque();
      for (std::uint32_t k = r.u32(); k > 0; --k) {
        const std::uint32_t gen = r.u32();
        Bytes key = r.opaque();
        Bytes nonce = r.opaque();
        rt->skipped[gen] = {std::move(key), std::move(nonce)};
      }
    }
    t.ratchets_[leaf] = std::move(pair);
  }
  return t;
}

}  // namespace fenra::edge::mls
