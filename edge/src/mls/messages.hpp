/*
 * Defines plain value types for protocol messages, tree nodes and group state, with `write`
 * overloads and `read_*` functions that move them through a Writer and a Reader. MlsMessage is the
 * outermost type: its body is a framed message, a Welcome, a GroupInfo or a KeyPackage. Framed
 * content carries application data, a proposal or a commit, and a commit carries proposals and an
 * optional path. The `*_tbs` functions build the bytes a signature covers, apart from the wire
 * encodings. Several structs pair a discriminator with fields that apply to only some of its
 * values, and code filling them must keep the two in step.
 */
#pragma once

// The RFC 9420 structures this layer reads and writes, with their TLS encodings. Each `read_*`
// consumes exactly one structure from the reader; callers check for trailing bytes.

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "codec.hpp"
#include "suite.hpp"

namespace fenra::edge::mls {

inline constexpr std::uint16_t kProtocolMls10 = 1;

// These numbers are fixed by the protocol, so renumbering one would break exchange with other
// implementations.
enum class WireFormat : std::uint16_t {
  PublicMessage = 1,
  PrivateMessage = 2,
  Welcome = 3,
  GroupInfo = 4,
  KeyPackage = 5,
};

enum class ContentType : std::uint8_t { Application = 1, Proposal = 2, Commit = 3 };
enum class SenderType : std::uint8_t { Member = 1, External = 2, NewMemberProposal = 3, NewMemberCommit = 4 };
enum class LeafNodeSource : std::uint8_t { KeyPackage = 1, Update = 2, Commit = 3 };

inline constexpr std::uint16_t kCredentialBasic = 1;
inline constexpr std::uint16_t kCredentialX509 = 2;
inline constexpr std::uint16_t kExtRatchetTree = 2;
inline constexpr std::uint16_t kProposalAdd = 1;
inline constexpr std::uint16_t kProposalUpdate = 2;
inline constexpr std::uint16_t kProposalRemove = 3;

struct Extension {
  std::uint16_t type = 0;
  Bytes data;
  bool operator==(const Extension&) const = default;
};

// `type` decides which of the two fields has meaning. Equality still compares both, so a leftover
// value in the unused field makes two credentials differ.
struct Credential {
  std::uint16_t type = kCredentialBasic;
  Bytes identity;                   // basic
  std::vector<Bytes> certificates;  // x509
  bool operator==(const Credential&) const = default;
};

struct Capabilities {
  std::vector<std::uint16_t> versions;
  std::vector<std::uint16_t> cipher_suites;
  std::vector<std::uint16_t> extensions;
  std::vector<std::uint16_t> proposals;
  std::vector<std::uint16_t> credentials;
  bool operator==(const Capabilities&) const = default;
};

struct Lifetime {
  std::uint64_t not_before = 0;
  std::uint64_t not_after = 0;
  bool operator==(const Lifetime&) const = default;
};

// `source` selects whether `lifetime`, `parent_hash` or neither applies. Equality includes the
// signature, so two leaves with the same keys but different signatures are unequal.
struct LeafNode {
  Bytes encryption_key;
  Bytes signature_key;
  Credential credential;
  Capabilities capabilities;
  LeafNodeSource source = LeafNodeSource::KeyPackage;
  Lifetime lifetime;  // key_package source
  Bytes parent_hash;  // commit source
  std::vector<Extension> extensions;
  Bytes signature;
  bool operator==(const LeafNode&) const = default;
};

struct ParentNode {
  Bytes encryption_key;
  Bytes parent_hash;
  // Leaf indices, not node indices: leaf 3 is stored as 3 although its tree node is 6.
  std::vector<std::uint32_t> unmerged_leaves;
  bool operator==(const ParentNode&) const = default;
};

struct KeyPackage {
  std::uint16_t version = kProtocolMls10;
  std::uint16_t cipher_suite = 0;
  // Used to encrypt the Welcome to the joiner. It is a different key from
  // `leaf_node.encryption_key`, which serves the ratchet tree.
  Bytes init_key;
  LeafNode leaf_node;
  std::vector<Extension> extensions;
  Bytes signature;
  bool operator==(const KeyPackage&) const = default;
};

// Members must hold identical values here, because the encoded context feeds the epoch's key
// schedule: one differing byte gives different keys.
struct GroupContext {
  std::uint16_t version = kProtocolMls10;
  std::uint16_t cipher_suite = 0;
  Bytes group_id;
  std::uint64_t epoch = 0;
  Bytes tree_hash;
  Bytes confirmed_transcript_hash;
  std::vector<Extension> extensions;
  bool operator==(const GroupContext&) const = default;
};

struct AddProposal {
  KeyPackage key_package;
};
struct UpdateProposal {
  LeafNode leaf_node;
};
struct RemoveProposal {
  std::uint32_t removed = 0;
};
// A proposal type this layer only carries (it is refused when applied).
struct OtherProposal {
  std::uint16_t type = 0;
  Bytes body;
};
using Proposal = std::variant<AddProposal, UpdateProposal, RemoveProposal, OtherProposal>;

// Test `proposal` first: `reference` is plain bytes and has no flag of its own.
struct ProposalOrRef {
  std::optional<Proposal> proposal;  // set for an inline proposal
  Bytes reference;                   // set for a reference
};

struct UpdatePathNode {
  Bytes encryption_key;
  // One ciphertext for each node in the resolution of the matching copath node, so the order must
  // follow that resolution.
  std::vector<HpkeCiphertext> encrypted_path_secret;
};

struct UpdatePath {
  LeafNode leaf_node;
  std::vector<UpdatePathNode> nodes;
};

struct Commit {
  std::vector<ProposalOrRef> proposals;
  // May be absent when the commit only adds members; an update or remove needs a path to bring in
  // fresh secrets.
  std::optional<UpdatePath> path;
};

struct Sender {
  SenderType type = SenderType::Member;
  std::uint32_t index = 0;  // leaf index (member) or sender index (external)
};

struct FramedContent {
  Bytes group_id;
  std::uint64_t epoch = 0;
  Sender sender;
  Bytes authenticated_data;
  // Chooses which of the three fields below is in use. The types do not enforce this, so set the
  // tag and its field together.
  ContentType content_type = ContentType::Application;
  Bytes application_data;
  std::optional<Proposal> proposal;
  std::optional<Commit> commit;
};

struct FramedContentAuthData {
  Bytes signature;
  Bytes confirmation_tag;  // commits only
};

struct PublicMessage {
  FramedContent content;
  FramedContentAuthData auth;
  Bytes membership_tag;  // member senders only
};

// The content type stays outside the ciphertext because the receiver needs it to pick the
// handshake or application ratchet. The sender data is opened first, as it yields the leaf and
// generation that select the message key.
struct PrivateMessage {
  Bytes group_id;
  std::uint64_t epoch = 0;
  ContentType content_type = ContentType::Application;
  Bytes authenticated_data;
  Bytes encrypted_sender_data;
  Bytes ciphertext;
};

struct EncryptedGroupSecrets {
  // Lets a joiner find its own entry in a Welcome meant for several new members.
  Bytes new_member;  // KeyPackageRef
  HpkeCiphertext encrypted_group_secrets;
};

struct Welcome {
  std::uint16_t cipher_suite = 0;
  std::vector<EncryptedGroupSecrets> secrets;
  Bytes encrypted_group_info;
};

struct GroupInfo {
  GroupContext group_context;
  std::vector<Extension> extensions;
  Bytes confirmation_tag;
  std::uint32_t signer = 0;
  Bytes signature;
};

struct GroupSecrets {
  Bytes joiner_secret;
  // Present only when the commit that added the member carried a path.
  std::optional<Bytes> path_secret;
  // Pre-shared keys are not used by these groups; a Welcome naming any is refused.
  std::size_t psk_count = 0;
};

struct MlsMessage {
  WireFormat wire_format = WireFormat::PublicMessage;
  // The alternatives follow the order of WireFormat, whose values start at 1, so Welcome is value
  // 3 but variant index 2. Keep `wire_format` in agreement with the alternative held.
  std::variant<PublicMessage, PrivateMessage, Welcome, GroupInfo, KeyPackage> body;
};

// Writers and readers.
void write(Writer& w, const Extension& v);
void write(Writer& w, const std::vector<Extension>& v);
void write(Writer& w, const Credential& v);
void write(Writer& w, const Capabilities& v);
void write(Writer& w, const LeafNode& v);
void write(Writer& w, const ParentNode& v);
void write(Writer& w, const KeyPackage& v);
void write(Writer& w, const GroupContext& v);
void write(Writer& w, const Proposal& v);
void write(Writer& w, const Commit& v);
void write(Writer& w, const Sender& v);
void write(Writer& w, const FramedContent& v);
void write(Writer& w, const HpkeCiphertext& v);
void write(Writer& w, const Welcome& v);
void write(Writer& w, const GroupInfo& v);
void write(Writer& w, const GroupSecrets& v);
void write(Writer& w, const MlsMessage& v);

std::vector<Extension> read_extensions(Reader& r);
Credential read_credential(Reader& r);
LeafNode read_leaf_node(Reader& r);
ParentNode read_parent_node(Reader& r);
KeyPackage read_key_package(Reader& r);
GroupContext read_group_context(Reader& r);
Proposal read_proposal(Reader& r);
Commit read_commit(Reader& r);
FramedContent read_framed_content(Reader& r);
HpkeCiphertext read_hpke_ciphertext(Reader& r);
Welcome read_welcome(Reader& r);
GroupInfo read_group_info(Reader& r);
GroupSecrets read_group_secrets(Reader& r);
MlsMessage read_mls_message(Reader& r);

template <typename T>
Bytes encode(const T& v) {
  Writer w;
  write(w, v);
  return w.take();
}

// A whole buffer holding exactly one MLSMessage.
MlsMessage decode_mls_message(View bytes);

// Leaf node to-be-signed form: group id and leaf index are bound for update and commit sources.
Bytes leaf_node_tbs(const LeafNode& v, View group_id, std::uint32_t leaf_index);
Bytes key_package_tbs(const KeyPackage& v);
Bytes group_info_tbs(const GroupInfo& v);
// FramedContentTBS; `context` for member and new-member-commit senders.
Bytes framed_content_tbs(WireFormat wf, const FramedContent& content, const GroupContext* context);
// The encoding has no marker for the confirmation tag, so `type` must say whether one is present.
// `read_auth` needs the same type to stop at the right byte.
void write_auth(Writer& w, ContentType type, const FramedContentAuthData& auth);
FramedContentAuthData read_auth(Reader& r, ContentType type);

}  // namespace fenra::edge::mls
