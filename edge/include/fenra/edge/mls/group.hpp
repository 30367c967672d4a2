#pragma once

// An MLS group (RFC 9420) as one member sees it. The cipher suite is a parameter; the cohort
// groups run on 0x004D (X-Wing, ChaCha20-Poly1305, SHA-256, Ed25519) and 0x0003 is kept for
// interoperability checks. Every message in and out is the TLS encoding of an MLSMessage.
//
// A Group is a value owned by one caller at a time; it does no locking of its own. Its random
// draws go through the RandomFill it was given, the system generator unless a test replays a
// transcript with fixed randomness.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fenra/edge/mls/error.hpp"

namespace fenra::edge::mls {

using RandomFill = std::function<void(std::span<std::uint8_t>)>;

struct LeafCapabilities {
  std::vector<std::uint16_t> versions{1};
  std::vector<std::uint16_t> cipher_suites;  // empty: the group's own suite only
  std::vector<std::uint16_t> extensions;
  std::vector<std::uint16_t> proposals;
  std::vector<std::uint16_t> credentials{1};
};

struct MemberIdentity {
  std::vector<std::uint8_t> identity;       // basic credential identity
  std::vector<std::uint8_t> signature_private_key;  // Ed25519 seed, 32 bytes
  std::uint64_t not_before = 0;              // leaf lifetime, seconds since the Unix epoch
  std::uint64_t not_after = ~std::uint64_t{0};
  LeafCapabilities capabilities;
};

// A KeyPackage as an MLSMessage, with the private keys its owner needs to join from a Welcome.
struct KeyPackageBundle {
  std::vector<std::uint8_t> message;
  std::vector<std::uint8_t> init_private_key;
  std::vector<std::uint8_t> encryption_private_key;
  std::vector<std::uint8_t> signature_private_key;
};

KeyPackageBundle make_key_package(std::uint16_t cipher_suite, const MemberIdentity& who,
                                  const RandomFill& random = {});

// Checks a KeyPackage MLSMessage (signatures, suite, version, keys, lifetime at `now_seconds`)
// and returns its cipher suite; throws MlsError on any failure.
std::uint16_t validate_key_package(std::span<const std::uint8_t> message,
                                   std::uint64_t now_seconds);
std::vector<std::uint8_t> key_package_ref(std::span<const std::uint8_t> message);

struct GroupConfig {
  bool encrypt_handshake = true;           // handshake messages as PrivateMessage
  std::uint32_t padding = 0;
  std::uint32_t out_of_order_tolerance = 5;
  std::uint32_t maximum_forward_distance = 1000;
};

// One occupied leaf of the group's tree, copied from its leaf node.
struct Member {
  std::uint32_t leaf_index = 0;
  std::uint16_t credential_type = 0;
  std::vector<std::uint8_t> identity;  // the credential's content
  std::vector<std::uint8_t> encryption_key;
  std::vector<std::uint8_t> signature_key;
};

struct CommitOutput {
  std::vector<std::uint8_t> commit;                  // MLSMessage
  std::optional<std::vector<std::uint8_t>> welcome;  // MLSMessage, when members were added
};

enum class ReceivedKind : std::uint8_t { Application, Proposal, Commit };

struct Received {
  ReceivedKind kind = ReceivedKind::Application;
  std::uint32_t sender = 0;
  std::vector<std::uint8_t> application_data;
  std::vector<std::uint8_t> authenticated_data;
  // Commit: the epoch the staged commit leads to, and whether it removes this member.
  std::uint64_t new_epoch = 0;
  bool removes_self = false;
};

class Group {
 public:
  ~Group();
  Group(Group&&) noexcept;
  Group& operator=(Group&&) noexcept;
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  static Group create(std::uint16_t cipher_suite, std::span<const std::uint8_t> group_id,
                      const MemberIdentity& who, const GroupConfig& config = {},
                      const RandomFill& random = {});
  // Joins from a Welcome MLSMessage that carries the ratchet tree in its GroupInfo.
  static Group join(std::span<const std::uint8_t> welcome, const KeyPackageBundle& own,
                    const GroupConfig& config = {}, const RandomFill& random = {});
  // Restores a group written by save().
  static Group load(std::span<const std::uint8_t> state, const RandomFill& random = {});
  std::vector<std::uint8_t> save() const;

  // Builds a Commit of the given Adds (KeyPackage MLSMessages) and Removes (leaf indices),
  // always with an update path; no proposals at all is a self-update. The commit is staged as
  // pending: the group stays in its epoch until merge_pending_commit().
  CommitOutput commit(const std::vector<std::vector<std::uint8_t>>& adds,
                      const std::vector<std::uint32_t>& removes,
                      std::span<const std::uint8_t> authenticated_data = {});
  bool has_pending_commit() const;
  void merge_pending_commit();
  void clear_pending_commit();

  // Verifies and decrypts a message of the current epoch. A Commit is staged; the group moves
  // only when merge_staged_commit() is called.
  Received process(std::span<const std::uint8_t> message);
  bool has_staged_commit() const;
  void merge_staged_commit();
  void clear_staged_commit();

  std::vector<std::uint8_t> protect(std::span<const std::uint8_t> application_data,
                                    std::span<const std::uint8_t> authenticated_data = {});

  std::vector<std::uint8_t> export_secret(std::string_view label,
                                          std::span<const std::uint8_t> context,
                                          std::size_t length) const;
  std::vector<std::uint8_t> epoch_authenticator() const;

  std::uint16_t cipher_suite() const;
  std::uint64_t epoch() const;
  const std::vector<std::uint8_t>& group_id() const;
  std::uint32_t own_leaf_index() const;
  // False once a merged commit has removed this member.
  bool active() const;
  std::vector<Member> members() const;
  std::optional<std::uint32_t> leaf_of_identity(std::span<const std::uint8_t> identity) const;
  std::vector<std::uint8_t> tree_hash() const;

  struct State;

 private:
  explicit Group(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The identities of the group's members as text, in leaf order (blank leaves passed over): each
// credential's content read as UTF-8, every invalid sequence shown as U+FFFD, so no member is
// left out for its bytes.
std::vector<std::string> group_member_identities(const Group& group);

}  // namespace fenra::edge::mls
