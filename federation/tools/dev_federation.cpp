// Mints the development federation's trust documents with fresh keys:
//
//   dev_federation CERT_DIR OUT_DIR REGISTRY_CLAIM_PATH MINTED_ON
//
// MINTED_ON (YYYY-MM-DD) dates the documents: the genesis drill is the day before it, so a node
// built from them reads its root's drill fresh for 90 days and stale from 180 (re-mint before).
// CERT_DIR holds, for each holder H of A1, B1, C1, the DER custody certificates the driver
// (tools/gen_dev_federation.py) issued under the development custody root: H.9c.der (the slot
// 9c attestation certificate) and H.chain0.der .. H.chain2.der (the chain above it, slot f9
// first). The tool makes a hybrid key pair (Ed25519 + ML-DSA-65) for each holder and for the
// canonical server, signs every record, custody statement, delegation row and authorization with
// them, and writes accord_holder_seed.json and canonical_seed.json into OUT_DIR through the
// node's own codecs, with accord_ceremony_keys.json: the public keys of the seated primaries and
// of fresh vaulted spares A2, B2, C2, and the accord family genesis (accord_genesis.json, the
// founders' co-signed family envelope) with the founder list it is pinned against
// (accord_founders.json). REGISTRY_CLAIM_PATH receives a test vector: a `registry`
// claim co-scrubbed by A1 and B1. The key pairs never leave this process: they are made from fresh
// random seeds, held in memory only and wiped when the process ends; nothing private is written.
//
// Every document is read back through the node's readers and the bundle's quorum checked
// before the tool reports success, so a document it writes is one the node accepts.

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fenra/base/encoding.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/canonical.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/codecs/genesis_bundle.hpp"
#include "fenra/codecs/row_hashes.hpp"
#include "fenra/codecs/signed_key_record.hpp"
#include "fenra/crypto/ed25519.hpp"
#include "fenra/crypto/hash.hpp"
#include "fenra/crypto/mldsa65.hpp"
#include "fenra/crypto/rng.hpp"
#include "fenra/federation/genesis/bundle.hpp"
#include "fenra/federation/genesis/seeds.hpp"
#include "fenra/federation/trust_root/root_charter.hpp"
#include "fenra/records/genesis_bundle.hpp"
#include "fenra/records/key_id.hpp"

namespace {

namespace json = fenra::base::json;
namespace crypto = fenra::crypto;
namespace records = fenra::records;
using fenra::base::base64_encode;
using fenra::base::hex_encode;
using fenra::base::parse_rfc3339;

// The instants the documents carry, at midnight UTC of three days ending on the minting day:
// the keys made two days before it, the rows (the genesis drill among them) asserted the day
// before, the bundle produced on it. The root's drill freshness is counted from the rows' day.
struct MintDates {
  std::string keys_made_at;       // "YYYY-MM-DDT00:00:00Z"
  std::string keys_made_at_text;  // "YYYY-MM-DDT00:00:00.000000000+00:00"
  std::string rows_asserted_at;   // "YYYY-MM-DDT00:00:00.000000Z"
  std::string rows_asserted_at_text;
  std::string produced_at;
};
MintDates g_dates;

std::string day_text(std::chrono::sys_days day) {
  const std::chrono::year_month_day ymd(day);
  char out[16];
  std::snprintf(out, sizeof out, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return out;
}

// `minted_on` is "YYYY-MM-DD". Throws std::invalid_argument for anything else.
MintDates mint_dates(std::string_view minted_on) {
  int y = 0;
  unsigned m = 0;
  unsigned d = 0;
  char tail = 0;
  const std::string text(minted_on);
  if (text.size() != 10 || std::sscanf(text.c_str(), "%4d-%2u-%2u%c", &y, &m, &d, &tail) != 3) {
    throw std::invalid_argument("minting day must read YYYY-MM-DD, got " + text);
  }
  const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(m),
                                        std::chrono::day(d)};
  if (!ymd.ok()) throw std::invalid_argument("no such day: " + text);
  const std::chrono::sys_days day(ymd);
  MintDates out;
  const std::string keys = day_text(day - std::chrono::days(2));
  const std::string rows = day_text(day - std::chrono::days(1));
  out.keys_made_at = keys + "T00:00:00Z";
  out.keys_made_at_text = keys + "T00:00:00.000000000+00:00";
  out.rows_asserted_at = rows + "T00:00:00.000000Z";
  out.rows_asserted_at_text = rows + "T00:00:00.000000+00:00";
  out.produced_at = day_text(day) + "T00:00:00.000000000+00:00";
  return out;
}
constexpr std::string_view kServerLabel = "fenra-canonical-1";
constexpr std::string_view kServerHint = "127.0.0.1:4242";
const std::vector<std::string> kServeRoles = {"infra:serve", "infra:attest", "infra:store",
                                              "infra:transport"};

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  return hex_encode(crypto::sha256(bytes));
}

// A fresh hybrid key pair under a key id.
class Signer {
 public:
  explicit Signer(std::string key_id) : key_id_(std::move(key_id)), ed_(fresh_ed()), pq_(fresh_pq()) {}
  Signer(std::string_view label, bool derive_id)
      : ed_(fresh_ed()), pq_(fresh_pq()) {
    key_id_ = derive_id ? records::format_key_id(label, ed_.public_key()) : std::string(label);
  }

  const std::string& key_id() const { return key_id_; }
  std::string ed_public() const { return base64_encode(ed_.public_key()); }
  std::string pq_public() const { return base64_encode(pq_.verifying_key()); }
  std::string pq_public_sha256() const { return sha256_hex(pq_.verifying_key()); }

  // The bound hybrid signature: Ed25519 over the message, ML-DSA-65 over message || that.
  records::ThresholdSignature sign(std::span<const std::uint8_t> message) const {
    const crypto::Ed25519Signature ed = ed_.sign(message);
    std::vector<std::uint8_t> bound(message.begin(), message.end());
    bound.insert(bound.end(), ed.begin(), ed.end());
    return {key_id_, base64_encode(ed),
            base64_encode(crypto::mldsa65_sign(pq_.signing_key(), bound))};
  }
  records::ThresholdSignature sign(const std::string& text) const { return sign(bytes_of(text)); }

 private:
  static crypto::Ed25519KeyPair fresh_ed() {
    std::array<std::uint8_t, crypto::kEd25519SeedBytes> seed{};
    crypto::fill_random(seed);
    crypto::Ed25519KeyPair pair = crypto::ed25519_keypair_from_seed(seed);
    seed.fill(0);
    return pair;
  }
  static crypto::MlDsa65KeyPair fresh_pq() {
    std::array<std::uint8_t, crypto::kMlDsa65SeedBytes> seed{};
    crypto::fill_random(seed);
    crypto::MlDsa65KeyPair pair = crypto::mldsa65_keypair_from_seed(seed);
    seed.fill(0);
    return pair;
  }

  std::string key_id_;
  crypto::Ed25519KeyPair ed_;
  crypto::MlDsa65KeyPair pq_;
};

std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text << '\n';
  if (!out) throw std::runtime_error("cannot write " + path);
}

json::Value text(std::string_view value) { return json::Value(std::string(value)); }

json::Value text_array(const std::vector<std::string>& items) {
  json::Array array;
  for (const std::string& item : items) array.push_back(json::Value(item));
  return json::Value(std::move(array));
}

// A key record of `subject`, its registration envelope signed by `signer`.
records::KeyRecord key_record(const Signer& subject, const Signer& signer,
                              std::string identity_type, const std::vector<std::string>& roles,
                              const json::Object& extra_envelope_members) {
  records::KeyRecord record;
  record.key_id = subject.key_id();
  record.identity_ref = subject.key_id();
  record.identity_type = identity_type;
  record.algorithm = "hybrid";
  record.pubkey_ed25519_base64 = subject.ed_public();
  record.pubkey_ml_dsa_65_base64 = subject.pq_public();
  record.valid_from = parse_rfc3339(g_dates.keys_made_at);
  json::Object envelope;
  envelope.push_back("algorithm", text("hybrid"));
  envelope.push_back("identity_type", text(identity_type));
  envelope.push_back("key_id", text(subject.key_id()));
  envelope.push_back("pubkey_ed25519_base64", text(record.pubkey_ed25519_base64));
  envelope.push_back("pubkey_ml_dsa_65_base64", text(*record.pubkey_ml_dsa_65_base64));
  envelope.push_back("purpose", text("federation-peering"));
  for (const auto& [name, value] : extra_envelope_members.members()) envelope.push_back(name, value);
  envelope.push_back("valid_from", text(g_dates.keys_made_at_text));
  record.registration_envelope = json::Value(std::move(envelope));
  const std::string canonical = json::jcs_canonicalize(record.registration_envelope);
  record.original_content_hash = sha256_hex(bytes_of(canonical));
  const records::ThresholdSignature share = signer.sign(canonical);
  record.scrub_key_id = signer.key_id();
  record.scrub_signature_classical = share.ed25519_signature_base64;
  record.scrub_signature_pqc = share.mldsa65_signature_base64;
  record.scrub_timestamp = record.valid_from;
  record.pqc_completed_at = record.valid_from;
  record.roles = roles;
  return record;
}

// The holder's custody attestation over the certificates issued for it.
json::Value custody_attestation(const Signer& holder, const std::string& cert_dir) {
  const std::string stem = cert_dir + "/" + holder.key_id();
  const std::vector<std::uint8_t> leaf = read_file(stem + ".9c.der");
  json::Array chain_hex;
  json::Array chain_sha;
  for (int i = 0; i < 3; ++i) {
    const std::vector<std::uint8_t> der = read_file(stem + ".chain" + std::to_string(i) + ".der");
    chain_hex.push_back(json::Value(hex_encode(der)));
    chain_sha.push_back(json::Value(sha256_hex(der)));
  }
  json::Object statement;
  statement.push_back("custody_tier", text("portable_2fa"));
  statement.push_back("holder_key_id", text(holder.key_id()));
  statement.push_back("ed25519_public_key_base64", text(holder.ed_public()));
  statement.push_back("mldsa65_public_key_sha256", text(holder.pq_public_sha256()));
  statement.push_back("signed_at", text(g_dates.keys_made_at_text));
  statement.push_back("yubikey_piv_attestation_9c_sha256", text(sha256_hex(leaf)));
  statement.push_back("yubikey_attestation_chain_sha256", json::Value(std::move(chain_sha)));
  json::Value signed_envelope(std::move(statement));
  const records::ThresholdSignature share = holder.sign(json::jcs_canonicalize(signed_envelope));
  json::Object body;
  body.push_back("signed_envelope", std::move(signed_envelope));
  body.push_back("ed25519_signature_base64", text(share.ed25519_signature_base64));
  body.push_back("mldsa65_signature_base64", text(*share.mldsa65_signature_base64));
  body.push_back("yubikey_piv_attestation_9c_hex", text(hex_encode(leaf)));
  body.push_back("yubikey_attestation_chain_hex", json::Value(std::move(chain_hex)));
  json::Object evidence;
  evidence.push_back("schema", text("fenra.mrg.signed-object.v1"));
  evidence.push_back("kind", text("accord_holder_custody_attestation"));
  evidence.push_back("key_id", text(holder.key_id()));
  evidence.push_back("created_at", text(g_dates.keys_made_at_text));
  evidence.push_back("body", json::Value(std::move(body)));
  return json::Value(std::move(evidence));
}

void co_scrub(std::vector<records::ScrubSig>& scrubs, const Signer& signer,
              const std::string& canonical) {
  const records::ThresholdSignature co = signer.sign(canonical);
  scrubs.push_back({signer.key_id(), co.ed25519_signature_base64, co.mldsa65_signature_base64,
                    std::nullopt});
}

// One baked delegation row attested by `attester`, co-scrubbed by `co_signer`.
records::Attestation baked_row(const Signer& attester, const Signer& co_signer, std::string id,
                               std::string type, std::string attested, json::Object members) {
  records::Attestation row;
  row.attestation_id = id;
  row.attesting_key_id = attester.key_id();
  row.attested_key_id = attested;
  row.attestation_type = type;
  row.weight = 1.0;
  row.asserted_at = parse_rfc3339(g_dates.rows_asserted_at);
  members.push_back("asserted_at", text(g_dates.rows_asserted_at_text));
  members.push_back("references_attestation_id", text(id));
  json::Object mirror;
  mirror.push_back("attestation_id", text(id));
  mirror.push_back("attestation_type", text(type));
  mirror.push_back("attested_key_id", text(attested));
  mirror.push_back("attesting_key_id", text(attester.key_id()));
  mirror.push_back("cohort_scope", text("federation"));
  mirror.push_back("subject_key_ids", json::Value(json::Array{}));
  mirror.push_back("weight", json::parse("1.0"));
  members.push_back("row", json::Value(std::move(mirror)));
  row.attestation_envelope = json::Value(std::move(members));
  const std::string canonical = json::jcs_canonicalize(row.attestation_envelope);
  row.original_content_hash = sha256_hex(bytes_of(canonical));
  const records::ThresholdSignature own = attester.sign(canonical);
  row.scrub_key_id = attester.key_id();
  row.scrub_signature_classical = own.ed25519_signature_base64;
  row.scrub_signature_pqc = own.mldsa65_signature_base64;
  row.scrub_timestamp = row.asserted_at;
  row.pqc_completed_at = row.asserted_at;
  co_scrub(row.additional_scrubs, co_signer, canonical);
  return row;
}

// The accord-holder seed spells the record instants with "+00:00"; the bundle's writer spells
// them "Z". The registration envelope and custody statement already carry the "+00:00" text.
std::string holder_seed_text(const std::vector<records::SignedKeyRecord>& holders) {
  json::Array array;
  for (const records::SignedKeyRecord& holder : holders) {
    array.push_back(fenra::codecs::signed_key_record_value(holder));
  }
  std::string out = json::write_compact(json::Value(std::move(array)));
  const std::string z = "\"" + std::string(g_dates.keys_made_at) + "\"";
  const std::string offset = "\"" + std::string(g_dates.keys_made_at_text) + "\"";
  for (std::size_t at = out.find(z); at != std::string::npos; at = out.find(z, at)) {
    out.replace(at, z.size(), offset);
    at += offset.size();
  }
  return out;
}

fenra::federation::trust_root::CommittedKey committed(const Signer& signer) {
  return {signer.key_id(), signer.ed_public(), signer.pq_public()};
}

// The accord ceremony key set: the public halves of the seated primaries and the vaulted
// spares, pretty-printed with two-space indentation, provenance first.
std::string ceremony_key_set_text(const std::vector<const Signer*>& keys) {
  auto quoted = [](std::string_view value) { return json::write_compact(text(value)); };
  std::string out = "{\n  \"_provenance\": {\n";
  out += "    \"federation\": " + quoted("development") + ",\n";
  out += "    \"minted_by\": " + quoted("tools/gen_dev_federation.py") + "\n  },\n";
  out += "  \"keys\": {\n";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const Signer& key = *keys[i];
    out += "    " + quoted(key.key_id()) + ": {\n";
    out += "      \"key_id\": " + quoted(key.key_id()) + ",\n";
    out += "      \"pubkey_ed25519_base64\": " + quoted(key.ed_public()) + ",\n";
    out += "      \"pubkey_ml_dsa_65_base64\": " + quoted(key.pq_public()) + "\n";
    out += i + 1 < keys.size() ? "    },\n" : "    }\n";
  }
  out += "  }\n}";
  return out;
}

// Two-space indented JSON, members in the order held, a line per member or element.
void write_pretty(const json::Value& value, int depth, std::string& out) {
  const std::string pad(static_cast<std::size_t>(2 * (depth + 1)), ' ');
  const std::string close(static_cast<std::size_t>(2 * depth), ' ');
  if (value.is_object() && !value.as_object().members().empty()) {
    out += "{\n";
    const auto& members = value.as_object().members();
    for (std::size_t i = 0; i < members.size(); ++i) {
      out += pad + json::write_compact(text(members[i].first)) + ": ";
      write_pretty(members[i].second, depth + 1, out);
      out += i + 1 < members.size() ? ",\n" : "\n";
    }
    out += close + "}";
  } else if (value.is_array() && !value.as_array().empty()) {
    out += "[\n";
    const auto& items = value.as_array();
    for (std::size_t i = 0; i < items.size(); ++i) {
      out += pad;
      write_pretty(items[i], depth + 1, out);
      out += i + 1 < items.size() ? ",\n" : "\n";
    }
    out += close + "]";
  } else {
    out += json::write_compact(value);
  }
}

std::string pretty(const json::Value& value) {
  std::string out;
  write_pretty(value, 0, out);
  return out;
}

// The accord family genesis: the founders' family envelope (members sorted) and each founder's
// hybrid signature over its RFC 8785 bytes, as the unsigned signed object that carries them.
std::string accord_genesis_text(const std::vector<const Signer*>& founders) {
  json::Array members;
  for (const Signer* founder : founders) {
    json::Object member;
    member.push_back("key_id", text(founder->key_id()));
    member.push_back("role", text("founder"));
    members.push_back(json::Value(std::move(member)));
  }
  json::Object family;
  family.push_back("consensus_protocol",
                   text(fenra::federation::genesis::kAccordConsensusProtocol));
  family.push_back("consensus_protocol_entrenched", json::Value(true));
  family.push_back("family_key_id", text(fenra::federation::genesis::kAccordFamilyKeyId));
  family.push_back("family_name", text(fenra::federation::genesis::kAccordFamilyName));
  family.push_back("members", json::Value(std::move(members)));
  json::Value family_value(std::move(family));
  const std::string signed_bytes = json::jcs_canonicalize(family_value);
  json::Array signatures;
  for (const Signer* founder : founders) {
    const records::ThresholdSignature share = founder->sign(signed_bytes);
    json::Object signature;
    signature.push_back("ed25519_signature_base64", text(share.ed25519_signature_base64));
    signature.push_back("member_id", text(share.member_id));
    signature.push_back("mldsa65_signature_base64", text(*share.mldsa65_signature_base64));
    signatures.push_back(json::Value(std::move(signature)));
  }
  json::Object body;
  body.push_back("family", std::move(family_value));
  body.push_back("founder_signatures", json::Value(std::move(signatures)));
  json::Object genesis;
  genesis.push_back("schema", text("fenra.mrg.signed-object.v1"));
  genesis.push_back("kind", text("accord_family_genesis"));
  genesis.push_back("key_id", text(fenra::federation::genesis::kAccordFamilyKeyId));
  genesis.push_back("created_at", text(g_dates.produced_at));
  genesis.push_back("body", json::Value(std::move(body)));
  return pretty(json::Value(std::move(genesis)));
}

// The founder list the genesis's members are pinned against.
std::string accord_founders_text(const std::vector<const Signer*>& founders) {
  json::Array list;
  for (const Signer* founder : founders) {
    json::Object member;
    member.push_back("member_id", text(founder->key_id()));
    member.push_back("ed25519_public_key_base64", text(founder->ed_public()));
    member.push_back("mldsa65_public_key_base64", text(founder->pq_public()));
    member.push_back("role", text("founder"));
    list.push_back(json::Value(std::move(member)));
  }
  return pretty(json::Value(std::move(list)));
}

// A test vector: a `registry` claim whose registration envelope A1 and B1 co-scrub (a strict
// majority of the seats), for the admission tests, which cannot sign as a development holder.
std::string registry_claim_text(const Signer& a1, const Signer& b1) {
  const Signer probe("dev-registry-probe");
  records::KeyRecord record = key_record(probe, probe, "agent, registry", {}, {});
  const std::string canonical = json::jcs_canonicalize(record.registration_envelope);
  co_scrub(record.additional_scrubs, a1, canonical);
  co_scrub(record.additional_scrubs, b1, canonical);
  json::Array array;
  array.push_back(fenra::codecs::signed_key_record_value({std::move(record)}));
  return json::write_compact(json::Value(std::move(array)));
}

int run(const std::string& cert_dir, const std::string& out_dir, const std::string& vector_path) {
  const Signer a1("A1"), b1("B1"), c1("C1");
  const Signer a2("A2"), b2("B2"), c2("C2");
  const Signer server(kServerLabel, true);

  std::vector<records::SignedKeyRecord> holders;
  for (const Signer* holder : {&a1, &b1, &c1}) {
    records::KeyRecord record = key_record(*holder, *holder, "accord_holder", {}, {});
    record.attestation_evidence = custody_attestation(*holder, cert_dir);
    holders.push_back({std::move(record)});
  }

  records::GenesisBundle bundle;
  bundle.version = 2;
  bundle.family_key_id = std::string(fenra::federation::genesis::kAccordFamilyKeyId);
  bundle.consensus_protocol = std::string(fenra::federation::genesis::kAccordConsensusProtocol);
  bundle.holders = holders;

  json::Object server_members;
  server_members.push_back("roles", text_array(kServeRoles));
  json::Object hint;
  hint.push_back("kind", text("ip"));
  hint.push_back("destination", text(kServerHint));
  json::Array hints;
  hints.push_back(json::Value(std::move(hint)));
  server_members.push_back("transport_hints", json::Value(std::move(hints)));
  records::KeyRecord server_record =
      key_record(server, a1, "canonical,node", kServeRoles, server_members);
  // Its `canonical` role is admitted only on the co-scrubs of three holders proving custody, so
  // B1 and C1 both co-scrub beside A1's own scrub.
  const std::string server_canonical = json::jcs_canonicalize(server_record.registration_envelope);
  co_scrub(server_record.additional_scrubs, b1, server_canonical);
  co_scrub(server_record.additional_scrubs, c1, server_canonical);
  server_record.persist_row_hash = fenra::codecs::key_record_row_hash(server_record);
  bundle.serve_nodes.push_back({std::move(server_record)});

  json::Object charter;
  charter.push_back("scope", text_array({"infra:attest", "infra:serve", "infra:store",
                                         "infra:transport"}));
  charter.push_back("pre_rotation_commitment", text(fenra::federation::trust_root::key_commitment_digest({committed(b1), committed(c1)})));
  charter.push_back("successor_key_ids", text_array({"B1", "C1"}));
  bundle.attestations.push_back({baked_row(a1, b1, "genesis-charter", "delegates_to",
                                           bundle.family_key_id, std::move(charter))});
  json::Object grant;
  grant.push_back("scope", text_array(kServeRoles));
  bundle.attestations.push_back(
      {baked_row(a1, b1, fenra::federation::genesis::genesis_grant_id(server.key_id()),
                 "delegates_to", server.key_id(), std::move(grant))});
  json::Object lifecycle;
  lifecycle.push_back("dimension", text("accord:lifecycle:v1"));
  bundle.attestations.push_back({baked_row(a1, b1, "genesis-lifecycle", "scores",
                                           bundle.family_key_id, std::move(lifecycle))});
  bundle.produced_at = std::string(g_dates.produced_at);

  const std::array<std::uint8_t, 32> digest = fenra::federation::genesis::authorization_digest(bundle);
  for (const Signer* holder : {&a1, &b1}) {
    const records::ThresholdSignature auth = holder->sign(digest);
    bundle.authorizations.push_back(
        {holder->key_id(), auth.ed25519_signature_base64, *auth.mldsa65_signature_base64});
  }

  const std::string holder_seed = holder_seed_text(holders);
  const std::string canonical_seed = fenra::codecs::write_genesis_bundle(bundle);
  // Read back through the node's own readers before anything is kept.
  (void)fenra::federation::genesis::parse_accord_holder_seed(holder_seed);
  (void)fenra::federation::genesis::parse_genesis_bundle(canonical_seed);
  write_file(out_dir + "/accord_holder_seed.json", holder_seed);
  write_file(out_dir + "/canonical_seed.json", canonical_seed);
  write_file(out_dir + "/accord_ceremony_keys.json",
             ceremony_key_set_text({&a1, &b1, &c1, &a2, &b2, &c2}));
  write_file(out_dir + "/accord_genesis.json", accord_genesis_text({&a1, &b1, &c1}));
  write_file(out_dir + "/accord_founders.json", accord_founders_text({&a1, &b1, &c1}));
  write_file(vector_path, registry_claim_text(a1, b1));
  std::printf("server %s\n", server.key_id().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: dev_federation CERT_DIR OUT_DIR REGISTRY_CLAIM_PATH YYYY-MM-DD\n");
    return 2;
  }
  try {
    g_dates = mint_dates(argv[4]);
    return run(argv[1], argv[2], argv[3]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dev_federation: %s\n", e.what());
    return 1;
  }
}
