// The canonical prime: the reticulum binding's decoding as a table, and the seeding over a
// directory of canonical records (one id per record whatever its hints, this node never a
// target, an unregistered or unreadable canonical skipped, every admitted canonical a target
// with or without a mesh transport, a priming failure leaving the target in).

#include <gtest/gtest.h>

#include <map>

#include "delivery/canonical_prime.hpp"
#include "federation/tests/generated/directory_doubles.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/records/transport_destination.hpp"

namespace fenra::server::delivery {
namespace {

namespace json = base::json;

const std::string kKey32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";  // bytes 0..31

records::TransportDestination row(std::string kind, std::string destination,
                                  std::optional<std::string> key) {
  records::TransportDestination r;
  r.occurrence_key_id = "canon";
  r.transport_kind = std::move(kind);
  r.destination = std::move(destination);
  r.transport_ed25519_pubkey_base64 = std::move(key);
  return r;
}

std::string refusal(const std::vector<records::TransportDestination>& rows) {
  try {
    (void)check_reticulum_destination(rows);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(CanonicalPrime, ReticulumBindingDecodesOnlyTheFirstRowWithATransportKey) {
  const std::string upper(32, 'A');
  // The keyless reticulum row and the other kind are passed over; the row after the first keyed
  // one is never looked at.
  const auto binding = check_reticulum_destination(
      {row("reticulum", std::string(32, '0'), std::nullopt), row("ip", "1.2.3.4:5", kKey32),
       row("reticulum", upper, kKey32), row("reticulum", "zz", kKey32)});
  ASSERT_TRUE(binding);
  EXPECT_EQ(binding->destination_hash[0], 0xAA);
  EXPECT_EQ(binding->transport_key[31], 31);
  EXPECT_FALSE(check_reticulum_destination({row("reticulum", upper, std::nullopt)}));
  EXPECT_FALSE(check_reticulum_destination({}));

  const struct {
    std::string destination;
    std::string key;
    std::string text;
  } cases[] = {
      {std::string(31, 'a'), kKey32,
       "reticulum destination must be lowercase hex; got " + std::string(31, 'a')},
      {"0g" + std::string(30, '0'), kKey32,
       "reticulum destination must be lowercase hex; got 0g" + std::string(30, '0')},
      {std::string(30, 'a'), kKey32, "reticulum dest-hash must decode to 16 bytes; got 15"},
      {std::string(32, 'a'), "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==",
       "transport ed25519 pubkey must decode to 32 bytes; got 31"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal({row("reticulum", c.destination, c.key)}), c.text) << c.destination;
  }
  // A key that is not canonical base64 fails with the decoder's own text.
  EXPECT_FALSE(refusal({row("reticulum", std::string(32, 'a'), "AAECAwQ")}).empty());
}

// Canonical records with their hints, key lookups and transport rows, any of which may fail.
class CanonicalDirectory : public federation::testing::UnscriptedDirectory {
 public:
  std::vector<records::KeyRecord> canonicals;
  std::set<std::string> registered;
  std::set<std::string> lookup_fails;
  std::map<std::string, std::vector<records::TransportDestination>> transports;

  std::vector<records::KeyRecord> list_keys_by_identity_type(std::string_view type) const override {
    return type == "canonical" ? canonicals : std::vector<records::KeyRecord>{};
  }
  std::optional<records::KeyRecord> lookup_public_key(std::string_view key) const override {
    if (lookup_fails.contains(std::string(key))) throw base::Error("directory down");
    if (!registered.contains(std::string(key))) return std::nullopt;
    records::KeyRecord record;
    record.key_id = std::string(key);
    return record;
  }
  std::vector<records::TransportDestination> list_transport_destinations_for(
      std::string_view key) const override {
    const auto it = transports.find(std::string(key));
    if (it == transports.end()) throw base::Error("no transport table");
    return it->second;
  }
};

records::KeyRecord canonical(std::string key_id, std::vector<std::pair<std::string, std::string>> hints) {
  records::KeyRecord record;
  record.key_id = std::move(key_id);
  json::Array list;
  for (const auto& [kind, destination] : hints) {
    json::Object hint;
    hint.push_back("destination", destination);
    hint.push_back("kind", kind);
    list.emplace_back(json::Value(std::move(hint)));
  }
  json::Object envelope;
  envelope.push_back("transport_hints", json::Value(std::move(list)));
  record.registration_envelope = json::Value(std::move(envelope));
  return record;
}

struct Primed {
  std::map<std::string, MeshBinding> known;
  PrimeTransport transport() {
    return {[this](const std::string& k) { return known.contains(k); },
            [this](const std::string& k, const MeshBinding& b) { known[k] = b; }};
  }
};

bool logged(const base::log::Capture& capture, std::string_view text) {
  for (const auto& line : capture.lines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(CanonicalPrime, SeedingAdmitsReadableCanonicalsAndPrimesThoseWithABinding) {
  auto directory = std::make_shared<CanonicalDirectory>();
  directory->canonicals = {
      canonical("canon-b", {{"ip", "198.51.100.7:4242"}, {"reticulum", "ab"}}),
      canonical("canon-a", {{"ip", "198.51.100.8:4242"}}),
      canonical("self", {{"ip", "192.0.2.1:4242"}}),
      canonical("ghost", {{"ip", "192.0.2.2:4242"}}),
      canonical("flaky", {{"ip", "192.0.2.3:4242"}}),
      canonical("no-hints", {}),
  };
  directory->registered = {"canon-a", "canon-b", "self", "flaky"};
  directory->lookup_fails = {"flaky"};
  directory->transports["canon-b"] = {row("reticulum", std::string(32, 'B'), kKey32)};
  // canon-a has no transport table: its priming fails, and it stays a target.
  engine::EngineServices services;
  services.directory = directory;

  EXPECT_EQ(unique_key_ids(canonical_server_hints(services)),
            (std::vector<std::string>{"canon-a", "canon-b", "flaky", "ghost", "self"}));

  Primed primed;
  std::vector<std::string> carried;
  SeedInputs inputs;
  inputs.services = &services;
  inputs.node_key_id = "self";
  inputs.transport = primed.transport();
  inputs.carry_allegiance = [&](const std::vector<std::string>& admitted) { carried = admitted; };
  base::log::Capture capture;
  const auto admitted = seed_canonical_targets(inputs);
  EXPECT_EQ(admitted, (std::vector<std::string>{"canon-a", "canon-b"}));
  EXPECT_EQ(carried, admitted);
  ASSERT_EQ(primed.known.size(), 1u);
  EXPECT_EQ(primed.known.at("canon-b").destination_hash[0], 0xBB);
  EXPECT_TRUE(logged(capture, "this node IS that canonical"));
  EXPECT_TRUE(logged(capture, "NOT an admitted federation_keys row \u2014 skipping (nothing to root) canonical=ghost"));
  EXPECT_TRUE(logged(capture, "directory lookup for canonical failed \u2014 skipping canonical=flaky"));
  EXPECT_TRUE(logged(capture, "transport-destination lookup for canon-a failed"));
  // The hash is logged in lower case even though the directory holds upper case.
  EXPECT_TRUE(logged(capture, "primed canon-b canonical=canon-b dest_hash=" + std::string(32, 'b') +
                                  " knows_peer_before=false knows_peer_after=true"));

  // Without a mesh transport every admitted canonical is still a target, none primed.
  inputs.transport.reset();
  capture.clear();
  EXPECT_EQ(seed_canonical_targets(inputs), admitted);
  EXPECT_TRUE(logged(capture, "embedded edge has no Reticulum transport"));

  // An empty canonical list seeds nothing and says so.
  directory->canonicals.clear();
  capture.clear();
  EXPECT_TRUE(seed_canonical_targets(inputs).empty());
  EXPECT_TRUE(logged(capture, "NO canonical was admitted"));
}

}  // namespace
}  // namespace fenra::server::delivery
