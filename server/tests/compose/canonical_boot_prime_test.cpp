// The canonical boot prime over a directory of canonical records: each refusal rule in its
// order with its line, a canonical named by several hints primed once, a retired binding passed
// over for the live one after it, the summary's counts, and no transport or no canonical at all.

#include <gtest/gtest.h>

#include "compose/canonical_boot_prime.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/engine_services.hpp"
#include "server/tests/canonical_directory.hpp"

namespace fenra::server::compose {
namespace {

using loops::delivery::canonical;
using loops::delivery::CanonicalDirectory;
using loops::delivery::kKey32;
using loops::delivery::Primed;
using loops::delivery::row;

// Searches whole rendered lines, fields included, so a text such as "canonical=self" can tie a
// message to the canonical it is about.
bool logged(const base::log::Capture& capture, std::string_view text) {
  for (const auto& line : capture.lines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// Counts lines, not occurrences: each comparison adds 0 or 1, so a line that holds the text twice
// still counts once.
std::size_t count_of(const base::log::Capture& capture, std::string_view text) {
  std::size_t n = 0;
  for (const auto& line : capture.lines()) n += line.find(text) != std::string::npos;
  return n;
}

TEST(CanonicalBootPrime, EachCanonicalIsRootedOrRefusedByTheFirstRuleThatApplies) {
  auto directory = std::make_shared<CanonicalDirectory>();
  // 32 hex digits make the 16 bytes of a destination, each 0xCC here. The retired row uses 'd'
  // instead, so the first byte of the rooted hash tells which of the two rows was taken.
  const std::string live(32, 'c');
  directory->canonicals = {
      canonical("twice", {{"ip", "198.51.100.1:1"}, {"reticulum", "x"}, {"ip", "198.51.100.1:2"}}),
      canonical("self", {{"ip", "192.0.2.1:1"}}),
      canonical("ghost", {{"ip", "192.0.2.2:1"}}),
      canonical("flaky", {{"ip", "192.0.2.3:1"}}),
      canonical("not-b64", {{"ip", "192.0.2.4:1"}}),
      canonical("short-key", {{"ip", "192.0.2.5:1"}}),
      canonical("unbound", {{"ip", "192.0.2.6:1"}}),
      canonical("retired-first", {{"ip", "192.0.2.7:1"}}),
      canonical("short-hex", {{"ip", "192.0.2.8:1"}}),
      canonical("not-hex", {{"ip", "192.0.2.9:1"}}),
  };
  // "ghost" is the one canonical left out, which is what gives it no key record. "flaky" is
  // listed, so its failure comes from the lookup and not from a missing record.
  directory->registered = {"twice",   "self",          "flaky",     "not-b64", "short-key",
                           "unbound", "retired-first", "short-hex", "not-hex"};
  directory->lookup_fails = {"flaky"};
  directory->pubkeys["not-b64"] = "***";
  directory->pubkeys["short-key"] = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==";  // 31 bytes
  // The ip row stands first and must be passed over for the reticulum one. The destination is
  // written in capitals but is decoded to bytes 0xAA and logged as lower-case digits.
  directory->transports["twice"] = {row("ip", "198.51.100.1:1", kKey32),
                                    row("reticulum", std::string(32, 'A'), std::nullopt)};
  // Has a transport row, but of the wrong kind. An ip row alone does not count as a binding, so
  // this canonical is refused just as if nothing had been published.
  directory->transports["unbound"] = {row("ip", "192.0.2.6:1", kKey32)};
  records::TransportDestination retired = row("reticulum", std::string(32, 'd'), kKey32);
  retired.retired_at = base::Instant::now();
  directory->transports["retired-first"] = {retired, row("reticulum", live, kKey32)};
  // 30 hex digits are only 15 bytes, so this fails on length. The next row has the full 32
  // characters but a 'g' among them, so it fails on content; the two checks are exercised apart.
  directory->transports["short-hex"] = {row("reticulum", std::string(30, 'a'), kKey32)};
  directory->transports["not-hex"] = {row("reticulum", "0g" + std::string(30, '0'), kKey32)};
  // "twice"'s reticulum row carries no transport key: the prime reads the key record's key.
  engine::EngineServices services;
  services.directory = directory;

  Primed primed;
  const loops::delivery::PrimeTransport transport = primed.transport();
  base::log::Capture capture;
  // Ten canonicals are offered and eight refused, so the count returned is 2. "other-own" matches
  // no canonical: a node may have several key ids of its own, and an unmatched one changes
  // nothing.
  EXPECT_EQ(canonical_boot_prime(services, {"self", "other-own"}, &transport), 2u);
  ASSERT_EQ(primed.known.size(), 2u);
  EXPECT_EQ(primed.known.at("twice").destination_hash[0], 0xAA);
  // Index 31 is the last byte of a 32-byte key, so this shows that the key was carried over to its
  // end.
  EXPECT_EQ(primed.known.at("twice").transport_key[31], 31);
  EXPECT_EQ(primed.known.at("retired-first").destination_hash[0], 0xCC);

  // Each entry is a piece of a line, not the whole of it. Those that stop at "error=" leave out
  // the error's own text, so the test does not depend on its wording.
  const struct {
    const char* canonical;
    std::string line;
  } lines[] = {
      {"self", "this node IS that canonical \u2014 not priming itself as a peer (FenraServer#607) "
               "canonical=self"},
      {"ghost", "no KeyRecord for canonical key_id \u2014 cannot derive explicit-hash binding, "
                "will fall back to announce canonical=ghost"},
      {"flaky", "canonical prime: lookup_public_key failed \u2014 skip canonical=flaky error="},
      {"not-b64", "pubkey_ed25519_base64 not base64 \u2014 skip canonical=not-b64 error="},
      {"short-key", "pubkey_ed25519_base64 is not 32 bytes \u2014 skip canonical=short-key len=31"},
      {"unbound", "no published reticulum transport binding yet \u2014 NOT priming."},
      {"short-hex", "not a 16-byte hex destination \u2014 NOT priming (a wrong address blocks "
                    "announce-rooting) canonical=short-hex destination=" +
                        std::string(30, 'a')},
      {"not-hex", "not a 16-byte hex destination"},
      {"twice", "canonical boot prime: rooted twice from baked KeyRecord (explicit-hash, no "
                "announce) canonical=twice dest_hash=" +
                    std::string(32, 'a') + " knows_peer_before=false knows_peer_after=true"},
      {"retired-first", "rooted retired-first from baked KeyRecord"},
  };
  for (const auto& l : lines) EXPECT_TRUE(logged(capture, l.line)) << l.canonical;
  EXPECT_EQ(count_of(capture, "canonical=twice"), 1u);  // three hints, one canonical
  EXPECT_TRUE(logged(capture,
                     "canonical boot prime complete \u2014 canonical(s) reachable-by-key_id at "
                     "boot with no announce dependency canonical_peers=10 primed=2"));
  // A refused destination must not reach the transport at all, beyond being reported as refused.
  EXPECT_TRUE(primed.known.find("short-hex") == primed.known.end());

  // A second serve over the same directory finds them known before it roots them again.
  capture.clear();
  // The result is again 2: it counts the canonicals rooted in this run, not those that are new to
  // the transport. The log was cleared first so that only this run's lines are searched.
  EXPECT_EQ(canonical_boot_prime(services, {"self"}, &transport), 2u);
  EXPECT_TRUE(logged(capture, "knows_peer_before=true knows_peer_after=true"));
}

TEST(CanonicalBootPrime, NoTransportOrNoCanonical) {
  auto directory = std::make_shared<CanonicalDirectory>();
  // One canonical is present on purpose. With an empty directory, the missing "canonical=c" line
  // below would prove nothing about the early return.
  directory->canonicals = {canonical("c", {{"ip", "192.0.2.1:1"}})};
  engine::EngineServices services;
  services.directory = directory;
  {
    // The level is saved because it outlives this block; it is put back before the log is
    // examined, so later tests run at the level they expect.
    const base::log::Level before = base::log::level();
    base::log::set_level(base::log::Level::kDebug);
    base::log::Capture capture;
    // A null transport ends the prime before a canonical is considered: 0 comes back, with the
    // skip line but neither a line for "c" nor the closing summary.
    EXPECT_EQ(canonical_boot_prime(services, {}, nullptr), 0u);
    base::log::set_level(before);
    EXPECT_TRUE(logged(capture, "canonical prime: no Reticulum transport on this build \u2014 skipping"));
    EXPECT_FALSE(logged(capture, "canonical boot prime complete"));
    EXPECT_FALSE(logged(capture, "canonical=c"));
  }
  directory->canonicals.clear();
  Primed primed;
  const loops::delivery::PrimeTransport transport = primed.transport();
  base::log::Capture capture;
  // With a transport but nothing to prime, the run still goes to its end and logs the summary with
  // both counts at zero, which sets it apart from the skipped run above.
  EXPECT_EQ(canonical_boot_prime(services, {}, &transport), 0u);
  EXPECT_TRUE(logged(capture, "canonical_peers=0 primed=0"));
}

}  // namespace
}  // namespace fenra::server::compose
