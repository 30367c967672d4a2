// The transport bring-up of construction: the signers the announce and the own route carry,
// the peer bindings loaded at boot, the self-at-login transport row and the shared-instance role.

#include "edge/init_steps.hpp"

namespace fenra::py::edge_module {

// The federation signer of the announce attestation and the own route: the key the federation
// key id was derived from, the keyring's when it is Ed25519, else the local signer's.
edge::transport::FederationSigner federation_signer(const Intake& in) {
  if (!in.local_signer || engine::derive_key_id(*in.local_signer) != in.federation_key_id)
    return {in.federation_key_id, in.keyring.hardware, in.keyring.pqc};
  return {in.federation_key_id, edge::assembly::classical_signer_of(in.local_signer),
          in.local_signer->pqc_signer()};
}

edge::transport::AnnounceSigner announce_signer(const Intake& in) {
  return edge::transport::announce_signer_of(federation_signer(in));
}

// The boot-load of the transport bindings earlier runs persisted: occurrence key id to the
// peer's Ed25519 and X25519 transport keys. Never fails construction.
std::size_t boot_load_bindings(const Intake& in) {
  // Waited for with the interpreter lock held: the directory's work never needs it.
  std::vector<records::TransportDestination> rows;
  std::optional<std::string> failure;
  try {
    rows = in.directory->list_all_transport_destinations();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) {
    log::warn(kTarget,
              "FenraEdge#299: boot-load of persisted transport bindings failed \u2014 peers must "
              "re-announce to root this session",
              {{"error", *failure}});
    return 0;
  }
  std::map<std::string, std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>> resolver;
  for (const records::TransportDestination& row : rows) {
    if (row.transport_kind != "reticulum" || !row.transport_ed25519_pubkey_base64 ||
        !row.transport_x25519_pubkey_base64) {
      continue;
    }
    std::vector<std::uint8_t> ed25519;
    std::vector<std::uint8_t> x25519;
    try {
      ed25519 = base::base64_decode(*row.transport_ed25519_pubkey_base64);
      x25519 = base::base64_decode(*row.transport_x25519_pubkey_base64);
    } catch (const std::exception&) {
      ed25519.clear();
    }
    if (ed25519.size() != 32 || x25519.size() != 32) {
      log::warn(kTarget,
                "FenraEdge#299: persisted transport binding has malformed pubkey base64 \u2014 "
                "skipping (peer must re-announce to root)",
                {{"key_id", row.occurrence_key_id}});
      continue;
    }
    resolver[row.occurrence_key_id] = {std::move(ed25519), std::move(x25519)};
  }
  if (!resolver.empty()) {
    log::info(kTarget,
              "FenraEdge#299: boot-loaded persisted transport bindings into the KEX resolver "
              "\u2014 known peers reachable+sealable with zero announces",
              {{"count", resolver.size()}});
  } else {
    log::info(
        kTarget,
        "FenraEdge#299: boot-load found no persisted reticulum transport bindings (fresh node, "
        "or none rooted yet)");
  }
  return resolver.size();
}

// Self-at-login: the agent occurrence's own Reticulum transport row (destination and both
// transport keys), registered unless the directory already holds the same one, so that a
// restart does not recompute asserted_at under the signed row. Never fails construction.
void register_self_at_login(const Intake& in, const edge::transport::MeshTransport& mesh,
                            const std::string& occurrence_key_id) {
  const std::string destination = base::hex_encode(mesh.destination());
  const auto& keys = mesh.transport_public_keys();  // X25519, then Ed25519
  const std::string ed25519 =
      base::base64_encode(std::span<const std::uint8_t>(keys).subspan(32, 32));
  const std::string x25519 =
      base::base64_encode(std::span<const std::uint8_t>(keys).subspan(0, 32));
  // Waited for with the interpreter lock held: the directory's work never needs it.
  try {
    for (const records::TransportDestination& row :
         in.directory->list_transport_destinations_for(occurrence_key_id)) {
      if (row.transport_kind == "reticulum" && row.destination == destination &&
          row.transport_ed25519_pubkey_base64 == ed25519 &&
          row.transport_x25519_pubkey_base64 == x25519) {
        log::debug(kTarget,
                   "self-at-login: transport_destination unchanged (same dest + keys); skipping "
                   "re-register to avoid an asserted_at recompute racing the signed row "
                   "(FenraEdge#425 / FenraPersist#541)",
                   {{"occurrence_key_id", occurrence_key_id},
                    {"transport_kind", "reticulum"},
                    {"destination", destination}});
        return;
      }
    }
  } catch (const std::exception& e) {
    log::debug(kTarget,
               "self-at-login: transport_destination readback unavailable; registering "
               "(no-recompute belt inactive here) (FenraEdge#425)",
               {{"error", std::string_view(e.what())}});
  }
  records::TransportDestination row;
  row.occurrence_key_id = occurrence_key_id;
  row.transport_kind = "reticulum";
  row.destination = destination;
  base::Instant now = base::Instant::now();
  now.nanos -= now.nanos % 1'000'000;  // the record's text keeps milliseconds
  row.asserted_at = now;
  row.transport_ed25519_pubkey_base64 = ed25519;
  row.transport_x25519_pubkey_base64 = x25519;
  try {
    in.directory->put_transport_destination(row);
    log::info(kTarget, "transport_destination registered (self-at-login)",
              {{"occurrence_key_id", occurrence_key_id},
               {"transport_kind", "reticulum"},
               {"destination", destination}});
  } catch (const std::exception& e) {
    log::warn(kTarget,
              "transport_destination registration failed; peers may need to retry reachability "
              "lookup",
              {{"occurrence_key_id", occurrence_key_id},
               {"transport_kind", "reticulum"},
               {"destination", destination},
               {"error", std::string_view(e.what())}});
  }
}

// The shared-instance role. Server and client are taken as given; auto asks the
// directory for the instance's lease (waited for with the interpreter lock held: the
// directory's work never needs it), and a granted lease makes this process the server.
bool elect_shared_instance(const Intake& in, const std::string& name,
                           edge::assembly::LocalInstanceRole role,
                           std::optional<records::SharedInstanceLease>& won) {
  if (role == edge::assembly::LocalInstanceRole::Server) return true;
  if (role == edge::assembly::LocalInstanceRole::Client) return false;
  const std::int32_t pid = static_cast<std::int32_t>(std::min<long long>(::getpid(), 2147483647LL));
  const char* host = std::getenv("HOSTNAME");
  if (host == nullptr) host = std::getenv("COMPUTERNAME");
  const std::string hostname = host != nullptr ? host : "unknown";
  bool server = false;
  try {
    won = edge_bridge::run_async<std::optional<records::SharedInstanceLease>>(
        *in.executor, [&, directory = in.directory] {
          return directory->try_acquire_shared_instance(name, pid, hostname, std::nullopt);
        });
    server = won.has_value();
  } catch (const edge_bridge::BridgeDisconnected&) {
    throw;
  } catch (const std::exception& e) {
    raise_now(PyExc_RuntimeError, "try_acquire_shared_instance(" +
                                      edge::assembly::quoted_value(name) + "): " + e.what());
  }
  log::info(kTarget, "Reticulum shared-instance election complete",
            {{"instance_name", name}, {"elected_role", server ? "server" : "client"}});
  return server;
}

}  // namespace fenra::py::edge_module
