// A node of its own for the settle test across processes: node A authors signed rows on its
// SQLite file store and hands over what its signed feeds serve; node B (any store, by its
// connection string) applies what it is handed, one pass per process.
//
//   settle_peer make <sqlite-file> <out-file>
//       registers the three members' key records, holds the family "fam" and the community
//       "com", writes one signed row of each membership kind, then exports every row its
//       signed feeds serve for those kinds and for key records: "<kind token> <wire form>" per
//       line, the key records first.
//   settle_peer apply <connection-string> <in-file> as-served|other-row-hash
//       applies every line through the kind's replicated write (key records first; then it
//       holds the two groups if it does not yet), offering each row as handed over or with its
//       persist_row_hash replaced, and writes "<kind token> <outcome>" per row, then
//       "held <kind token> <n>" for each kind this process settled, then "verifications <n>":
//       the Ed25519 verifications this process ran.
//
// Exit status 0 on success; 1 with the error's text on stderr.

#include <dlfcn.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "fenra/base/log.hpp"
#include "fenra/codecs/membership.hpp"
#include "fenra/codecs/outcomes.hpp"
#include "fenra/codecs/signed_key_record.hpp"
#include "fenra/federation/replication_policy/settle.hpp"
#include "fenra/records/served_record.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/directory/postgres_directory.hpp"
#include "fenra/store/postgres/migrate.hpp"
#include "fenra/store/postgres/pg.hpp"
#include "store/tests/directory_backends_fixture.hpp"
#include "store/tests/signed_membership_rows.hpp"

namespace {
std::atomic<std::uint64_t> g_verifications{0};
}

// Every Ed25519 verification of the process passes here on its way to libsodium: the count is
// the proof that a settled pass checked no signature.
extern "C" int crypto_sign_verify_detached(const unsigned char* signature,
                                           const unsigned char* message,
                                           unsigned long long message_length,
                                           const unsigned char* public_key) {
  using Verify =
      int (*)(const unsigned char*, const unsigned char*, unsigned long long, const unsigned char*);
  static const Verify real =
      reinterpret_cast<Verify>(::dlsym(RTLD_NEXT, "crypto_sign_verify_detached"));
  if (real == nullptr) std::abort();
  g_verifications.fetch_add(1, std::memory_order_relaxed);
  return real(signature, message, message_length, public_key);
}

namespace fenra::store::test {
namespace {

namespace policy = federation::replication_policy;
using policy::EnvelopeKind;

constexpr EnvelopeKind kKinds[] = {
    EnvelopeKind::Key,
    EnvelopeKind::FamilyMembershipWidening,
    EnvelopeKind::FamilyMembershipRevocation,
    EnvelopeKind::CommunityMembershipWidening,
    EnvelopeKind::CommunityMembershipRevocation,
    EnvelopeKind::CommunityMembershipListing,
};

struct Node {
  std::shared_ptr<const federation::FederationDirectory> directory;
  std::function<void(const records::Community&)> seed_community;
};

Node open_node(const std::string& connection) {
  base::log::Capture quiet;  // the migration runners log every script they apply
  Node node;
  if (connection.rfind("sqlite:", 0) == 0) {
    auto store = std::make_shared<SqliteStore>();
    store->backend = sqlite::open(connection, false);
    node.directory = sqlite::SqliteDirectory::create(store->backend);
    node.seed_community = [store](const records::Community& c) { seed(*store, c); };
  } else {
    auto backend = postgres::PostgresBackend::open(connection);
    postgres::run_migrations(*backend);
    node.directory = postgres::PostgresDirectory::create(backend);
    node.seed_community = [connection](const records::Community& c) {
      postgres::PgConnection::connect(connection)
          .exec(
              "INSERT INTO fenralens.federation_communities (community_key_id, community_name, "
              "members, founded_at, consensus_protocol, persist_row_hash, admitted_at) VALUES ($1, "
              "$2, $3::jsonb, '2026-01-01T00:00:00Z', $4, 'h', now())",
              {c.community_key_id, c.community_name, members_text(c), c.consensus_protocol});
    };
  }
  return node;
}

void hold_groups(const Node& node) {
  if (!node.directory->lookup_family("fam")) node.directory->put_family_local(membership_family());
  if (!node.directory->lookup_community("com")) node.seed_community(membership_community());
}

template <typename Row>
std::string wire(const Row& row) {
  std::string out;
  policy::write_wire_form(row, out);
  return out;
}

int make(const std::string& file, const std::string& out) {
  const Node node = open_node("sqlite:///" + file);
  const federation::FederationDirectory& dir = *node.directory;
  const MembershipSigners signers;
  for (const records::KeyRecord& key : signers.key_records()) put(dir, key);
  hold_groups(node);
  const SignedMembershipRows rows = signed_membership_rows(signers);
  dir.put_family_membership_widening(rows.family_widening);
  dir.put_family_membership_revocation(rows.family_revocation);
  dir.put_community_membership_widening(rows.community_widening);
  dir.put_community_membership_revocation(rows.community_revocation);
  dir.put_community_membership_listing(rows.community_listing);

  std::ofstream text(out, std::ios::binary | std::ios::trunc);
  const auto line = [&](EnvelopeKind kind, const std::string& bytes) {
    text << policy::as_str(kind) << ' ' << bytes << '\n';
  };
  constexpr std::uint32_t kAll = 1000;
  for (const auto& s : dir.list_signed_key_records_since(std::nullopt, kAll))
    line(EnvelopeKind::Key, wire(records::SignedKeyRecord{s.record}));
  for (const auto& s : dir.list_signed_family_membership_widenings_since(std::nullopt, kAll))
    line(EnvelopeKind::FamilyMembershipWidening, wire(s.widening));
  for (const auto& s : dir.list_signed_family_membership_revocations_since(std::nullopt, kAll))
    line(EnvelopeKind::FamilyMembershipRevocation, wire(s.revocation));
  for (const auto& s : dir.list_signed_community_membership_widenings_since(std::nullopt, kAll))
    line(EnvelopeKind::CommunityMembershipWidening, wire(s.widening));
  for (const auto& s : dir.list_signed_community_membership_revocations_since(std::nullopt, kAll))
    line(EnvelopeKind::CommunityMembershipRevocation, wire(s.revocation));
  for (const auto& s : dir.list_signed_community_membership_listings_since(std::nullopt, kAll))
    line(EnvelopeKind::CommunityMembershipListing, wire(s.listing));
  text.close();
  if (!text) throw std::runtime_error("writing " + out + " failed");
  return 0;
}

std::string apply_line(const federation::FederationDirectory& dir, const std::string& kind,
                       const std::string& bytes, bool lie) {
  const std::string lying(64, 'e');
  if (kind == "Key") {
    records::SignedKeyRecord row = codecs::read_signed_key_record_text(bytes);
    if (lie) row.record.persist_row_hash = lying;
    std::string outcome;
    codecs::write_outcome(dir.apply_replicated_key_record(row), outcome);
    return outcome;
  }
  if (kind == "FamilyMembershipWidening") {
    auto row = codecs::read_signed_family_membership_widening_bytes(bytes);
    if (lie) row.family_membership_widening.persist_row_hash = lying;
    dir.put_family_membership_widening(row);
  } else if (kind == "FamilyMembershipRevocation") {
    auto row = codecs::read_signed_family_membership_revocation_bytes(bytes);
    if (lie) row.family_membership_revocation.persist_row_hash = lying;
    dir.put_family_membership_revocation(row);
  } else if (kind == "CommunityMembershipWidening") {
    auto row = codecs::read_signed_community_membership_widening_bytes(bytes);
    if (lie) row.community_membership_widening.persist_row_hash = lying;
    dir.put_community_membership_widening(row);
  } else if (kind == "CommunityMembershipRevocation") {
    auto row = codecs::read_signed_community_membership_revocation_bytes(bytes);
    if (lie) row.community_membership_revocation.persist_row_hash = lying;
    dir.put_community_membership_revocation(row);
  } else if (kind == "CommunityMembershipListing") {
    auto row = codecs::read_signed_community_membership_listing_bytes(bytes);
    if (lie) row.community_membership_listing.persist_row_hash = lying;
    dir.put_community_membership_listing(row);
  } else {
    throw std::invalid_argument("unknown kind " + kind);
  }
  return "ok";
}

int apply(const std::string& connection, const std::string& in, const std::string& variant) {
  if (variant != "as-served" && variant != "other-row-hash") {
    throw std::invalid_argument("unknown variant " + variant);
  }
  const bool lie = variant == "other-row-hash";
  const Node node = open_node(connection);
  std::ifstream file(in, std::ios::binary);
  std::vector<std::pair<std::string, std::string>> lines;
  for (std::string line; std::getline(file, line);) {
    const std::size_t blank = line.find(' ');
    if (blank == std::string::npos) throw std::runtime_error("malformed line in " + in);
    lines.emplace_back(line.substr(0, blank), line.substr(blank + 1));
  }
  std::map<EnvelopeKind, std::uint64_t> before;
  for (const EnvelopeKind kind : kKinds) before[kind] = policy::already_held_total(kind);
  const std::uint64_t verifications_before = g_verifications.load();
  // Key records first: the rows' signers and members must be held before the rows.
  for (const bool keys : {true, false}) {
    if (!keys) hold_groups(node);
    for (const auto& [kind, bytes] : lines) {
      if ((kind == "Key") != keys) continue;
      std::cout << kind << ' ' << apply_line(*node.directory, kind, bytes, lie) << '\n';
    }
  }
  for (const EnvelopeKind kind : kKinds) {
    std::cout << "held " << policy::as_str(kind) << ' '
              << policy::already_held_total(kind) - before[kind] << '\n';
  }
  std::cout << "verifications " << g_verifications.load() - verifications_before << std::endl;
  return 0;
}

int run(const std::vector<std::string>& args) {
  if (args.size() == 3 && args[0] == "make") return make(args[1], args[2]);
  if (args.size() == 4 && args[0] == "apply") return apply(args[1], args[2], args[3]);
  std::cerr << "usage: settle_peer make|apply ...\n";
  return 2;
}

}  // namespace
}  // namespace fenra::store::test

int main(int argc, char** argv) {
  try {
    return fenra::store::test::run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::exception& error) {
    std::cerr << error.what() << '\n';
    return 1;
  }
}
