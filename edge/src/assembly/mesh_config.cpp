// The interface sections of the edge's mesh transport.

#include "fenra/edge/assembly/mesh_config.hpp"

#include "bravindle/std/interface_config.hpp"

namespace fenra::edge::assembly {

// Copies the options into one config, then appends the interface sections: the TCP server first,
// then one client for each dial address in the order given.
transport::MeshTransportConfig mesh_transport_config(const InitOptions& o,
                                                     const Addresses& addresses,
                                                     const std::string& federation_key_id) {
  transport::MeshTransportConfig config;
  config.storage_dir = o.identity_path;
  config.federation_key_id = federation_key_id;
  config.enable_transport = o.enable_transport;
  // A zero period cannot pace the periodic announce: it falls back to the default.
  if (o.announce_interval_seconds > 0)
    config.announce_interval = std::chrono::seconds(o.announce_interval_seconds);
  config.local_epoch = o.local_epoch;
  // The option's word was checked with the other options.
  config.transport_binding_enforcement =
      transport::enforcement_of(o.transport_binding_enforcement)
          .value_or(transport::TransportBindingEnforcement::Advisory);
  // A word that names no gate yields no value and leaves the gate Off, just as an unknown
  // enforcement word above becomes Advisory.
  config.bundle_save_gate =
      transport::bundle_save_gate_of(o.bundle_save_gate).value_or(transport::BundleSaveGate::Off);
  config.hybrid_policy = parse_hybrid_policy(o.hybrid_policy, o.soft_freshness_window_seconds);
  // Run on the server and on every client, so all sections carry the same transit flag and ifac
  // values. An option that is unset leaves the section's own default in place.
  const auto common = [&](bravindle::interfaces::InterfaceConfig& section) {
    section.transit = o.transit;
    if (o.ifac_netname) section.networkname = o.ifac_netname;
    if (o.ifac_passphrase) section.passphrase = o.ifac_passphrase;
    if (o.ifac_size) section.ifac_size = static_cast<std::size_t>(*o.ifac_size);
  };
  bravindle::interfaces::InterfaceConfig server;
  // Host "edge" with port 4000 becomes "tcp-server-edge:4000".
  server.name = "tcp-server-" + addresses.listen.host + ":" + std::to_string(addresses.listen.port);
  server.type = "TCPServerInterface";
  server.listen_ip = addresses.listen.host;
  server.listen_port = addresses.listen.port;
  common(server);
  // The section is moved away here, so its fields and the common options must be set before this
  // point.
  config.interfaces.push_back(std::move(server));
  // With no dial addresses the server remains the only interface.
  for (const auto& dial : addresses.dials) {
    bravindle::interfaces::InterfaceConfig client;
    client.name = "tcp-client-" + dial.host + ":" + std::to_string(dial.port);
    client.type = "TCPClientInterface";
    client.target_host = dial.host;
    client.target_port = dial.port;
    common(client);
    config.interfaces.push_back(std::move(client));
  }
  return config;
}

}  // namespace fenra::edge::assembly
