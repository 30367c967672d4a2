/*
 * Serves scripted key records and transport rows to the code that primes mesh bindings, and keeps
 * the bindings it hands back. A test fills the directory's public containers, using the two
 * builder functions for the entries; the lookups read them afresh at each call, so a change
 * between two calls shows in the second. Bindings pass through the pair of functions made by
 * Primed into its map, where the test can read them or place some beforehand.
 */
#pragma once

// A directory of canonical server records for the canonical primes' tests: each record's hints,
// key lookups (which may fail) and transport rows (a key with no table fails its lookup), and a
// transport double that remembers what it was told.

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "loops/delivery/canonical_prime.hpp"
#include "fenra/testing/directory_doubles.hpp"
#include "fenra/base/error.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/records/key_record.hpp"
#include "fenra/records/transport_destination.hpp"

namespace fenra::server::loops::delivery {

inline const std::string kKey32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";  // bytes 0..31

// The occurrence key is "canon" whatever key the row is later filed under in transports.
inline records::TransportDestination row(std::string kind, std::string destination,
                                  std::optional<std::string> key) {
  records::TransportDestination r;
  r.occurrence_key_id = "canon";
  r.transport_kind = std::move(kind);
  r.destination = std::move(destination);
  r.transport_ed25519_pubkey_base64 = std::move(key);
  return r;
}

// Canonical records with their hints, key lookups and transport rows, any of which may fail.
class CanonicalDirectory : public fenra::testing::UnscriptedDirectory {
 public:
  std::vector<records::KeyRecord> canonicals;
  // A record in canonicals is not found by lookup_public_key unless its id is here as well.
  std::set<std::string> registered;
  // Tested before registered, so a key in both sets throws instead of being found.
  std::set<std::string> lookup_fails;
  // An empty list is a successful answer with no rows; a key that is absent makes the lookup
  // throw.
  std::map<std::string, std::vector<records::TransportDestination>> transports;
  std::map<std::string, std::string> pubkeys;  // none: kKey32

  std::vector<records::KeyRecord> list_keys_by_identity_type(std::string_view type) const override {
    return type == "canonical" ? canonicals : std::vector<records::KeyRecord>{};
  }
  std::optional<records::KeyRecord> lookup_public_key(std::string_view key) const override {
    if (lookup_fails.contains(std::string(key))) throw base::Error("directory down");
    if (!registered.contains(std::string(key))) return std::nullopt;
    records::KeyRecord record;
    record.key_id = std::string(key);
    const auto pubkey = pubkeys.find(record.key_id);
    record.pubkey_ed25519_base64 = pubkey == pubkeys.end() ? kKey32 : pubkey->second;
    return record;
  }
  std::vector<records::TransportDestination> list_transport_destinations_for(
      std::string_view key) const override {
    const auto it = transports.find(std::string(key));
    if (it == transports.end()) throw base::Error("no transport table");
    return it->second;
  }
};

// Each pair is kind first, then destination. With no pairs the envelope still has transport_hints,
// as an empty array.
inline records::KeyRecord canonical(std::string key_id, std::vector<std::pair<std::string, std::string>> hints) {
  records::KeyRecord record;
  record.key_id = std::move(key_id);
  base::json::Array list;
  for (const auto& [kind, destination] : hints) {
    base::json::Object hint;
    hint.push_back("destination", destination);
    hint.push_back("kind", kind);
    list.emplace_back(base::json::Value(std::move(hint)));
  }
  base::json::Object envelope;
  envelope.push_back("transport_hints", base::json::Value(std::move(list)));
  record.registration_envelope = base::json::Value(std::move(envelope));
  return record;
}

struct Primed {
  std::map<std::string, MeshBinding> known;
  PrimeTransport transport() {
    // Both functions hold a pointer to this object, so it must stay in place and outlive them. A
    // second binding for a key replaces the first.
    return {[this](const std::string& k) { return known.contains(k); },
            [this](const std::string& k, const MeshBinding& b) { known[k] = b; }};
  }
};

}  // namespace fenra::server::loops::delivery
