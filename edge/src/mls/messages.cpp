/*
 * Encodes and decodes MLS protocol structures through Writer and Reader cursors, building larger
 * structures from smaller ones up to MlsMessage. Reads mirror writes field by field, so a change
 * of order or width on one side must be made on the other. The body helpers are shared by the full
 * writers and the tbs functions, which keeps the signed bytes equal to the fields sent. In a
 * message, the wire format number picks the body, and decode_mls_message handles a buffer that
 * holds exactly one message. Signatures and tags are only carried here as bytes; checking them is
 * left to the caller.
 */
#include "messages.hpp"

namespace fenra::edge::mls {
namespace {

MlsError bad(const char* what) { return MlsError(MlsError::Kind::Decode, what); }

void write_u16s(Writer& w, const std::vector<std::uint16_t>& v) {
  w.vec([&](Writer& in) {
    for (auto x : v) in.u16(x);
  });
}

// The vector carries no element count, so reading runs until the sub-reader is used up: a 6-byte
// body gives three values and an empty one gives an empty list.
std::vector<std::uint16_t> read_u16s(Reader& r) {
  Reader in = r.vec();
  std::vector<std::uint16_t> out;
  while (!in.empty()) out.push_back(in.u16());
  return out;
}

// The five lists share one encoding, so swapping two of them would still parse but put the values
// in the wrong fields. The order must match the Capabilities writer.
Capabilities read_capabilities(Reader& r) {
  Capabilities c;
  c.versions = read_u16s(r);
  c.cipher_suites = read_u16s(r);
  c.extensions = read_u16s(r);
  c.proposals = read_u16s(r);
  c.credentials = read_u16s(r);
  return c;
}

// Holds the leaf fields up to, but not including, the signature, so that write and leaf_node_tbs
// cannot drift apart.
void write_leaf_body(Writer& w, const LeafNode& v) {
  w.opaque(v.encryption_key);
  w.opaque(v.signature_key);
  write(w, v.credential);
  write(w, v.capabilities);
  w.u8(static_cast<std::uint8_t>(v.source));
  // The source byte just written tells the reader which fields follow: two u64 times for
  // KeyPackage, nothing for Update, a parent hash for Commit.
  switch (v.source) {
    case LeafNodeSource::KeyPackage:
      w.u64(v.lifetime.not_before);
      w.u64(v.lifetime.not_after);
      break;
    case LeafNodeSource::Update:
      break;
    case LeafNodeSource::Commit:
      w.opaque(v.parent_hash);
      break;
  }
  write(w, v.extensions);
}

void write_key_package_body(Writer& w, const KeyPackage& v) {
  w.u16(v.version);
  w.u16(v.cipher_suite);
  w.opaque(v.init_key);
  write(w, v.leaf_node);
  write(w, v.extensions);
}

// The signer index is part of the body and so is covered by the signature that write appends.
void write_group_info_body(Writer& w, const GroupInfo& v) {
  write(w, v.group_context);
  write(w, v.extensions);
  w.opaque(v.confirmation_tag);
  w.u32(v.signer);
}

// The caller must have set the member that content_type selects, since proposal and commit are
// dereferenced directly.
void write_content_body(Writer& w, const FramedContent& v) {
  switch (v.content_type) {
    case ContentType::Application:
      w.opaque(v.application_data);
      break;
    case ContentType::Proposal:
      write(w, *v.proposal);
      break;
    case ContentType::Commit:
      write(w, *v.commit);
      break;
  }
}

ContentType read_content_type(Reader& r) {
  const std::uint8_t t = r.u8();
  // The range is checked before the cast so that the switches on ContentType only meet known
  // values after decoding; 0 and 4 both throw.
  if (t < 1 || t > 3) throw bad("unknown content type");
  return static_cast<ContentType>(t);
}

}  // namespace

void write(Writer& w, const Extension& v) {
  w.u16(v.type);
  w.opaque(v.data);
}

void write(Writer& w, const std::vector<Extension>& v) {
  w.vec([&](Writer& in) {
    for (const auto& e : v) write(in, e);
  });
}

std::vector<Extension> read_extensions(Reader& r) {
  Reader in = r.vec();
  std::vector<Extension> out;
  while (!in.empty()) {
    Extension e;
    e.type = in.u16();
    e.data = in.opaque();
    // A type may occur once per list. With types 5, 7, 5 the third entry matches the first and
    // throws Invalid rather than Decode, since the bytes parse but the content breaks a rule. The
    // scan is quadratic in the number of extensions.
    for (const auto& prior : out) {
      if (prior.type == e.type) throw MlsError(MlsError::Kind::Invalid, "duplicate extension type");
    }
    out.push_back(std::move(e));
  }
  return out;
}

void write(Writer& w, const Credential& v) {
  w.u16(v.type);
  if (v.type == kCredentialBasic) {
    w.opaque(v.identity);
  } else if (v.type == kCredentialX509) {
    w.vec([&](Writer& in) {
      for (const auto& c : v.certificates) in.opaque(c);
    });
  } else {
    // The type has already been written at this point, so the contents of w should be discarded
    // when this throws.
    throw MlsError(MlsError::Kind::Invalid, "unsupported credential type");
  }
}

Credential read_credential(Reader& r) {
  Credential c;
  c.type = r.u16();
  if (c.type == kCredentialBasic) {
    c.identity = r.opaque();
  } else if (c.type == kCredentialX509) {
    Reader in = r.vec();
    while (!in.empty()) c.certificates.push_back(in.opaque());
  } else {
    // The layout of an unknown credential is not known, so it cannot be skipped to reach the
    // fields after it.
    throw bad("unsupported credential type");
  }
  return c;
}

void write(Writer& w, const Capabilities& v) {
  write_u16s(w, v.versions);
  write_u16s(w, v.cipher_suites);
  write_u16s(w, v.extensions);
  write_u16s(w, v.proposals);
  write_u16s(w, v.credentials);
}

void write(Writer& w, const LeafNode& v) {
  write_leaf_body(w, v);
  w.opaque(v.signature);
}

LeafNode read_leaf_node(Reader& r) {
  LeafNode v;
  v.encryption_key = r.opaque();
  v.signature_key = r.opaque();
  v.credential = read_credential(r);
  v.capabilities = read_capabilities(r);
  const std::uint8_t source = r.u8();
  if (source < 1 || source > 3) throw bad("unknown leaf node source");
  v.source = static_cast<LeafNodeSource>(source);
  // Mirrors the switch in write_leaf_body. For an Update leaf neither branch runs, and lifetime
  // and parent_hash keep their initial values.
  if (v.source == LeafNodeSource::KeyPackage) {
    v.lifetime.not_before = r.u64();
    v.lifetime.not_after = r.u64();
  } else if (v.source == LeafNodeSource::Commit) {
    v.parent_hash = r.opaque();
  }
  v.extensions = read_extensions(r);
  v.signature = r.opaque();
  return v;
}

// Builds the bytes a leaf signature covers. A KeyPackage leaf is made before it belongs to a
// group, so group_id and leaf_index are ignored for it; for the other sources they tie the
// signature to one group and one position in the tree.
Bytes leaf_node_tbs(const LeafNode& v, View group_id, std::uint32_t leaf_index) {
  Writer w;
  write_leaf_body(w, v);
  if (v.source != LeafNodeSource::KeyPackage) {
    w.opaque(group_id);
    w.u32(leaf_index);
  }
  return w.take();
}

void write(Writer& w, const ParentNode& v) {
  w.opaque(v.encryption_key);
  w.opaque(v.parent_hash);
  w.vec([&](Writer& in) {
    for (auto x : v.unmerged_leaves) in.u32(x);
  });
}

ParentNode read_parent_node(Reader& r) {
  ParentNode v;
  v.encryption_key = r.opaque();
  v.parent_hash = r.opaque();
  Reader in = r.vec();
  while (!in.empty()) v.unmerged_leaves.push_back(in.u32());
  return v;
}

void write(Writer& w, const KeyPackage& v) {
  write_key_package_body(w, v);
  w.opaque(v.signature);
}

// Gives the same bytes as the KeyPackage writer without the trailing signature. The nested leaf is
// included with its own signature, so the leaf must be signed first.
Bytes key_package_tbs(const KeyPackage& v) {
  Writer w;
  write_key_package_body(w, v);
  return w.take();
}

KeyPackage read_key_package(Reader& r) {
  KeyPackage v;
  v.version = r.u16();
  v.cipher_suite = r.u16();
  v.init_key = r.opaque();
  v.leaf_node = read_leaf_node(r);
  v.extensions = read_extensions(r);
  v.signature = r.opaque();
  return v;
}

// This encoding also goes into GroupInfo and into framed_content_tbs, so changing it changes what
// signatures cover.
void write(Writer& w, const GroupContext& v) {
  w.u16(v.version);
  w.u16(v.cipher_suite);
  w.opaque(v.group_id);
  w.u64(v.epoch);
  w.opaque(v.tree_hash);
  w.opaque(v.confirmed_transcript_hash);
  write(w, v.extensions);
}

GroupContext read_group_context(Reader& r) {
  GroupContext v;
  v.version = r.u16();
  v.cipher_suite = r.u16();
  v.group_id = r.opaque();
  v.epoch = r.u64();
  v.tree_hash = r.opaque();
  v.confirmed_transcript_hash = r.opaque();
  v.extensions = read_extensions(r);
  return v;
}

// The alternative held by the variant decides the type number. An unsupported one throws before
// anything is written.
void write(Writer& w, const Proposal& v) {
  if (const auto* add = std::get_if<AddProposal>(&v)) {
    w.u16(kProposalAdd);
    write(w, add->key_package);
  } else if (const auto* upd = std::get_if<UpdateProposal>(&v)) {
    w.u16(kProposalUpdate);
    write(w, upd->leaf_node);
  } else if (const auto* rem = std::get_if<RemoveProposal>(&v)) {
    w.u16(kProposalRemove);
    w.u32(rem->removed);
  } else {
    throw MlsError(MlsError::Kind::Invalid, "cannot encode an unsupported proposal type");
  }
}

Proposal read_proposal(Reader& r) {
  const std::uint16_t type = r.u16();
  switch (type) {
    case kProposalAdd:
      return AddProposal{read_key_package(r)};
    case kProposalUpdate:
      return UpdateProposal{read_leaf_node(r)};
    case kProposalRemove:
      return RemoveProposal{r.u32()};
    default:
      // Other proposal bodies have their own layouts; without them the rest of the message
      // cannot be parsed.
      throw MlsError(MlsError::Kind::Decode, "unsupported proposal type " + std::to_string(type));
  }
}

void write(Writer& w, const HpkeCiphertext& v) {
  w.opaque(v.kem_output);
  w.opaque(v.ciphertext);
}

HpkeCiphertext read_hpke_ciphertext(Reader& r) {
  HpkeCiphertext v;
  v.kem_output = r.opaque();
  v.ciphertext = r.opaque();
  return v;
}

void write(Writer& w, const Commit& v) {
  w.vec([&](Writer& in) {
    for (const auto& p : v.proposals) {
      // A proposal held by value takes precedence: it is written with tag 1, and reference is then
      // ignored. Without one, the reference follows tag 2.
      if (p.proposal) {
        in.u8(1);
        write(in, *p.proposal);
      } else {
        in.u8(2);
        in.opaque(p.reference);
      }
    }
  });
  // The path is preceded by a presence marker, which read_commit consumes with read_presence.
  write_optional(w, v.path, [](Writer& out, const UpdatePath& path) {
    write(out, path.leaf_node);
    out.vec([&](Writer& in) {
      for (const auto& n : path.nodes) {
        in.opaque(n.encryption_key);
        // Ciphertexts get their own vector inside the node vector, so the reader can tell where
        // one node's list ends and the next node's key begins.
        in.vec([&](Writer& cts) {
          for (const auto& ct : n.encrypted_path_secret) write(cts, ct);
        });
      }
    });
  });
}

Commit read_commit(Reader& r) {
  Commit v;
  Reader props = r.vec();
  while (!props.empty()) {
    const std::uint8_t t = props.u8();
    ProposalOrRef p;
    if (t == 1) {
      // Reads from props, not r, so that proposals are taken from within their own vector and r
      // stays positioned at the path marker.
      p.proposal = read_proposal(props);
    } else if (t == 2) {
      p.reference = props.opaque();
    } else {
      throw bad("unknown proposal-or-reference type");
    }
    v.proposals.push_back(std::move(p));
  }
  if (read_presence(r)) {
    UpdatePath path;
    path.leaf_node = read_leaf_node(r);
    Reader nodes = r.vec();
    while (!nodes.empty()) {
      UpdatePathNode n;
      n.encryption_key = nodes.opaque();
      Reader cts = nodes.vec();
      while (!cts.empty()) n.encrypted_path_secret.push_back(read_hpke_ciphertext(cts));
      path.nodes.push_back(std::move(n));
    }
    v.path = std::move(path);
  }
  return v;
}

void write(Writer& w, const Sender& v) {
  w.u8(static_cast<std::uint8_t>(v.type));
  // Only these two sender types have an index; the others are encoded as the type byte alone.
  // read_framed_content applies the same condition.
  if (v.type == SenderType::Member || v.type == SenderType::External) w.u32(v.index);
}

void write(Writer& w, const FramedContent& v) {
  w.opaque(v.group_id);
  w.u64(v.epoch);
  write(w, v.sender);
  w.opaque(v.authenticated_data);
  w.u8(static_cast<std::uint8_t>(v.content_type));
  write_content_body(w, v);
}

FramedContent read_framed_content(Reader& r) {
  FramedContent v;
  v.group_id = r.opaque();
  v.epoch = r.u64();
  const std::uint8_t st = r.u8();
  // Four sender types exist, so 0 and 5 are rejected before the cast.
  if (st < 1 || st > 4) throw bad("unknown sender type");
  v.sender.type = static_cast<SenderType>(st);
  if (v.sender.type == SenderType::Member || v.sender.type == SenderType::External) {
    v.sender.index = r.u32();
  }
  v.authenticated_data = r.opaque();
  v.content_type = read_content_type(r);
  switch (v.content_type) {
    case ContentType::Application:
      v.application_data = r.opaque();
      break;
    case ContentType::Proposal:
      v.proposal = read_proposal(r);
      break;
    case ContentType::Commit:
      v.commit = read_commit(r);
      break;
  }
  return v;
}

// Builds the bytes a message signature covers. The wire format is included, so a signature made
// for one format does not fit the same content sent in another.
Bytes framed_content_tbs(WireFormat wf, const FramedContent& content,
                         const GroupContext* context) {
  Writer w;
  w.u16(kProtocolMls10);
  w.u16(static_cast<std::uint16_t>(wf));
  write(w, content);
  // Member and NewMemberCommit senders also sign the group context, so a null context throws State
  // for them. For other senders context may be null and is ignored even when given.
  if (content.sender.type == SenderType::Member ||
      content.sender.type == SenderType::NewMemberCommit) {
    if (context == nullptr) throw MlsError(MlsError::Kind::State, "sender needs a group context");
    write(w, *context);
  }
  return w.take();
}

// The content type is passed in because the auth data does not record it. Only a Commit has a
// confirmation tag; for other types a tag that is set is not written.
void write_auth(Writer& w, ContentType type, const FramedContentAuthData& auth) {
  w.opaque(auth.signature);
  if (type == ContentType::Commit) w.opaque(auth.confirmation_tag);
}

FramedContentAuthData read_auth(Reader& r, ContentType type) {
  FramedContentAuthData a;
  a.signature = r.opaque();
  if (type == ContentType::Commit) a.confirmation_tag = r.opaque();
  return a;
}

// Entries pair an identifier of the new member with secrets encrypted for it, while the group info
// is encrypted once and follows the list.
void write(Writer& w, const Welcome& v) {
  w.u16(v.cipher_suite);
  w.vec([&](Writer& in) {
    for (const auto& s : v.secrets) {
      in.opaque(s.new_member);
      write(in, s.encrypted_group_secrets);
    }
  });
  w.opaque(v.encrypted_group_info);
}

Welcome read_welcome(Reader& r) {
  Welcome v;
  v.cipher_suite = r.u16();
  Reader in = r.vec();
  while (!in.empty()) {
    EncryptedGroupSecrets s;
    s.new_member = in.opaque();
    s.encrypted_group_secrets = read_hpke_ciphertext(in);
    v.secrets.push_back(std::move(s));
  }
  // Stays encrypted here; read_group_info applies only to the decrypted bytes.
  v.encrypted_group_info = r.opaque();
  return v;
}

void write(Writer& w, const GroupInfo& v) {
  write_group_info_body(w, v);
  w.opaque(v.signature);
}

Bytes group_info_tbs(const GroupInfo& v) {
  Writer w;
  write_group_info_body(w, v);
  return w.take();
}

GroupInfo read_group_info(Reader& r) {
  GroupInfo v;
  v.group_context = read_group_context(r);
  v.extensions = read_extensions(r);
  v.confirmation_tag = r.opaque();
  v.signer = r.u32();
  v.signature = r.opaque();
  return v;
}

void write(Writer& w, const GroupSecrets& v) {
  w.opaque(v.joiner_secret);
  write_optional(w, v.path_secret, [](Writer& out, const Bytes& s) { out.opaque(s); });
  // Writes an empty vector in the place of the pre-shared key list. It cannot be left out, because
  // read_group_secrets reads a vector there.
  w.vec([](Writer&) {});
}

GroupSecrets read_group_secrets(Reader& r) {
  GroupSecrets v;
  v.joiner_secret = r.opaque();
  if (read_presence(r)) v.path_secret = r.opaque();
  Reader psks = r.vec();
  // The list must be present but empty. A non-empty one is refused rather than skipped, since the
  // keys it names would be needed to join.
  if (!psks.empty()) {
    throw MlsError(MlsError::Kind::Invalid, "Welcome names pre-shared keys, which this group does not use");
  }
  return v;
}

// wire_format and the alternative held by body must agree: std::get throws std::bad_variant_access
// on a mismatch, by which time the four header bytes are already in w.
void write(Writer& w, const MlsMessage& v) {
  w.u16(kProtocolMls10);
  w.u16(static_cast<std::uint16_t>(v.wire_format));
  switch (v.wire_format) {
    case WireFormat::PublicMessage: {
      const auto& m = std::get<PublicMessage>(v.body);
      write(w, m.content);
      write_auth(w, m.content.content_type, m.auth);
      // Comes after the auth data and only for group members; read_mls_message tests the sender
      // type in the same way.
      if (m.content.sender.type == SenderType::Member) w.opaque(m.membership_tag);
      break;
    }
    case WireFormat::PrivateMessage: {
      const auto& m = std::get<PrivateMessage>(v.body);
      w.opaque(m.group_id);
      w.u64(m.epoch);
      w.u8(static_cast<std::uint8_t>(m.content_type));
      w.opaque(m.authenticated_data);
      w.opaque(m.encrypted_sender_data);
      w.opaque(m.ciphertext);
      break;
    }
    case WireFormat::Welcome:
      write(w, std::get<Welcome>(v.body));
      break;
    case WireFormat::GroupInfo:
      write(w, std::get<GroupInfo>(v.body));
      break;
    case WireFormat::KeyPackage:
      write(w, std::get<KeyPackage>(v.body));
      break;
  }
}

// Reads one message and leaves r just after it, so a message can be read from within a longer
// input.
MlsMessage read_mls_message(Reader& r) {
  if (r.u16() != kProtocolMls10) throw bad("unsupported protocol version");
  MlsMessage v;
  const std::uint16_t wf = r.u16();
  switch (wf) {
    case 1: {
      PublicMessage m;
      m.content = read_framed_content(r);
      // The content has to be read first, because its type decides whether a confirmation tag
      // follows the signature.
      m.auth = read_auth(r, m.content.content_type);
      if (m.content.sender.type == SenderType::Member) m.membership_tag = r.opaque();
      v.body = std::move(m);
      break;
    }
    case 2: {
      PrivateMessage m;
      m.group_id = r.opaque();
      m.epoch = r.u64();
      // The content type travels outside the ciphertext, so it is known and range-checked before
      // decryption.
      m.content_type = read_content_type(r);
      m.authenticated_data = r.opaque();
      m.encrypted_sender_data = r.opaque();
      m.ciphertext = r.opaque();
      v.body = std::move(m);
      break;
    }
    case 3:
      v.body = read_welcome(r);
      break;
    case 4:
      v.body = read_group_info(r);
      break;
    case 5:
      v.body = read_key_package(r);
      break;
    default:
      throw bad("unknown wire format");
  }
  // The cast comes after the switch, where wf is known to lie between 1 and 5 and body already
  // holds the matching alternative.
  v.wire_format = static_cast<WireFormat>(wf);
  return v;
}

MlsMessage decode_mls_message(View bytes) {
  Reader r(bytes);
  MlsMessage m = read_mls_message(r);
  // Leftover bytes after the message are an error here, unlike in read_mls_message.
  r.expect_end();
  return m;
}

}  // namespace fenra::edge::mls
