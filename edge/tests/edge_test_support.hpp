#pragma once

// Shared by the edge tests: real node identities (Ed25519 + ML-DSA-65 from fixed seeds) with
// their self-signed key records, real directories (memory or SQLite) and outbound queues, and
// an in-process transport pair that carries real envelope bytes between two edges.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "engine/tests/test_signers.hpp"
#include "fenra/base/log.hpp"
#include "fenra/edge/edge.hpp"
#include "fenra/edge/error.hpp"
#include "fenra/edge/transport.hpp"
#include "fenra/engine/engine_services.hpp"
#include "fenra/engine/self_registration.hpp"
#include "fenra/federation/federation_directory.hpp"
#include "fenra/federation/generated/not_carried_directory.hpp"
#include "fenra/records/local_signer.hpp"
#include "fenra/records/peer.hpp"
#include "fenra/records/signed_key_record.hpp"
#include "fenra/store/memory/backend.hpp"
#include "fenra/store/memory/directory/memory_directory.hpp"
#include "fenra/store/sqlite/backend.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "fenra/store/sqlite/queue/sqlite_outbound_queue.hpp"
#include "fenra/testing/temp_dir.hpp"

namespace fenra::edge::testing {

// A node's hybrid identity under its derived federation key id, and its self-signed key record
// as the engine mints it.
struct Node {
  std::shared_ptr<const records::LocalSigner> signer;
  std::shared_ptr<const keyring::HardwareSigner> classical;
  std::string key_id;
  records::SignedKeyRecord record;
};

// A store a node keeps: its directory and its outbound queue.
struct Store {
  std::shared_ptr<const federation::FederationDirectory> directory;
  std::shared_ptr<federation::OutboundQueue> queue;
  std::filesystem::path folder;  // the SQLite store's folder, removed at the end
  ~Store() {
    directory.reset();
    queue.reset();
    std::error_code ignored;
    if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
  }
};

enum class Backend { Memory, Sqlite };
inline const char* backend_name(Backend backend) {
  return backend == Backend::Memory ? "memory" : "sqlite";
}

inline std::unique_ptr<Store> open_store(Backend backend) {
  auto store = std::make_unique<Store>();
  store->folder = test_support::make_temp_folder("fenra-edge-");
  std::shared_ptr<store::sqlite::SqliteBackend> sqlite;
  {
    base::log::Capture quiet;  // the migration runner logs every script it applies
    sqlite = store::sqlite::open("sqlite:///" + (store->folder / "node.db").string(), false);
  }
  // The outbound queue always lives in SQLite; the directory in the backend asked for.
  store->queue = std::make_shared<store::sqlite::queue::SqliteOutboundQueue>(sqlite);
  if (backend == Backend::Sqlite) {
    store->directory = store::sqlite::SqliteDirectory::create(sqlite);
  } else {
    store->directory =
        store::memory::MemoryDirectory::create(std::make_shared<store::memory::MemoryBackend>());
  }
  return store;
}

// A node from one seed byte (its ML-DSA-65 seed from the next byte; none when `with_pqc` is
// false). Its self-signed record is minted into `home`, the node's own directory.
inline Node make_node(std::uint8_t seed, const federation::FederationDirectory& home,
                      bool with_pqc = true, const std::string& identity_type = "node") {
  const engine::test::Identity minting = engine::test::make_identity("node", seed, with_pqc);
  std::string key_id = records::federation_key_id_of(minting.classical);
  if (with_pqc) {
    engine::EngineServices services;
    services.directory = std::shared_ptr<const federation::FederationDirectory>(
        &home, [](const federation::FederationDirectory*) {});
    services.local_signer = minting.local;
    services.classical_signer = minting.classical;
    key_id = engine::register_self_federation_key(services, [](const std::string&) {},
                                                  {.identity_type = identity_type,
                                                   .identity_ref = "ref:" + key_id,
                                                   .valid_until = std::nullopt,
                                                   .registration_envelope = std::nullopt,
                                                   .roles = {}});
  }
  // The same keys under the registered key id, which every envelope names as its signer.
  const engine::test::Identity identity = engine::test::make_identity(key_id, seed, with_pqc);
  Node node{identity.local, identity.classical, key_id, {}};
  if (with_pqc) node.record.record = *home.lookup_public_key(key_id);
  return node;
}

// One direction of the in-process link: a queue of frames a transport's listen drains.
struct Mailbox {
  std::mutex mutex;
  std::condition_variable_any ready;
  std::deque<std::vector<std::uint8_t>> frames;  // guarded by mutex
};

// An edge transport over process memory: `send` copies the bytes into the mailbox of the
// transport registered for the destination key id; `listen` hands every frame of its own
// mailbox to the edge. The bytes travel as they were encoded, nothing parsed in between.
// Transports connect both ways, so each holds its peers weakly: a peer that is gone is
// unreachable, and a pair of connected transports still frees itself.
class InProcessTransport final : public EdgeTransport {
 public:
  explicit InProcessTransport(std::string id) : id_(std::move(id)) {}

  // Frames for `key_id` go to `peer`, while the caller keeps it.
  void connect(std::string key_id, const std::shared_ptr<InProcessTransport>& peer) {
    std::lock_guard lock(peers_mutex_);
    peers_[std::move(key_id)] = peer;
  }
  // Puts a frame straight into this transport's mailbox, as if a peer had sent it.
  void inject(std::vector<std::uint8_t> bytes) {
    {
      std::lock_guard lock(mailbox_.mutex);
      mailbox_.frames.push_back(std::move(bytes));
    }
    mailbox_.ready.notify_all();
  }
  std::size_t sent() const { return sent_.load(); }

  std::string transport_id() const override { return id_; }

  void listen(InboundSender sender, std::stop_token stop) override {
    for (;;) {
      std::vector<std::uint8_t> bytes;
      {
        std::unique_lock lock(mailbox_.mutex);
        if (!mailbox_.ready.wait(lock, stop, [&] { return !mailbox_.frames.empty(); })) return;
        bytes = std::move(mailbox_.frames.front());
        mailbox_.frames.pop_front();
      }
      if (!sender.send({std::move(bytes), id_, std::nullopt, std::nullopt, std::nullopt})) return;
    }
  }

  SendOutcome send(std::string_view destination_key_id,
                   std::span<const std::uint8_t> envelope_bytes) override {
    std::shared_ptr<InProcessTransport> peer;
    {
      std::lock_guard lock(peers_mutex_);
      const auto found = peers_.find(std::string(destination_key_id));
      if (found != peers_.end()) peer = found->second.lock();
    }
    if (!peer) throw TransportError::unreachable(std::string(destination_key_id));
    ++sent_;
    peer->inject(std::vector<std::uint8_t>(envelope_bytes.begin(), envelope_bytes.end()));
    return {};
  }

 private:
  const std::string id_;
  Mailbox mailbox_;
  std::mutex peers_mutex_;
  std::map<std::string, std::weak_ptr<InProcessTransport>> peers_;  // guarded by peers_mutex_
  std::atomic<std::size_t> sent_{0};
};

// A node's directory seen through what the edge asks of it: keys looked up in a real
// directory; the accord-holder listing answered from `seated` (failing when `listing_fails`);
// peer metadata rows from `peers`. The stores do not carry peer metadata, and seating a holder
// in a real store takes custody evidence no test forges.
class DirectoryView final : public federation::NotCarriedDirectory {
 public:
  explicit DirectoryView(std::shared_ptr<const federation::FederationDirectory> inner)
      : inner_(std::move(inner)) {}
  std::vector<records::KeyRecord> seated;
  bool listing_fails = false;
  std::map<std::string, records::PeerMetadataRow, std::less<>> peers;
  bool peers_fail = false;

  std::optional<records::KeyRecord> lookup_public_key(std::string_view key_id) const override {
    return inner_->lookup_public_key(key_id);
  }
  std::vector<records::KeyRecord> list_keys_by_identity_type(
      std::string_view identity_type) const override {
    if (listing_fails) throw base::Error("directory unreachable");
    return identity_type == "accord_holder" ? seated : std::vector<records::KeyRecord>{};
  }
  std::optional<records::PeerMetadataRow> peer_metadata_for(
      std::string_view key_id) const override {
    if (peers_fail) throw base::Error("directory unreachable");
    const auto found = peers.find(key_id);
    if (found == peers.end()) return std::nullopt;
    return found->second;
  }
  const FederationDirectory& as_directory() const override { return *this; }
  std::shared_ptr<const records::AttestationRoots> attestation_roots() const override {
    return inner_->attestation_roots();
  }
  std::optional<std::string> node_key_id() const override { return inner_->node_key_id(); }
  std::uint32_t withdraws_walk_depth() const override { return inner_->withdraws_walk_depth(); }
  records::StandingCache* standing_cache() const override { return inner_->standing_cache(); }
  std::optional<records::PeerQuotaObservation> peer_quota_observation() const override {
    return inner_->peer_quota_observation();
  }

 private:
  std::shared_ptr<const federation::FederationDirectory> inner_;
};

inline std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Installs no scope-derived address: a node that gates its blobs by audience but has joined no
// group yet, so every arrival is at its federation address.
class NoDerivedAddresses final : public ScopeAddressing {
 public:
  std::optional<AddressBinding> lookup_scope_destination(
      const records::ScopeDiscriminator&) const override {
    return std::nullopt;
  }
};

}  // namespace fenra::edge::testing
