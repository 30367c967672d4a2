// The canonical prime: the reticulum binding's decoding as a table, and the seeding over a
// directory of canonical records (one id per record whatever its hints, this node never a
// target, an unregistered or unreadable canonical skipped, every admitted canonical a target
// with or without a mesh transport, a priming failure leaving the target in).

#include <gtest/gtest.h>

#include <map>

#include "loops/delivery/canonical_prime.hpp"
#include "server/tests/canonical_directory.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/records/federation_error.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/records/transport_destination.hpp"

namespace fenra::server::loops::delivery {
namespace {

namespace json = base::json;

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
}  // namespace fenra::server::loops::delivery
