// A node of its own for the tests that need a second process: it opens its own SQLite file
// store and either makes signed federation-tier attestations and hands them over as bytes,
// applies bytes another node handed it, or streams writes until it is killed.
//
//   attestation_peer make <store-file> <out-file> <batch>
//       batch "first": author r-1 and r-2; batch "fork": author another r-1 (a node that
//       shares the first one's key and signs differing content under a taken id). The rows are
//       stored as authored, then exported as the store holds them: line 1 a JSON array of the
//       key records the rows need (attester and attested), then one signed attestation per
//       line.
//   attestation_peer apply <store-file> <in-file> <peer-key-id>
//       registers the key records of line 1 and applies every attestation as replicated from
//       the peer, writing "<attestation_id> <outcome JSON>" per row to stdout.
//   attestation_peer stream <store-file> <prefix> <count>
//       signs <count> rows, then writes them through put_attestation, their ids starting with
//       <prefix>: scores rows with two subjects, every second one followed by a withdrawal of
//       it, writing "stored <n>" after each.
//
// Exit status 0 on success; 1 with the error's text on stderr.

#include <cstdio>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fenra/base/log.hpp"
#include "fenra/codecs/attestation.hpp"
#include "fenra/codecs/key_record.hpp"
#include "fenra/codecs/outcomes.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "store/tests/signed_attestation_rows.hpp"

namespace fenra::store::test {
namespace {

using base::json::Object;
using base::json::Value;

// The attester of every row and the key its rows are about; every node process derives the
// same keys from the same seeds.
const Signer& attester() {
  static const Signer signer("alice-key", 1);
  return signer;
}
const Signer& attested() {
  static const Signer signer("bob-key", 2);
  return signer;
}

std::shared_ptr<const federation::FederationDirectory> open_store(const std::string& path) {
  base::log::Capture quiet;  // the migration runner logs every script it applies
  return sqlite::SqliteDirectory::create(sqlite::open("sqlite:///" + path, false));
}

void register_key(const federation::FederationDirectory& directory,
                  const records::KeyRecord& record) {
  if (!directory.lookup_public_key(record.key_id))
    directory.put_public_key(records::SignedKeyRecord{record});
}

std::vector<records::KeyRecord> own_keys() {
  return {registered_key(attester()), registered_key(attested())};
}

int make(const std::string& store, const std::string& out, const std::string& batch) {
  const auto directory = open_store(store);
  const std::vector<records::KeyRecord> keys = own_keys();
  for (const records::KeyRecord& key : keys) register_key(*directory, key);
  const base::Instant now = microsecond_now();
  std::vector<records::Attestation> rows;
  if (batch == "first") {
    rows.push_back(signed_scores(attester(), "r-1", "bob-key", now, "first", {"carol-key"}));
    rows.push_back(signed_scores(attester(), "r-2", "bob-key", now, "second"));
  } else if (batch == "fork") {
    rows.push_back(signed_scores(attester(), "r-1", "bob-key", now, "forked", {"carol-key"}));
  } else {
    throw std::invalid_argument("unknown batch " + batch);
  }
  std::ofstream file(out, std::ios::binary | std::ios::trunc);
  std::string key_line = "[";
  for (const records::KeyRecord& key : keys) {
    if (key_line.size() > 1) key_line += ',';
    key_line += codecs::write_key_record(key);
  }
  file << key_line << "]\n";
  for (const records::Attestation& row : rows) {
    directory->put_attestation_authored(records::SignedAttestation{row});
    const std::optional<records::Attestation> held = directory->get_attestation(row.attestation_id);
    if (!held) throw std::runtime_error("authored row " + row.attestation_id + " not held");
    file << codecs::write_signed_attestation(records::SignedAttestation{*held}) << '\n';
  }
  file.close();
  if (!file) throw std::runtime_error("writing " + out + " failed");
  return 0;
}

int apply(const std::string& store, const std::string& in, const std::string& peer) {
  const auto directory = open_store(store);
  std::ifstream file(in, std::ios::binary);
  std::string line;
  if (!std::getline(file, line)) throw std::runtime_error(in + " holds no key records");
  const base::json::Value keys = base::json::parse(line);
  for (const base::json::Value& key : keys.as_array())
    register_key(*directory, codecs::read_key_record(key));
  while (std::getline(file, line)) {
    const records::SignedAttestation offer = codecs::read_signed_attestation_text(line);
    const records::ReplicatedAttestationOutcome outcome =
        directory->apply_replicated_attestation_synced(offer, peer);
    std::cout << offer.attestation.attestation_id << ' ' << codecs::write_outcome(outcome)
              << std::endl;
  }
  return 0;
}

int stream(const std::string& store, const std::string& prefix, int count) {
  const auto directory = open_store(store);
  for (const records::KeyRecord& key : own_keys()) register_key(*directory, key);
  // Signed up front, so that a kill lands inside a write rather than inside a signature.
  const base::Instant now = microsecond_now();
  std::vector<std::vector<records::Attestation>> batches;
  for (int n = 1; n <= count; ++n) {
    const std::string id = prefix + "s-" + std::to_string(n);
    std::vector<records::Attestation>& rows = batches.emplace_back();
    rows.push_back(signed_scores(attester(), id, "bob-key", now, id, {"carol-key", "dave-key"}));
    if (n % 2 == 0) {
      Object refs;
      refs.push_back("references_attestation_id", Value(id));
      rows.push_back(signed_federation_row(attester(), prefix + "w-" + std::to_string(n),
                                           "withdraws", "bob-key", now, refs));
    }
  }
  for (std::size_t n = 0; n < batches.size(); ++n) {
    for (const records::Attestation& row : batches[n])
      directory->put_attestation(records::SignedAttestation{row});
    std::cout << "stored " << n + 1 << std::endl;
  }
  return 0;
}

int run(const std::vector<std::string>& args) {
  if (args.size() == 4 && args[0] == "make") return make(args[1], args[2], args[3]);
  if (args.size() == 4 && args[0] == "apply") return apply(args[1], args[2], args[3]);
  if (args.size() == 4 && args[0] == "stream") return stream(args[1], args[2], std::stoi(args[3]));
  std::cerr << "usage: attestation_peer make|apply|stream ...\n";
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
