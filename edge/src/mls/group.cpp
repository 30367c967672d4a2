/*
 * Keeps one member's side of an MLS 1.0 group: it creates or joins a group, builds and processes
 * commits, encrypts application data, and saves and loads the result. A Group owns one State,
 * which holds the current epoch. commit() and process() work on a clone of that State and park it
 * as pending or staged; a merge call then swaps it in, so until then the current epoch stays in
 * force. Both sides of a commit run the same tree steps and key schedule in the same order, and
 * the confirmation tag at the end shows whether they agree. Errors are thrown as MlsError, sorted
 * by kind.
 */
#include "fenra/edge/mls/group.hpp"

#include <algorithm>
#include <chrono>
#include <map>

#include "codec.hpp"
#include "fenra/base/text.hpp"
#include "fenra/crypto/secret.hpp"
#include "messages.hpp"
#include "secret_tree.hpp"
#include "suite.hpp"
#include "tree.hpp"

namespace fenra::edge::mls {
namespace {

MlsError invalid(std::string text) { return MlsError(MlsError::Kind::Invalid, std::move(text)); }
MlsError state_error(std::string text) { return MlsError(MlsError::Kind::State, std::move(text)); }
MlsError crypto_fail(std::string text) { return MlsError(MlsError::Kind::Crypto, std::move(text)); }

// An empty RandomFill selects the system source, so callers pass one only when they want to
// control the random bytes.
RandomSource pick(const RandomFill& r) { return r ? RandomSource(r) : system_random(); }

Bytes random_bytes(const RandomSource& r, std::size_t n) {
  Bytes out(n);
  r(out);
  return out;
}

Bytes to_bytes(std::span<const std::uint8_t> v) { return Bytes(v.begin(), v.end()); }

// Wall-clock time, used to check KeyPackage lifetimes when commits are built or received; a member
// whose clock is wrong can therefore refuse a valid Add.
std::uint64_t now_seconds() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

bool contains(const std::vector<std::uint16_t>& v, std::uint16_t x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// Shared by key_package_ref, commit and join. A joiner finds its entry in a Welcome by comparing
// this hash, so the label must be the same in all three places.
constexpr std::string_view kKeyPackageRefLabel = "MLS 1.0 KeyPackage Reference";

// The secrets of one epoch (RFC 9420, 8).
struct EpochSecrets {
  // The link between epochs: run_key_schedule mixes this value with the commit secret to start the
  // next epoch.
  Bytes init_secret;
  Bytes sender_data_secret;
  Bytes encryption_secret;
  Bytes exporter_secret;
  Bytes external_secret;
  Bytes confirmation_key;
  Bytes membership_key;
  Bytes resumption_psk;
  Bytes epoch_authenticator;

  // Derives one secret per purpose from the epoch secret, kept apart by label. The labels belong
  // to the protocol: with one changed, this member would no longer agree with the others on tags
  // or keys.
  static EpochSecrets derive(const Suite& s, View epoch_secret) {
    EpochSecrets e;
    e.sender_data_secret = s.derive_secret(epoch_secret, "sender data");
    e.encryption_secret = s.derive_secret(epoch_secret, "encryption");
    e.exporter_secret = s.derive_secret(epoch_secret, "exporter");
    e.external_secret = s.derive_secret(epoch_secret, "external");
    e.confirmation_key = s.derive_secret(epoch_secret, "confirm");
    e.membership_key = s.derive_secret(epoch_secret, "membership");
    e.resumption_psk = s.derive_secret(epoch_secret, "resumption");
    e.epoch_authenticator = s.derive_secret(epoch_secret, "authentication");
    e.init_secret = s.derive_secret(epoch_secret, "init");
    return e;
  }

  // The order here is the stored layout and must stay equal to the order in read(); the fields
  // carry no tags that would reveal a swap.
  void write(Writer& w) const {
    for (const Bytes* b : {&init_secret, &sender_data_secret, &encryption_secret, &exporter_secret,
                           &external_secret, &confirmation_key, &membership_key, &resumption_psk,
                           &epoch_authenticator}) {
      w.opaque(*b);
    }
  }
  static EpochSecrets read(Reader& r) {
    EpochSecrets e;
    for (Bytes* b : {&e.init_secret, &e.sender_data_secret, &e.encryption_secret, &e.exporter_secret,
                     &e.external_secret, &e.confirmation_key, &e.membership_key, &e.resumption_psk,
                     &e.epoch_authenticator}) {
      *b = r.opaque();
    }
    return e;
  }
};

struct KeySchedule {
  // Sent to new members in the Welcome. It lies after the old init secret in the chain, so a
  // joiner can reach the new epoch without being given secrets of the previous one.
  Bytes joiner_secret;
  // Gives the key and nonce that seal the GroupInfo in a Welcome.
  Bytes welcome_secret;
  EpochSecrets epoch;
};

// No pre-shared keys are used here, so that input is a zero block of hash length. Committer,
// receiver and joiner all pass through this step, which is what lets them arrive at the same
// member secret.
Bytes member_secret_of(const Suite& s, View joiner_secret) {
  const Bytes psk_secret(s.nh(), 0);
  return s.extract(joiner_secret, psk_secret);
}

// Runs the whole chain from the old init secret to the new epoch's secrets. The encoded context
// enters twice, under "joiner" and "epoch", so ctx must already hold the new epoch number, tree
// hash and confirmed transcript hash; a context filled in later would give secrets nobody else
// has.
KeySchedule run_key_schedule(const Suite& s, View init_secret, View commit_secret,
                             const GroupContext& ctx) {
  const Bytes ctx_bytes = encode(ctx);
  KeySchedule k;
  k.joiner_secret = s.expand_with_label(s.extract(init_secret, commit_secret), "joiner", ctx_bytes, s.nh());
  const Bytes member = member_secret_of(s, k.joiner_secret);
  k.welcome_secret = s.derive_secret(member, "welcome");
  const Bytes epoch_secret = s.expand_with_label(member, "epoch", ctx_bytes, s.nh());
  k.epoch = EpochSecrets::derive(s, epoch_secret);
  return k;
}

// The joiner's shortcut into run_key_schedule: it starts at the joiner secret and repeats the
// remaining steps, needing neither the init secret nor the commit secret.
EpochSecrets epoch_from_joiner(const Suite& s, View joiner_secret, const GroupContext& ctx) {
  const Bytes member = member_secret_of(s, joiner_secret);
  return EpochSecrets::derive(s, s.expand_with_label(member, "epoch", encode(ctx), s.nh()));
}

// Key and nonce both follow from the welcome secret, so no nonce has to travel with the Welcome.
// The pair is fixed for a given welcome secret, so just one GroupInfo may be sealed under it.
Bytes welcome_key_of(const Suite& s, View welcome_secret) {
  return s.expand_with_label(welcome_secret, "key", {}, s.nk());
}
Bytes welcome_nonce_of(const Suite& s, View welcome_secret) {
  return s.expand_with_label(welcome_secret, "nonce", {}, s.nn());
}

// Closes an epoch's transcript by adding the confirmation tag. The result is the starting input of
// confirmed_hash for the next commit.
Bytes interim_hash(const Suite& s, View confirmed, View confirmation_tag) {
  Writer w;
  w.raw(confirmed);
  w.opaque(confirmation_tag);
  return s.hash(w.bytes());
}

// Covers the commit up to its signature and leaves out the confirmation tag, because that tag is a
// MAC over this very hash.
Bytes confirmed_hash(const Suite& s, View interim, WireFormat wf, const FramedContent& content,
                     View signature) {
  Writer w;
  w.raw(interim);
  w.u16(static_cast<std::uint16_t>(wf));
  write(w, content);
  w.opaque(signature);
  return s.hash(w.bytes());
}

// Checks the wire format and decodes; signatures, keys and lifetime are left to check_key_package.
KeyPackage parse_key_package_message(View message) {
  MlsMessage m = decode_mls_message(message);
  if (m.wire_format != WireFormat::KeyPackage) throw invalid("message is not a KeyPackage");
  return std::get<KeyPackage>(m.body);
}

// Rules shared by KeyPackage leaves, update path leaves and the founder's own leaf. The signature
// is not checked here, since the signed bytes depend on where the leaf came from; callers verify
// it themselves.
void check_leaf_common(const Suite& s, const LeafNode& leaf, std::uint16_t suite_id) {
  if (!s.valid_public_key(leaf.encryption_key)) throw invalid("leaf encryption key is not a valid KEM public key");
  if (leaf.signature_key.size() != 32) throw invalid("leaf signature key is not an Ed25519 key");
  if (!contains(leaf.capabilities.versions, kProtocolMls10)) throw invalid("leaf does not support MLS 1.0");
  if (!contains(leaf.capabilities.cipher_suites, suite_id)) throw invalid("leaf does not support the group's cipher suite");
  // The basic credential type is accepted even when unlisted; other types must appear in the
  // leaf's own capabilities.
  if (leaf.credential.type != kCredentialBasic && !contains(leaf.capabilities.credentials, leaf.credential.type)) {
    throw invalid("leaf does not list its own credential type");
  }
  // The default extension types (1 to 5) are supported by every member without being listed.
  for (const auto& e : leaf.extensions) {
    // For example, type 5 passes unlisted, while type 6 must appear in the capabilities.
    if (e.type > 5 && !contains(leaf.capabilities.extensions, e.type)) {
      throw invalid("leaf carries an extension it does not list");
    }
  }
}

// Checks a KeyPackage against itself, using the suite it names. Whether that suite is the group's
// is for the caller to decide, as apply_membership does.
void check_key_package(const Suite& s, const KeyPackage& kp, std::uint64_t now) {
  if (kp.version != kProtocolMls10) throw invalid("KeyPackage is not for MLS 1.0");
  if (!s.valid_public_key(kp.init_key)) throw invalid("KeyPackage init key is not a valid KEM public key");
  // The two keys have separate jobs: the init key opens the Welcome, while the leaf key stays in
  // the tree and receives path secrets.
  if (kp.init_key == kp.leaf_node.encryption_key) throw invalid("KeyPackage init key equals its leaf encryption key");
  if (kp.leaf_node.source != LeafNodeSource::KeyPackage) throw invalid("KeyPackage leaf is not of key_package source");
  check_leaf_common(s, kp.leaf_node, kp.cipher_suite);
  // Both ends are inclusive: with a lifetime of 100 to 200, times 100 and 200 pass and 99 and 201
  // fail.
  if (now < kp.leaf_node.lifetime.not_before || now > kp.leaf_node.lifetime.not_after) {
    throw invalid("KeyPackage leaf lifetime does not cover the current time");
  }
  // A KeyPackage leaf is signed before it belongs to a group, hence the empty group id and index
  // 0. signed_key_package_leaf signs with the same arguments.
  if (!s.verify_with_label(kp.leaf_node.signature_key, "LeafNodeTBS", leaf_node_tbs(kp.leaf_node, {}, 0),
                           kp.leaf_node.signature)) {
    throw crypto_fail("KeyPackage leaf node signature does not verify");
  }
  // The leaf signature does not cover the init key or the suite of the package, so this second
  // signature is needed to bind them to the same signer.
  if (!s.verify_with_label(kp.leaf_node.signature_key, "KeyPackageTBS", key_package_tbs(kp), kp.signature)) {
    throw crypto_fail("KeyPackage signature does not verify");
  }
}

// The public half is kept beside the private one so that process and prune_node_keys can tell
// whether the key still belongs to the node now in the tree.
struct PrivateKey {
  Bytes private_key;
  Bytes public_key;
};

struct Pending {
  std::unique_ptr<Group::State> next;
  Bytes commit;
};

}  // namespace

// Holds one epoch together with whatever may replace it. An own pending commit and a staged
// received commit can exist side by side; merging either one replaces the whole State and so
// discards the other.
struct Group::State {
  std::uint16_t suite_id = 0;
  const Suite* s = nullptr;
  GroupConfig config;
  GroupContext ctx;
  RatchetTree tree;
  // A leaf index, not a node index. Leaves sit at even node positions, so leaf 3 is node 6 and
  // code that touches the tree or node_keys uses 2 * own_leaf.
  std::uint32_t own_leaf = 0;
  // Turns false in the State staged by a commit that removes this member.
  bool active = true;
  Bytes signature_private_key;
  std::map<std::uint32_t, PrivateKey> node_keys;  // node index -> key pair this member holds
  EpochSecrets secrets;
  // Kept beside ctx because GroupContext carries the confirmed hash; the next commit's transcript
  // starts from this one.
  Bytes interim_transcript_hash;
  // Message key ratchets. Framing and unframing draw keys from them, which is why those methods
  // are not const.
  SecretTree secret_tree;
  RandomSource random;
  // A commit of our own awaiting merge, or a received one staged.
  std::unique_ptr<State> pending;
  std::unique_ptr<State> staged;

  // Runs when a merge replaces this State or a parked commit is dropped, so these keys are
  // overwritten before their memory is released. A new secret field has to be added here by hand.
  ~State() {
    auto wipe = [](Bytes& b) { crypto::secure_wipe(b.data(), b.size()); };
    for (auto& [node, key] : node_keys) wipe(key.private_key);
    wipe(signature_private_key);
    for (Bytes* b : {&secrets.init_secret, &secrets.sender_data_secret, &secrets.encryption_secret,
                     &secrets.exporter_secret, &secrets.external_secret, &secrets.confirmation_key,
                     &secrets.membership_key, &secrets.resumption_psk, &secrets.epoch_authenticator}) {
      wipe(*b);
    }
  }

  // Copies field by field because the unique_ptr members rule out a default copy. pending and
  // staged stay empty, so a next epoch never starts with commits in flight. A field added to State
  // must be added here too, or commits will silently reset it.
  std::unique_ptr<State> clone() const {
    auto c = std::make_unique<State>();
    c->suite_id = suite_id;
    c->s = s;
    c->config = config;
    c->ctx = ctx;
    c->tree = tree;
    c->own_leaf = own_leaf;
    c->active = active;
    c->signature_private_key = signature_private_key;
    c->node_keys = node_keys;
    c->secrets = secrets;
    c->interim_transcript_hash = interim_transcript_hash;
    c->secret_tree = secret_tree;
    c->random = random;
    return c;
  }

  // Call this once tree, config and s have their final values for the epoch: the secret tree is
  // sized by the leaf count at this moment. The secrets are moved in first, and the encryption
  // secret is then read from its new place.
  void start_epoch(EpochSecrets e) {
    secrets = std::move(e);
    secret_tree = SecretTree(*s, secrets.encryption_secret, tree.leaf_count(),
                             config.out_of_order_tolerance, config.maximum_forward_distance);
  }

  void require_active() const {
    if (!active) throw state_error("this member is no longer in the group");
  }

  // Drops keys for nodes whose public key no longer matches the tree.
  void prune_node_keys() {
    for (auto it = node_keys.begin(); it != node_keys.end();) {
      // The tests run from left to right for a reason: the index is held against the tree size,
      // and the node checked for being blank, before its key is read. erase returns the following
      // iterator, so the loop does not step from a dead one.
      const bool keep = it->first < tree.size() && !tree.node(it->first).blank() &&
                        tree.node(it->first).encryption_key() == it->second.public_key;
      it = keep ? std::next(it) : node_keys.erase(it);
    }
  }

  // --- framing -------------------------------------------------------------------------------

  Bytes frame(const FramedContent& content, const FramedContentAuthData& auth) {
    MlsMessage m;
    // Application data takes the encrypted path whatever the configuration says; the setting
    // governs handshake messages alone. The signature in auth covers the wire format, so callers
    // must have signed for the format this test selects.
    if (!config.encrypt_handshake && content.content_type != ContentType::Application) {
      PublicMessage pm;
      pm.content = content;
      pm.auth = auth;
      Writer tbm;
      tbm.raw(framed_content_tbs(WireFormat::PublicMessage, content, &ctx));
      write_auth(tbm, content.content_type, auth);
      // The MAC covers the signed bytes plus the signature and, for commits, the confirmation tag.
      // It shows that the message came from a holder of this epoch's membership key; unframe
      // rebuilds the same bytes to check it.
      pm.membership_tag = s->mac(secrets.membership_key, tbm.bytes());
      m.wire_format = WireFormat::PublicMessage;
      m.body = std::move(pm);
      return encode(m);
    }
    PrivateMessage pm;
    pm.group_id = content.group_id;
    pm.epoch = content.epoch;
    pm.content_type = content.content_type;
    pm.authenticated_data = content.authenticated_data;
    const bool handshake = content.content_type != ContentType::Application;
    // The generation returned with the key travels in the sender data, so that the receiver can
    // ask its own secret tree for the matching key.
    const RatchetKey key = secret_tree.next_for_sending(own_leaf, handshake);
    // Four random bytes are XORed into the start of the nonce, so that a key used twice, say after
    // an old saved state was restored, still meets a different nonce with high probability. A
    // nonce byte 0x10 and guard byte 0x3c give 0x2c; the receiver applies the same XOR to get 0x10
    // back.
    const Bytes reuse_guard = random_bytes(random, 4);
    Bytes nonce = key.nonce;
    for (int i = 0; i < 4; ++i) nonce[i] ^= reuse_guard[i];
    Writer body;
    // The body carries no type marker, because the content type stands in the header. The cases
    // must match those in unframe.
    switch (content.content_type) {
      case ContentType::Application:
        body.opaque(content.application_data);
        break;
      case ContentType::Proposal:
        write(body, *content.proposal);
        break;
      case ContentType::Commit:
        write(body, *content.commit);
        break;
    }
    write_auth(body, content.content_type, auth);
    // A fixed number of zero bytes, not rounding to a block: padding 16 makes each plaintext 16
    // bytes longer. No length is stored, as the receiver treats what follows the auth data as
    // padding.
    for (std::uint32_t i = 0; i < config.padding; ++i) body.u8(0);
    // Binds the readable header fields to the ciphertext; if one is altered on the way, opening
    // fails. unframe must write them in the same order.
    Writer aad;
    aad.opaque(pm.group_id);
    aad.u64(pm.epoch);
    aad.u8(static_cast<std::uint8_t>(pm.content_type));
    aad.opaque(pm.authenticated_data);
    pm.ciphertext = s->seal(key.key, nonce, aad.bytes(), body.bytes());

    // Leaf index, generation and reuse guard, 12 bytes in all, are what a receiver needs before it
    // can choose a message key. They are encrypted separately so that the sender is not visible in
    // the header.
    Writer sender;
    sender.u32(own_leaf);
    sender.u32(key.generation);
    sender.raw(reuse_guard);
    // The key for the sender data depends on the start of the ciphertext, so the content must be
    // sealed first. With a hash length of 32, a 100-byte ciphertext gives a 32-byte sample and a
    // 20-byte one is used whole.
    const View sample = View(pm.ciphertext).first(std::min(pm.ciphertext.size(), s->nh()));
    Writer sd_aad;
    sd_aad.opaque(pm.group_id);
    sd_aad.u64(pm.epoch);
    sd_aad.u8(static_cast<std::uint8_t>(pm.content_type));
    pm.encrypted_sender_data =
        s->seal(s->expand_with_label(secrets.sender_data_secret, "key", sample, s->nk()),
                s->expand_with_label(secrets.sender_data_secret, "nonce", sample, s->nn()),
                sd_aad.bytes(), sender.bytes());
    m.wire_format = WireFormat::PrivateMessage;
    m.body = std::move(pm);
    return encode(m);
  }

  struct Unframed {
    WireFormat wire_format;
    FramedContent content;
    FramedContentAuthData auth;
  };

  // Undoes frame for both wire formats and ends in one shared signature check. A private message
  // is opened in two stages: the sender data names the leaf and generation, and these select the
  // key for the content. That step can advance secret_tree, so the caller must restore it if
  // something fails, as process does.
  Unframed unframe(const MlsMessage& m) {
    Unframed u;
    u.wire_format = m.wire_format;
    if (m.wire_format == WireFormat::PublicMessage) {
      const auto& pm = std::get<PublicMessage>(m.body);
      if (pm.content.group_id != ctx.group_id) throw state_error("message is for another group");
      // There is no store of earlier epochs: once a commit is merged, late messages from the epoch
      // before it are refused here.
      if (pm.content.epoch != ctx.epoch) throw state_error("message is for epoch " + std::to_string(pm.content.epoch) +
                                                           ", the group is at " + std::to_string(ctx.epoch));
      // Accepting members alone means sender.index can be read as a leaf index from here on.
      if (pm.content.sender.type != SenderType::Member) throw invalid("only member senders are accepted");
      // The rule works in one direction. A group that sends its handshakes in the open still
      // accepts them as PrivateMessages.
      if (config.encrypt_handshake) throw invalid("handshake messages must be PrivateMessages in this group");
      if (pm.content.content_type == ContentType::Application) throw invalid("application data must be encrypted");
      Writer tbm;
      tbm.raw(framed_content_tbs(WireFormat::PublicMessage, pm.content, &ctx));
      write_auth(tbm, pm.content.content_type, pm.auth);
      if (s->mac(secrets.membership_key, tbm.bytes()) != pm.membership_tag) {
        throw crypto_fail("membership tag does not verify");
      }
      u.content = pm.content;
      u.auth = pm.auth;
    } else if (m.wire_format == WireFormat::PrivateMessage) {
      const auto& pm = std::get<PrivateMessage>(m.body);
      if (pm.group_id != ctx.group_id) throw state_error("message is for another group");
      if (pm.epoch != ctx.epoch) throw state_error("message is for epoch " + std::to_string(pm.epoch) +
                                                   ", the group is at " + std::to_string(ctx.epoch));
      // Rebuilds the same sample, keys and associated data as frame; a difference in one byte
      // makes the sender data fail to open.
      const View sample = View(pm.ciphertext).first(std::min(pm.ciphertext.size(), s->nh()));
      Writer sd_aad;
      sd_aad.opaque(pm.group_id);
      sd_aad.u64(pm.epoch);
      sd_aad.u8(static_cast<std::uint8_t>(pm.content_type));
      const Bytes sender_data =
          s->open(s->expand_with_label(secrets.sender_data_secret, "key", sample, s->nk()),
                  s->expand_with_label(secrets.sender_data_secret, "nonce", sample, s->nn()),
                  sd_aad.bytes(), pm.encrypted_sender_data);
      Reader sr(sender_data);
      const std::uint32_t leaf = sr.u32();
      const std::uint32_t generation = sr.u32();
      const View reuse_guard = sr.raw(4);
      sr.expect_end();
      if (tree.leaf(leaf) == nullptr) throw invalid("sender is not a member");
      // A member does not read back its own private messages; its own commit takes effect through
      // merge_pending_commit.
      if (leaf == own_leaf) throw invalid("message from this member's own leaf");
      const bool handshake = pm.content_type != ContentType::Application;
      const RatchetKey key = secret_tree.key_for_receiving(leaf, handshake, generation);
      Bytes nonce = key.nonce;
      for (int i = 0; i < 4; ++i) nonce[i] ^= reuse_guard[i];
      Writer aad;
      aad.opaque(pm.group_id);
      aad.u64(pm.epoch);
      aad.u8(static_cast<std::uint8_t>(pm.content_type));
      aad.opaque(pm.authenticated_data);
      const Bytes plain = s->open(key.key, nonce, aad.bytes(), pm.ciphertext);
      Reader r(plain);
      FramedContent c;
      c.group_id = pm.group_id;
      c.epoch = pm.epoch;
      c.sender = Sender{SenderType::Member, leaf};
      c.authenticated_data = pm.authenticated_data;
      c.content_type = pm.content_type;
      // pm.content_type was part of the associated data just verified, so it can be relied on to
      // choose the parser.
      switch (pm.content_type) {
        case ContentType::Application:
          c.application_data = r.opaque();
          break;
        case ContentType::Proposal:
          c.proposal = read_proposal(r);
          break;
        case ContentType::Commit:
          c.commit = read_commit(r);
          break;
      }
      u.auth = read_auth(r, pm.content_type);
      // Everything after the auth data must be zero, so extra content cannot hide in the padding.
      while (!r.empty()) {
        if (r.u8() != 0) throw invalid("PrivateMessage padding is not all zero");
      }
      u.content = std::move(c);
    } else {
      throw invalid("not a PublicMessage or PrivateMessage");
    }
    // The membership tag and the sender data rest on secrets shared by the whole group, so they
    // show that some member wrote the message but not which. This signature, checked with the key
    // in the sender's leaf, ties it to one member.
    const LeafNode* sender = tree.leaf(u.content.sender.index);
    if (sender == nullptr) throw invalid("sender is not a member");
    if (!s->verify_with_label(sender->signature_key, "FramedContentTBS",
                              framed_content_tbs(u.wire_format, u.content, &ctx), u.auth.signature)) {
      throw crypto_fail("message signature does not verify");
    }
    return u;
  }

  // --- commits -------------------------------------------------------------------------------

  struct PathSecrets {
    std::vector<std::uint32_t> nodes;  // filtered direct path
    std::vector<Bytes> secrets;        // one per node
    Bytes commit_secret;
  };

  void write_state(Writer& w) const;
  static std::unique_ptr<State> read_state(Reader& r);
};

namespace {

// Applies Removes then Adds to `tree`; returns the leaf indices the Adds took.
std::vector<std::uint32_t> apply_membership(const Suite& s, RatchetTree& tree, std::uint16_t suite_id,
                                            std::uint32_t committer,
                                            const std::vector<RemoveProposal>& removes,
                                            const std::vector<KeyPackage>& adds, std::uint64_t now) {
  // Catches duplicates and, being ordered, applies the Removes by ascending leaf index whatever
  // their order in the commit. The Removes are checked before the first is applied, but a bad Add
  // can still throw with the tree half changed, so callers pass the tree of a clone.
  std::set<std::uint32_t> removed;
  for (const auto& r : removes) {
    if (tree.leaf(r.removed) == nullptr) throw invalid("Remove names a blank or missing leaf");
    // The committer's leaf has to remain, since the update path starts from it.
    if (r.removed == committer) throw invalid("a committer cannot remove itself");
    if (!removed.insert(r.removed).second) throw invalid("two Removes of one leaf");
  }
  // Removes come before Adds, and the key set below is collected after them, so a removed member's
  // keys do not count as duplicates. Committer and receivers must keep this order or their leaf
  // indices and tree hashes will differ.
  for (std::uint32_t l : removed) tree.remove_leaf(l);
  std::vector<std::uint32_t> added;
  // Encryption and signature keys share one set, so an added key is refused even if it matches a
  // key of the other kind. The set grows with each Add, which also catches two Adds in one commit
  // that share a key.
  std::set<Bytes> keys;
  for (std::uint32_t i = 0; i < tree.leaf_count(); ++i) {
    if (const LeafNode* leaf = tree.leaf(i)) {
      keys.insert(leaf->encryption_key);
      keys.insert(leaf->signature_key);
    }
  }
  for (const auto& kp : adds) {
    if (kp.cipher_suite != suite_id) throw invalid("KeyPackage is for another cipher suite");
    check_key_package(s, kp, now);
    if (!keys.insert(kp.leaf_node.encryption_key).second || !keys.insert(kp.leaf_node.signature_key).second) {
      throw invalid("added leaf repeats a key already in the group");
    }
    // Order is kept: added[i] is the leaf given to adds[i]. commit() relies on this when it writes
    // the Welcome.
    added.push_back(tree.add_leaf(kp.leaf_node));
  }
  return added;
}

// Nodes under x that must receive a path secret. Members added by the same commit are left out
// because they get theirs through the Welcome. Even node indices are leaves and n / 2 is the leaf
// index: with leaf 2 added, node 4 is dropped while node 6 and parent node 5 stay.
std::vector<std::uint32_t> resolution_excluding(const RatchetTree& tree, std::uint32_t x,
                                                const std::vector<std::uint32_t>& added) {
  auto res = tree.resolution(x);
  std::erase_if(res, [&](std::uint32_t n) {
    return n % 2 == 0 && std::find(added.begin(), added.end(), n / 2) != added.end();
  });
  return res;
}

// Returns the child of p on the side away from the given leaf. For p = 3 and leaf node 0, the left
// child 1 is an ancestor of 0, so the answer is 5; for leaf node 4 it is 1. The equality test
// serves the lowest parents, whose child is the leaf itself.
std::uint32_t copath_child(std::uint32_t p, std::uint32_t leaf_node) {
  const std::uint32_t l = treemath::left(p);
  const bool left_side = l == leaf_node || treemath::is_ancestor(l, leaf_node);
  return left_side ? treemath::right(p) : l;
}

// A member's own leaf as a KeyPackage carries it (also the founder's leaf at epoch 0): basic
// credential, the member's capabilities (its suite when it names none), its lifetime, signed
// over the leaf with no group context.
LeafNode signed_key_package_leaf(const Suite& s, std::uint16_t cipher_suite,
                                 const MemberIdentity& who, const Bytes& encryption_key) {
  LeafNode leaf;
  leaf.encryption_key = encryption_key;
  leaf.signature_key = s.signature_public_key(who.signature_private_key);
  leaf.credential.type = kCredentialBasic;
  leaf.credential.identity = who.identity;
  leaf.capabilities.versions = who.capabilities.versions;
  leaf.capabilities.cipher_suites = who.capabilities.cipher_suites.empty()
                                        ? std::vector<std::uint16_t>{cipher_suite}
                                        : who.capabilities.cipher_suites;
  leaf.capabilities.extensions = who.capabilities.extensions;
  leaf.capabilities.proposals = who.capabilities.proposals;
  leaf.capabilities.credentials = who.capabilities.credentials;
  leaf.source = LeafNodeSource::KeyPackage;
  leaf.lifetime = {who.not_before, who.not_after};
  // Signed last, because the signature covers the fields set above; a later change to one of them
  // would break it.
  leaf.signature = s.sign_with_label(who.signature_private_key, "LeafNodeTBS", leaf_node_tbs(leaf, {}, 0));
  return leaf;
}

}  // namespace

Group::Group(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined after State, because destroying the unique_ptr needs the complete type.
Group::~Group() = default;
// A moved-from Group has no State, and its methods use state_ without testing it, so it may only
// be destroyed or assigned to.
Group::Group(Group&&) noexcept = default;
Group& Group::operator=(Group&&) noexcept = default;

// Returns the public message together with its private keys. The caller must keep the bundle until
// the Welcome arrives, as join needs the message to find its entry and the keys to open it and
// take its place in the tree.
KeyPackageBundle make_key_package(std::uint16_t cipher_suite, const MemberIdentity& who,
                                  const RandomFill& random_fill) {
  const Suite& s = suite(cipher_suite);
  const RandomSource random = pick(random_fill);
  if (who.signature_private_key.size() != 32) throw invalid("signature private key must be 32 bytes");
  // Two separate draws give two unrelated key pairs; check_key_package refuses a package whose
  // init and leaf keys are equal.
  const KemKeyPair init = s.derive_key_pair(random_bytes(random, s.derive_ikm_length()));
  const KemKeyPair enc = s.derive_key_pair(random_bytes(random, s.derive_ikm_length()));
  KeyPackage kp;
  kp.cipher_suite = cipher_suite;
  kp.init_key = init.public_key;
  kp.leaf_node = signed_key_package_leaf(s, cipher_suite, who, enc.public_key);
  kp.signature = s.sign_with_label(who.signature_private_key, "KeyPackageTBS", key_package_tbs(kp));
  MlsMessage m;
  m.wire_format = WireFormat::KeyPackage;
  m.body = kp;
  return {encode(m), init.private_key, enc.private_key, who.signature_private_key};
}

// Throws if the package is unfit and otherwise returns its suite, which the caller can compare
// with a group's. The time comes from the caller, so validity can be tested for a chosen moment.
std::uint16_t validate_key_package(std::span<const std::uint8_t> message, std::uint64_t now) {
  const KeyPackage kp = parse_key_package_message(message);
  check_key_package(suite(kp.cipher_suite), kp, now);
  return kp.cipher_suite;
}

// Hashes the KeyPackage itself, without the message envelope, giving the value commit writes into
// a Welcome to address the new member. The package is not validated.
std::vector<std::uint8_t> key_package_ref(std::span<const std::uint8_t> message) {
  const KeyPackage kp = parse_key_package_message(message);
  return suite(kp.cipher_suite).ref_hash(kKeyPackageRefLabel, encode(kp));
}

// Builds epoch 0 with the founder alone at leaf 0. The founder's leaf is made exactly like one in
// a KeyPackage, so others can verify it in the same way later.
Group Group::create(std::uint16_t cipher_suite, std::span<const std::uint8_t> group_id,
                    const MemberIdentity& who, const GroupConfig& config,
                    const RandomFill& random_fill) {
  auto st = std::make_unique<State>();
  st->suite_id = cipher_suite;
  st->s = &suite(cipher_suite);
  st->config = config;
  st->random = pick(random_fill);
  const Suite& s = *st->s;
  if (who.signature_private_key.size() != 32) throw invalid("signature private key must be 32 bytes");
  const KemKeyPair enc = s.derive_key_pair(random_bytes(st->random, s.derive_ikm_length()));
  const LeafNode leaf = signed_key_package_leaf(s, cipher_suite, who, enc.public_key);
  // Runs the founder's own leaf through the shared checks, so missing capabilities are reported
  // now and not by the first member who tries to join.
  check_leaf_common(s, leaf, cipher_suite);
  st->tree = RatchetTree(leaf);
  st->own_leaf = 0;
  st->node_keys[0] = {enc.private_key, enc.public_key};
  st->signature_private_key = who.signature_private_key;
  st->ctx.cipher_suite = cipher_suite;
  st->ctx.group_id = to_bytes(group_id);
  st->ctx.epoch = 0;
  // Must come before the key schedule, which takes the whole context as input.
  st->ctx.tree_hash = st->tree.tree_hash(s);
  // Epoch 0: a fresh init secret, an all-zero commit secret, an empty confirmed transcript.
  const Bytes init_secret = random_bytes(st->random, s.nh());
  const KeySchedule k = run_key_schedule(s, init_secret, Bytes(s.nh(), 0), st->ctx);
  st->start_epoch(k.epoch);
  // No message carries this tag. It is computed so that the interim hash exists when the first
  // commit needs it.
  const Bytes tag = s.mac(st->secrets.confirmation_key, st->ctx.confirmed_transcript_hash);
  st->interim_transcript_hash = interim_hash(s, st->ctx.confirmed_transcript_hash, tag);
  return Group(std::move(st));
}

// Builds the next epoch and the messages that announce it, then parks the result as pending. The
// caller sends the commit and calls merge_pending_commit once it is accepted, or
// clear_pending_commit if another one won. With no adds and no removes, the commit simply gives
// this member and its path fresh keys.
CommitOutput Group::commit(const std::vector<std::vector<std::uint8_t>>& add_messages,
                           const std::vector<std::uint32_t>& removes,
                           std::span<const std::uint8_t> authenticated_data) {
  State& cur = *state_;
  cur.require_active();
  if (cur.pending) throw state_error("a commit is already pending");
  if (cur.staged) throw state_error("a received commit is staged");
  const Suite& s = *cur.s;
  auto next = cur.clone();

  std::vector<KeyPackage> adds;
  for (const auto& m : add_messages) adds.push_back(parse_key_package_message(m));
  std::vector<RemoveProposal> remove_props;
  for (std::uint32_t l : removes) remove_props.push_back({l});
  const auto added = apply_membership(s, next->tree, cur.suite_id, cur.own_leaf, remove_props, adds, now_seconds());

  // The update path: fresh leaf secret, then one path secret per filtered direct path node.
  RatchetTree& tree = next->tree;
  const std::uint32_t me = cur.own_leaf;
  // Clears the old keys on the path first, so a node that the filtered path skips ends up blank
  // and not with a key from an earlier epoch.
  tree.blank_direct_path(me);
  const auto fdp = tree.filtered_direct_path(me);
  // The start of a one-way chain. With two path nodes, s0 gives the leaf key, s1 = path(s0) the
  // first node, s2 = path(s1) the second, and path(s2) is the commit secret. A member given s1 can
  // compute s2 and the commit secret but not s0. With no path nodes, the commit secret is
  // path(s0).
  Bytes path_secret = random_bytes(cur.random, s.nh());
  const KemKeyPair leaf_keys = s.derive_key_pair(s.derive_secret(path_secret, "node"));
  // The old keys belong to this leaf and its ancestors, all of which have just been blanked or are
  // about to be replaced.
  next->node_keys.clear();
  next->node_keys[2 * me] = {leaf_keys.private_key, leaf_keys.public_key};
  std::vector<Bytes> secrets;
  for (std::uint32_t p : fdp) {
    path_secret = s.derive_secret(path_secret, "path");
    const KemKeyPair kp = s.derive_key_pair(s.derive_secret(path_secret, "node"));
    // The remaining fields start empty; set_path_parent_hashes runs once the path's new keys are
    // all in place.
    tree.node(p).parent = ParentNode{kp.public_key, {}, {}};
    next->node_keys[p] = {kp.private_key, kp.public_key};
    secrets.push_back(path_secret);
  }
  const Bytes commit_secret = s.derive_secret(path_secret, "path");

  LeafNode leaf = *tree.leaf(me);
  leaf.encryption_key = leaf_keys.public_key;
  leaf.source = LeafNodeSource::Commit;
  // A lifetime belongs to a KeyPackage leaf; this one is marked as coming from a commit.
  leaf.lifetime = {};
  // Needs the new path keys in the tree and must come before the signature, which covers the
  // parent hash. Signing with the group id and leaf index binds the leaf to this position.
  leaf.parent_hash = tree.set_path_parent_hashes(s, me);
  leaf.signature = s.sign_with_label(cur.signature_private_key, "LeafNodeTBS",
                                     leaf_node_tbs(leaf, cur.ctx.group_id, me));
  tree.node(2 * me).leaf = leaf;

  // Has the new epoch and tree hash but still the old confirmed transcript hash. The transcript
  // will cover this commit, ciphertexts included, so it cannot be known while they are being
  // encrypted. Receivers build the same mixed context to decrypt.
  GroupContext provisional = cur.ctx;
  provisional.epoch = cur.ctx.epoch + 1;
  provisional.tree_hash = tree.tree_hash(s);
  const Bytes provisional_bytes = encode(provisional);

  UpdatePath path;
  path.leaf_node = leaf;
  // Each path secret is encrypted to the subtree on the other side of its node. With members at
  // leaves 0 to 3 and leaf 0 committing, the path is nodes 1 and 3: node 1's secret goes to node
  // 2, and node 3's goes to node 5, or to nodes 4 and 6 if 5 is blank. Receivers find their
  // ciphertext by position, so the order of the resolution matters.
  for (std::size_t i = 0; i < fdp.size(); ++i) {
    UpdatePathNode n;
    n.encryption_key = tree.node(fdp[i]).parent->encryption_key;
    for (std::uint32_t r : resolution_excluding(tree, copath_child(fdp[i], 2 * me), added)) {
      n.encrypted_path_secret.push_back(s.encrypt_with_label(
          tree.node(r).encryption_key(), "UpdatePathNode", provisional_bytes, secrets[i], cur.random));
    }
    path.nodes.push_back(std::move(n));
  }

  FramedContent content;
  content.group_id = cur.ctx.group_id;
  // The message belongs to the epoch it ends, not the one it starts, because receivers still hold
  // the old keys.
  content.epoch = cur.ctx.epoch;
  content.sender = {SenderType::Member, me};
  content.authenticated_data = to_bytes(authenticated_data);
  content.content_type = ContentType::Commit;
  Commit c;
  for (const auto& r : remove_props) c.proposals.push_back({Proposal{r}, {}});
  for (const auto& kp : adds) c.proposals.push_back({Proposal{AddProposal{kp}}, {}});
  c.path = std::move(path);
  content.commit = std::move(c);
  // Chosen before signing because it is part of the signed bytes and the transcript. It must agree
  // with the choice frame makes from the same setting.
  const WireFormat wf = cur.config.encrypt_handshake ? WireFormat::PrivateMessage : WireFormat::PublicMessage;
  FramedContentAuthData auth;
  auth.signature = s.sign_with_label(cur.signature_private_key, "FramedContentTBS",
                                     framed_content_tbs(wf, content, &cur.ctx));

  // The steps from here form a strict chain: the signature enters the confirmed hash, that hash
  // enters the key schedule, the new confirmation key makes the tag, and the tag closes the
  // interim hash.
  next->ctx = provisional;
  next->ctx.confirmed_transcript_hash =
      confirmed_hash(s, cur.interim_transcript_hash, wf, content, auth.signature);
  const KeySchedule k = run_key_schedule(s, cur.secrets.init_secret, commit_secret, next->ctx);
  auth.confirmation_tag = s.mac(k.epoch.confirmation_key, next->ctx.confirmed_transcript_hash);
  next->interim_transcript_hash = interim_hash(s, next->ctx.confirmed_transcript_hash, auth.confirmation_tag);
  next->start_epoch(k.epoch);

  CommitOutput out;
  // Framed with the current State, since receivers must open it before they can move on.
  out.commit = cur.frame(content, auth);

  if (!adds.empty()) {
    GroupInfo gi;
    gi.group_context = next->ctx;
    // join takes the tree from this extension and fails if it is missing.
    gi.extensions.push_back({kExtRatchetTree, tree.encode()});
    gi.confirmation_tag = auth.confirmation_tag;
    gi.signer = me;
    gi.signature = s.sign_with_label(cur.signature_private_key, "GroupInfoTBS", group_info_tbs(gi));
    Welcome w;
    w.cipher_suite = cur.suite_id;
    // Sealed before the loop, because the ciphertext is the context for encrypting each member's
    // secrets and so ties them to this GroupInfo.
    w.encrypted_group_info = s.seal(welcome_key_of(s, k.welcome_secret), welcome_nonce_of(s, k.welcome_secret),
                                    {}, encode(gi));
    for (std::size_t i = 0; i < adds.size(); ++i) {
      GroupSecrets gs;
      gs.joiner_secret = k.joiner_secret;
      // The new member gets the secret of the lowest node it shares with the committer and derives
      // the ones above it. With leaf 0 committing along nodes 1 and 3, new leaf 3 meets the path
      // at node 3 and receives secrets[1].
      const std::uint32_t lca = treemath::common_ancestor(2 * me, 2 * added[i]);
      const auto at = std::find(fdp.begin(), fdp.end(), lca);
      if (at != fdp.end()) gs.path_secret = secrets[static_cast<std::size_t>(at - fdp.begin())];
      EncryptedGroupSecrets egs;
      egs.new_member = s.ref_hash(kKeyPackageRefLabel, encode(adds[i]));
      egs.encrypted_group_secrets =
          s.encrypt_with_label(adds[i].init_key, "Welcome", w.encrypted_group_info, encode(gs), cur.random);
      w.secrets.push_back(std::move(egs));
    }
    MlsMessage m;
    m.wire_format = WireFormat::Welcome;
    m.body = std::move(w);
    out.welcome = encode(m);
  }
  next->prune_node_keys();
  // Set last, so a failure above leaves no half-built commit pending.
  cur.pending = std::move(next);
  return out;
}

bool Group::has_pending_commit() const { return state_->pending != nullptr; }

// Move assignment releases the inner pointer before it destroys the old State, so moving out of
// the object being replaced works. The old epoch's secrets are wiped on the way.
void Group::merge_pending_commit() {
  if (!state_->pending) throw state_error("no pending commit to merge");
  state_ = std::move(state_->pending);
}

// Keeps the group in its current epoch. Calling it with nothing pending does nothing.
void Group::clear_pending_commit() { state_->pending.reset(); }

// Application data is returned at once, whereas a commit is fully checked and then only staged, so
// the caller can inspect it before merge_staged_commit. An own pending commit does not block this:
// when another member's commit came first, merging that one discards ours.
Received Group::process(std::span<const std::uint8_t> bytes) {
  State& cur = *state_;
  cur.require_active();
  if (cur.staged) throw state_error("a received commit is already staged");
  const Suite& s = *cur.s;
  const MlsMessage m = decode_mls_message(bytes);
  // Keys consumed while decrypting stay consumed only when the message is accepted.
  SecretTree saved = cur.secret_tree;
  // A failure of whatever type restores the ratchets below. Otherwise a damaged message could use
  // up the key for a generation, and the real message with that generation could then no longer be
  // read.
  try {
    const auto u = cur.unframe(m);
    Received out;
    out.sender = u.content.sender.index;
    out.authenticated_data = u.content.authenticated_data;
    if (u.content.content_type == ContentType::Application) {
      out.kind = ReceivedKind::Application;
      out.application_data = u.content.application_data;
      return out;
    }
    if (u.content.content_type == ContentType::Proposal) {
      // Proposals by reference are not used by these groups: only inline proposals in Commits.
      throw invalid("standalone proposals are not accepted; commit them inline");
    }
    out.kind = ReceivedKind::Commit;
    const Commit& commit = *u.content.commit;
    const std::uint32_t committer = u.content.sender.index;
    std::vector<RemoveProposal> removes;
    std::vector<KeyPackage> adds;
    for (const auto& p : commit.proposals) {
      if (!p.proposal) throw invalid("commit refers to a proposal this member has not seen");
      if (const auto* a = std::get_if<AddProposal>(&*p.proposal)) {
        adds.push_back(a->key_package);
      } else if (const auto* r = std::get_if<RemoveProposal>(&*p.proposal)) {
        removes.push_back(*r);
      } else {
        throw invalid("commit carries a proposal type these groups do not use");
      }
    }
    // An Add can go without new keys, but a Remove must replace those the removed member knew, and
    // an empty commit has no purpose besides refreshing keys. One Add without a path passes; one
    // Add and one Remove without a path does not.
    const bool path_required = !removes.empty() || commit.proposals.empty();
    if (path_required && !commit.path) throw invalid("commit lacks a required update path");

    auto next = cur.clone();
    RatchetTree& tree = next->tree;
    // Lifetimes are checked against the receiver's clock at the time of processing, so a
    // KeyPackage that has expired since the commit was made is refused here.
    const auto added = apply_membership(s, tree, cur.suite_id, committer, removes, adds, now_seconds());
    const bool removed_self = std::any_of(removes.begin(), removes.end(),
                                          [&](const RemoveProposal& r) { return r.removed == cur.own_leaf; });
    GroupContext provisional = cur.ctx;
    provisional.epoch = cur.ctx.epoch + 1;
    // Stays zero when the commit has no path, which is the value the protocol sets for that case.
    Bytes commit_secret(s.nh(), 0);
    if (commit.path) {
      const UpdatePath& path = *commit.path;
      const LeafNode& leaf = path.leaf_node;
      if (leaf.source != LeafNodeSource::Commit) throw invalid("update path leaf is not of commit source");
      check_leaf_common(s, leaf, cur.suite_id);
      // The signed bytes include the group id and the committer's index, so a leaf taken from
      // another group or position fails.
      if (!s.verify_with_label(leaf.signature_key, "LeafNodeTBS", leaf_node_tbs(leaf, cur.ctx.group_id, committer),
                               leaf.signature)) {
        throw crypto_fail("update path leaf signature does not verify");
      }
      // Looks at the tree after Removes and Adds, so the keys of new members count too. The
      // committer's own slot is skipped because it is about to be replaced.
      for (std::uint32_t i = 0; i < tree.leaf_count(); ++i) {
        const LeafNode* other = tree.leaf(i);
        if (other != nullptr && i != committer && other->encryption_key == leaf.encryption_key) {
          throw invalid("update path leaf repeats an encryption key in the group");
        }
      }
      tree.blank_direct_path(committer);
      const auto fdp = tree.filtered_direct_path(committer);
      // The loops below pair fdp[i] with path.nodes[i], so the lengths must agree before indexing.
      if (fdp.size() != path.nodes.size()) throw invalid("update path length does not match the tree");
      for (std::size_t i = 0; i < fdp.size(); ++i) {
        if (!s.valid_public_key(path.nodes[i].encryption_key)) throw invalid("update path key is not a valid KEM key");
        tree.node(fdp[i]).parent = ParentNode{path.nodes[i].encryption_key, {}, {}};
      }
      // Recomputed from this member's own tree. A match with the value in the signed leaf shows
      // that the committer built its path over the same tree.
      const Bytes leaf_parent_hash = tree.set_path_parent_hashes(s, committer);
      if (leaf_parent_hash != leaf.parent_hash) throw invalid("update path parent hash does not verify");
      tree.node(2 * committer).leaf = leaf;
      provisional.tree_hash = tree.tree_hash(s);
      // A removed member has no leaf left and no ciphertext meant for it, so it checks the public
      // part of the path and stops there.
      if (!removed_self) {
        // The node where the committer's path meets ours holds the secret encrypted to us.
        const std::uint32_t lca = treemath::common_ancestor(2 * committer, 2 * cur.own_leaf);
        const auto at = std::find(fdp.begin(), fdp.end(), lca);
        if (at == fdp.end()) throw invalid("update path does not cover this member");
        const std::size_t i = static_cast<std::size_t>(at - fdp.begin());
        // Gives the same nodes in the same order as the committer's loop, so the j-th ciphertext
        // belongs to res[j].
        const auto res = resolution_excluding(tree, copath_child(lca, 2 * committer), added);
        if (res.size() != path.nodes[i].encrypted_path_secret.size()) {
          throw invalid("update path node has the wrong number of ciphertexts");
        }
        // Looks for a node whose private key this member holds. Comparing the public key as well
        // avoids a key that was left from an earlier occupant of that node. If res is nodes 4 and
        // 6 and this member holds node 6, the slot is 1.
        std::optional<std::size_t> slot;
        for (std::size_t j = 0; j < res.size() && !slot; ++j) {
          const auto key = cur.node_keys.find(res[j]);
          if (key != cur.node_keys.end() && tree.node(res[j]).encryption_key() == key->second.public_key) slot = j;
        }
        if (!slot) throw state_error("no key of this member decrypts the update path");
        const PrivateKey& pk = cur.node_keys.at(res[*slot]);
        // The context must equal the committer's byte for byte: next epoch, new tree hash, old
        // confirmed transcript hash.
        Bytes ps = s.decrypt_with_label(pk.private_key, pk.public_key, "UpdatePathNode", encode(provisional),
                                        path.nodes[i].encrypted_path_secret[*slot]);
        // Climbs from the shared node towards the root. The decrypted secret serves the first node
        // as it is and is advanced once for each one after. Comparing public keys catches a
        // committer whose secrets and published keys do not match.
        for (std::size_t j = i; j < fdp.size(); ++j) {
          if (j > i) ps = s.derive_secret(ps, "path");
          const KemKeyPair kp = s.derive_key_pair(s.derive_secret(ps, "node"));
          if (kp.public_key != path.nodes[j].encryption_key) throw crypto_fail("path secret does not match the path's public key");
          next->node_keys[fdp[j]] = {kp.private_key, kp.public_key};
        }
        // One step past the last path node, the same place in the chain where the committer takes
        // it.
        commit_secret = s.derive_secret(ps, "path");
      }
    } else {
      // Even without a path, Adds have changed the tree.
      provisional.tree_hash = tree.tree_hash(s);
    }
    next->ctx = provisional;
    next->ctx.confirmed_transcript_hash =
        confirmed_hash(s, cur.interim_transcript_hash, u.wire_format, u.content, u.auth.signature);
    out.new_epoch = next->ctx.epoch;
    // A removed member cannot compute the new epoch's secrets, so no key schedule runs and the
    // confirmation tag goes unchecked. Once this State is merged, require_active stops committing,
    // processing, sending and exporting, while the plain accessors still answer.
    if (removed_self) {
      next->active = false;
      next->node_keys.clear();
      out.removes_self = true;
    } else {
      const KeySchedule k = run_key_schedule(s, cur.secrets.init_secret, commit_secret, next->ctx);
      // The last and widest check: the tag matches only if both sides hold the same tree,
      // transcript, old init secret and commit secret.
      if (s.mac(k.epoch.confirmation_key, next->ctx.confirmed_transcript_hash) != u.auth.confirmation_tag) {
        throw crypto_fail("commit confirmation tag does not verify");
      }
      next->interim_transcript_hash =
          interim_hash(s, next->ctx.confirmed_transcript_hash, u.auth.confirmation_tag);
      next->start_epoch(k.epoch);
      // The commit may have blanked or rekeyed nodes above this member, and keys for such nodes
      // must not be carried into the new epoch.
      next->prune_node_keys();
    }
    cur.staged = std::move(next);
    return out;
  } catch (...) {
    cur.secret_tree = std::move(saved);
    throw;
  }
}

bool Group::has_staged_commit() const { return state_->staged != nullptr; }

// Replaces the whole State, so an own commit that was pending against the old epoch disappears
// with it.
void Group::merge_staged_commit() {
  if (!state_->staged) throw state_error("no staged commit to merge");
  state_ = std::move(state_->staged);
}

// Drops the parked epoch and stays in the current one. The message had been accepted, so the
// ratchet steps it used are not rolled back.
void Group::clear_staged_commit() { state_->staged.reset(); }

// Enters a group from a Welcome in a fixed order: find and decrypt this member's secrets, use them
// to open the GroupInfo, check the tree it carries, locate the own leaf, then derive the epoch and
// compare the confirmation tag. The Group is constructed at the very end, so a failed join leaves
// nothing behind.
Group Group::join(std::span<const std::uint8_t> welcome_bytes, const KeyPackageBundle& own,
                  const GroupConfig& config, const RandomFill& random_fill) {
  const MlsMessage m = decode_mls_message(welcome_bytes);
  if (m.wire_format != WireFormat::Welcome) throw invalid("message is not a Welcome");
  const Welcome& w = std::get<Welcome>(m.body);
  const KeyPackage kp = parse_key_package_message(own.message);
  if (w.cipher_suite != kp.cipher_suite) throw invalid("Welcome is for another cipher suite");
  const Suite& s = suite(w.cipher_suite);
  // One Welcome can address several new members; the hash of the own KeyPackage picks out the
  // right entry.
  const Bytes ref = s.ref_hash(kKeyPackageRefLabel, encode(kp));
  const EncryptedGroupSecrets* mine = nullptr;
  for (const auto& e : w.secrets) {
    if (e.new_member == ref) mine = &e;
  }
  if (mine == nullptr) throw state_error("Welcome holds no secrets for this KeyPackage");
  const Bytes gs_bytes = s.decrypt_with_label(own.init_private_key, kp.init_key, "Welcome",
                                              w.encrypted_group_info, mine->encrypted_group_secrets);
  Reader gr(gs_bytes);
  const GroupSecrets gs = read_group_secrets(gr);
  gr.expect_end();
  // Repeats the middle of run_key_schedule to get the welcome secret. The epoch itself has to
  // wait, because its context is inside the GroupInfo still to be opened.
  const Bytes member = member_secret_of(s, gs.joiner_secret);
  const Bytes welcome_secret = s.derive_secret(member, "welcome");
  const Bytes gi_bytes = s.open(welcome_key_of(s, welcome_secret), welcome_nonce_of(s, welcome_secret), {},
                                w.encrypted_group_info);
  Reader ir(gi_bytes);
  const GroupInfo gi = read_group_info(ir);
  ir.expect_end();
  if (gi.group_context.cipher_suite != w.cipher_suite || gi.group_context.version != kProtocolMls10) {
    throw invalid("GroupInfo names another suite or version");
  }
  const Extension* tree_ext = nullptr;
  for (const auto& e : gi.extensions) {
    if (e.type == kExtRatchetTree) tree_ext = &e;
  }
  if (tree_ext == nullptr) throw invalid("Welcome carries no ratchet tree");
  auto st = std::make_unique<State>();
  st->suite_id = w.cipher_suite;
  st->s = &s;
  st->config = config;
  st->random = pick(random_fill);
  st->tree = RatchetTree::decode(tree_ext->data);
  const LeafNode* signer = st->tree.leaf(gi.signer);
  if (signer == nullptr) throw invalid("GroupInfo signer is not a member");
  if (!s.verify_with_label(signer->signature_key, "GroupInfoTBS", group_info_tbs(gi), gi.signature)) {
    throw crypto_fail("GroupInfo signature does not verify");
  }
  // Ties the received tree to the signed group context; the parent hash check then tests how its
  // inner nodes fit together.
  if (st->tree.tree_hash(s) != gi.group_context.tree_hash) throw invalid("ratchet tree does not match the tree hash");
  if (!st->tree.parent_hashes_valid(s)) throw invalid("ratchet tree parent hashes do not verify");
  for (std::uint32_t i = 0; i < st->tree.leaf_count(); ++i) {
    const LeafNode* leaf = st->tree.leaf(i);
    if (leaf == nullptr) continue;
    // Index and group id are passed for each leaf. By the protocol they enter the signed bytes of
    // commit and update leaves, not those that still come from a KeyPackage.
    if (!s.verify_with_label(leaf->signature_key, "LeafNodeTBS", leaf_node_tbs(*leaf, gi.group_context.group_id, i),
                             leaf->signature)) {
      throw crypto_fail("a leaf of the ratchet tree has a bad signature");
    }
  }
  // Searches for the exact leaf from the KeyPackage, so the private key stored next belongs to the
  // node it is filed under.
  const auto own_leaf = st->tree.find_leaf(kp.leaf_node);
  if (!own_leaf) throw invalid("the ratchet tree does not hold this member's leaf");
  st->own_leaf = *own_leaf;
  st->signature_private_key = own.signature_private_key;
  st->node_keys[2 * *own_leaf] = {own.encryption_private_key, kp.leaf_node.encryption_key};
  // Repeats the climb in process: start at the lowest node shared with the signer and derive
  // upwards, comparing each public key with the tree. Without a path secret, the member begins
  // with its leaf key alone.
  if (gs.path_secret) {
    const auto fdp = st->tree.filtered_direct_path(gi.signer);
    const std::uint32_t lca = treemath::common_ancestor(2 * gi.signer, 2 * *own_leaf);
    const auto at = std::find(fdp.begin(), fdp.end(), lca);
    if (at == fdp.end()) throw invalid("Welcome path secret does not match the tree");
    Bytes ps = *gs.path_secret;
    for (auto it = at; it != fdp.end(); ++it) {
      if (it != at) ps = s.derive_secret(ps, "path");
      const KemKeyPair k = s.derive_key_pair(s.derive_secret(ps, "node"));
      const TreeNode& n = st->tree.node(*it);
      if (n.blank() || n.encryption_key() != k.public_key) throw crypto_fail("Welcome path secret does not match the tree");
      st->node_keys[*it] = {k.private_key, k.public_key};
    }
  }
  st->ctx = gi.group_context;
  // Tree and config are set by now, as start_epoch requires.
  st->start_epoch(epoch_from_joiner(s, gs.joiner_secret, st->ctx));
  if (s.mac(st->secrets.confirmation_key, st->ctx.confirmed_transcript_hash) != gi.confirmation_tag) {
    throw crypto_fail("GroupInfo confirmation tag does not verify");
  }
  // Needed to follow the next commit, whose transcript continues from this hash.
  st->interim_transcript_hash = interim_hash(s, st->ctx.confirmed_transcript_hash, gi.confirmation_tag);
  return Group(std::move(st));
}

std::vector<std::uint8_t> Group::protect(std::span<const std::uint8_t> data,
                                         std::span<const std::uint8_t> authenticated_data) {
  State& cur = *state_;
  cur.require_active();
  // A message sent now would belong to an epoch the group may be leaving, and members who had
  // already moved on would refuse it.
  if (cur.pending || cur.staged) throw state_error("finish the pending commit before sending");
  FramedContent content;
  content.group_id = cur.ctx.group_id;
  content.epoch = cur.ctx.epoch;
  content.sender = {SenderType::Member, cur.own_leaf};
  content.authenticated_data = to_bytes(authenticated_data);
  content.content_type = ContentType::Application;
  content.application_data = to_bytes(data);
  FramedContentAuthData auth;
  // Signed for PrivateMessage without looking at the configuration, because frame encrypts
  // application data in either case.
  auth.signature = cur.s->sign_with_label(cur.signature_private_key, "FramedContentTBS",
                                          framed_content_tbs(WireFormat::PrivateMessage, content, &cur.ctx));
  return cur.frame(content, auth);
}

// Gives members of the same epoch the same secret for use outside the group. The label separates
// uses, and the context is hashed so its length does not matter. The value changes with the epoch,
// so it must be fetched again after a merge.
std::vector<std::uint8_t> Group::export_secret(std::string_view label,
                                               std::span<const std::uint8_t> context,
                                               std::size_t length) const {
  const State& cur = *state_;
  cur.require_active();
  const Suite& s = *cur.s;
  return s.expand_with_label(s.derive_secret(cur.secrets.exporter_secret, label), "exported",
                             s.hash(context), length);
}

std::vector<std::uint8_t> Group::epoch_authenticator() const { return state_->secrets.epoch_authenticator; }
std::uint16_t Group::cipher_suite() const { return state_->suite_id; }
// Like the other accessors, it describes the current epoch; a pending or staged commit shows up
// only after its merge.
std::uint64_t Group::epoch() const { return state_->ctx.epoch; }
const std::vector<std::uint8_t>& Group::group_id() const { return state_->ctx.group_id; }
std::uint32_t Group::own_leaf_index() const { return state_->own_leaf; }
bool Group::active() const { return state_->active; }
std::vector<std::uint8_t> Group::tree_hash() const { return state_->ctx.tree_hash; }

namespace {

Member member_of_leaf(std::uint32_t leaf_index, const LeafNode& leaf) {
  return {leaf_index, leaf.credential.type, leaf.credential.identity, leaf.encryption_key,
          leaf.signature_key};
}

}  // namespace

// Lists members by ascending leaf index and skips blank leaves, so a position in the result is not
// a leaf index. With leaves 0 and 2 filled, the second entry has leaf_index 2.
std::vector<Member> Group::members() const {
  std::vector<Member> out;
  const RatchetTree& t = state_->tree;
  for (std::uint32_t i = 0; i < t.leaf_count(); ++i) {
    if (const LeafNode* leaf = t.leaf(i)) out.push_back(member_of_leaf(i, *leaf));
  }
  return out;
}

// Turns raw identity bytes into text, in the order of members(). For exact matching use
// leaf_of_identity, which compares the bytes.
std::vector<std::string> group_member_identities(const Group& group) {
  std::vector<std::string> out;
  out.reserve(4);
  for (const Member& m : group.members()) {
    out.push_back(base::utf8_lossy(
        std::string_view(reinterpret_cast<const char*>(m.identity.data()), m.identity.size())));
  }
  return out;
}

// Returns the lowest matching leaf. Adding members checks for repeated keys but not repeated
// identities, so there may be further matches.
std::optional<std::uint32_t> Group::leaf_of_identity(std::span<const std::uint8_t> identity) const {
  for (const auto& m : members()) {
    // The four-iterator form compares lengths too, so a mere prefix does not match.
    if (std::equal(m.identity.begin(), m.identity.end(), identity.begin(), identity.end())) return m.leaf_index;
  }
  return std::nullopt;
}

// --- durable form ------------------------------------------------------------------------------

namespace {
// Raise this when the layout in write_state changes; read_state refuses other versions instead of
// misreading them.
constexpr std::uint8_t kStateVersion = 1;
constexpr std::array<std::uint8_t, 4> kStateMagic{'F', 'M', 'L', 'S'};
}  // namespace

// Fields are written without names, so read_state must take them in this exact order. The random
// source and commits in flight are not written. The output contains private keys and epoch secrets
// as they are, so whoever stores it must guard it as key material.
void Group::State::write_state(Writer& w) const {
  w.raw(kStateMagic);
  w.u8(kStateVersion);
  w.u16(suite_id);
  w.u8(config.encrypt_handshake ? 1 : 0);
  w.u32(config.padding);
  w.u32(config.out_of_order_tolerance);
  w.u32(config.maximum_forward_distance);
  write(w, ctx);
  tree.write_state(w);
  w.u32(own_leaf);
  w.u8(active ? 1 : 0);
  w.opaque(signature_private_key);
  w.u32(static_cast<std::uint32_t>(node_keys.size()));
  for (const auto& [node, key] : node_keys) {
    w.u32(node);
    w.opaque(key.private_key);
    w.opaque(key.public_key);
  }
  secrets.write(w);
  w.opaque(interim_transcript_hash);
  secret_tree.write_state(w);
}

// Leaves the random source unset; load supplies it before the State is used.
std::unique_ptr<Group::State> Group::State::read_state(Reader& r) {
  const View magic = r.raw(4);
  if (!std::equal(magic.begin(), magic.end(), kStateMagic.begin())) {
    throw MlsError(MlsError::Kind::Storage, "stored MLS group state has the wrong magic");
  }
  const std::uint8_t version = r.u8();
  if (version != kStateVersion) {
    throw MlsError(MlsError::Kind::Storage, "stored MLS group state has version " + std::to_string(version));
  }
  auto st = std::make_unique<State>();
  st->suite_id = r.u16();
  // Looked up early because reading the secret tree at the end needs the suite.
  st->s = &suite(st->suite_id);
  st->config.encrypt_handshake = r.u8() != 0;
  st->config.padding = r.u32();
  st->config.out_of_order_tolerance = r.u32();
  st->config.maximum_forward_distance = r.u32();
  st->ctx = read_group_context(r);
  st->tree = RatchetTree::read_state(r);
  st->own_leaf = r.u32();
  st->active = r.u8() != 0;
  st->signature_private_key = r.opaque();
  const std::uint32_t n = r.u32();
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t node = r.u32();
    PrivateKey k;
    k.private_key = r.opaque();
    k.public_key = r.opaque();
    st->node_keys[node] = std::move(k);
  }
  st->secrets = EpochSecrets::read(r);
  st->interim_transcript_hash = r.opaque();
  st->secret_tree = SecretTree::read_state(*st->s, r);
  return st;
}

// Refuses while a commit is in flight, because write_state would drop it without a word. The
// ratchets are part of the saved bytes, so a copy taken before a protect() call would bring back
// their earlier position.
std::vector<std::uint8_t> Group::save() const {
  if (state_->pending || state_->staged) throw state_error("cannot save a group with a commit in flight");
  Writer w;
  state_->write_state(w);
  return w.take();
}

// Bytes left over after the State count as damage. Other kinds of MlsError, such as those from
// decoding, are turned into Storage errors, so the caller sees one kind for stored data that
// cannot be used.
Group Group::load(std::span<const std::uint8_t> bytes, const RandomFill& random) {
  try {
    Reader r(bytes);
    auto st = State::read_state(r);
    r.expect_end();
    st->random = pick(random);
    return Group(std::move(st));
  } catch (const MlsError& e) {
    if (e.kind() == MlsError::Kind::Storage) throw;
    throw MlsError(MlsError::Kind::Storage, std::string("stored MLS group state does not load: ") + e.what());
  }
}

}  // namespace fenra::edge::mls
