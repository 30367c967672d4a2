// A node as a process of its own, for tests that run nodes over a real medium. Built from a
// configuration file, TOML (the `reticulum` table and one sub-table of `interfaces` per
// interface) or INI (`[reticulum]`, `[interfaces]` and one `[[name]]` per interface), and the
// storage directory it names. It owns one inbound destination, "fenra.mesh", whose identity
// it keeps in the storage directory, so a restarted process answers under the same hash.
//
// Commands arrive one per line on stdin; replies and events leave one per line on stdout, each
// line written whole under one lock (two threads write: the command reader and the event
// printer). The process ends at "quit" or end of input, stopping the node so its tables are
// flushed; a kill leaves whatever the last periodic flush wrote.
//
// The node's clock is the steady clock plus an offset that only "advance" moves, so a test
// carries the node past a protocol wait (a link's establishment, a channel's retries) without
// sleeping through it.

#include <toml++/toml.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <functional>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bravindle/core/channel.hpp"
#include "bravindle/core/destination.hpp"
#include "bravindle/core/link.hpp"
#include "bravindle/core/msgpack.hpp"
#include "bravindle/core/node_driver.hpp"
#include "bravindle/core/transport.hpp"
#include "bravindle/driver/node.hpp"
#include "bravindle/driver/registration.hpp"
#include "bravindle/std/ini_config.hpp"
#include "bravindle/std/interface_build.hpp"
#include "bravindle/std/toml_config.hpp"
#include "fenra/base/encoding.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/log.hpp"

namespace {

using namespace bravindle;
using namespace bravindle::driver;
namespace json = fenra::base::json;

std::mutex out_mutex;
void say(const std::string& line) {
  std::lock_guard lock(out_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

[[noreturn]] void fail(const std::string& text) {
  std::fprintf(stderr, "bravindle_node: %s\n", text.c_str());
  std::exit(2);
}

template <class T>
std::optional<T> opt(const toml::table& t, std::string_view key) {
  return t[key].value<T>();
}

Hash16 hash_arg(const std::string& text) {
  const auto bytes = fenra::base::hex_decode(text);
  if (bytes.size() != 16) throw std::runtime_error("expected 32 hex digits");
  Hash16 out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

std::string hex(std::span<const std::uint8_t> b) { return fenra::base::hex_encode(b); }

std::int64_t monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Plain link data packets are counted, not printed: a stream of them outruns any line reader.
// The times are of the steady clock, which the processes of one machine share.
struct DataTally {
  std::atomic<std::uint64_t> packets{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::int64_t> last_ns{0};
};
DataTally data_tally;

std::size_t outbound_queued();

// How far the node's clock runs ahead of the steady clock; "advance" moves it on.
std::atomic<std::int64_t> clock_ahead_ms{0};

// Hands one output of the core to the event loop; false once the loop is gone.
bool hand_to_loop(NodeDriver& driver, NodeOutput out) {
  for (;;) {
    const auto pushed = driver.outputs.try_push(out);
    if (pushed == OutputQueue::Push::Sent) return true;
    if (pushed == OutputQueue::Push::Closed) return false;
    driver.outputs.wait_for_room(std::chrono::milliseconds(5));
  }
}

// Sends `count` plain data packets of `size` bytes on the link, packet i filled with i, each
// sealed and handed to the event loop on its own. Returns how many were handed over, or the
// reason the burst ended early.
std::pair<std::size_t, std::string> send_burst(NodeDriver& driver, const LinkId& requested,
                                               std::size_t count, std::size_t size,
                                               std::uint64_t rate) {
  const auto start = std::chrono::steady_clock::now();
  // Packets not yet on the medium, in the loop's output queue or an interface's channel, stay
  // well below the UDP channel's 256 frames.
  constexpr std::size_t kHighWater = 128;
  std::vector<std::uint8_t> plain(size);
  for (std::size_t i = 0; i < count; ++i) {
    if (rate > 0) {
      // Packet i leaves no earlier than i / rate seconds after the start.
      const auto due = start + std::chrono::nanoseconds(i * 1'000'000'000ull / rate);
      while (std::chrono::steady_clock::now() < due) std::this_thread::yield();
    }
    while (outbound_queued() + driver.outputs.size() > kHighWater) {
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    std::fill(plain.begin(), plain.end(), static_cast<std::uint8_t>(i));
    NodeOutput out;
    {
      auto lock = lock_recovering(driver.core_mutex);
      StdNodeCore& core = driver.core;
      const LinkId id = resolve_link_id(core, requested);
      const auto it = core.links.find(id);
      if (it == core.links.end() || it->second.state != LinkState::Active) {
        return {i, "link_send_error"};
      }
      auto packet = link_encrypt(it->second, plain, PacketContext(ContextKind::None), core.random);
      if (!packet) return {i, "link_send_error"};
      send_link_packet(core, id, packet.value());
      out = on_packet_received(core);
    }
    if (!hand_to_loop(driver, std::move(out))) return {i, "link_send_error"};
  }
  return {count, "ok"};
}

// Incoming resources: a transfer the node joined arrives whole, one it passed on segment by
// segment (beyond its assembly budget) is joined here per link until the last segment; only the
// printer thread touches it. The whole payload goes to a file: several MB do not fit a line.
struct IncomingPayload {
  Hash32 first_hash{};
  std::vector<std::uint8_t> data;
};
std::map<LinkId, IncomingPayload> incoming_payloads;
// Set once the node is built; the printer thread reaches the core through it.
ReticulumNode* the_node = nullptr;
std::filesystem::path received_dir;

void resource_completed(const node_event::ResourceCompleted& e) {
  if (e.is_sender) {
    if (e.segment_index >= e.total_segments) {
      say("resource_sent " + hex(e.link_id.bytes) + " " + std::to_string(e.total_segments) + " " +
          std::to_string(monotonic_ns()));
    }
    return;
  }
  const bool fresh = !incoming_payloads.contains(e.link_id);
  IncomingPayload& p = incoming_payloads[e.link_id];
  if (e.segment_index <= 1 || fresh) p = IncomingPayload{e.resource_hash, {}};
  p.data.insert(p.data.end(), e.data.begin(), e.data.end());
  if (e.segment_index < e.total_segments) return;
  std::filesystem::create_directories(received_dir);
  const auto path = received_dir / (hex(p.first_hash) + ".bin");
  {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(p.data.data(), 1, p.data.size(), f) != p.data.size()) {
      if (f) std::fclose(f);
      say("error cannot write " + path.string());
      return;
    }
    std::fclose(f);
  }
  say("resource_received " + hex(e.link_id.bytes) + " " + hex(p.first_hash) + " " +
      std::to_string(p.data.size()) + " " + std::to_string(e.total_segments) + " " +
      std::to_string(monotonic_ns()) + " " + path.string());
  incoming_payloads.erase(e.link_id);
}

void print_event(const NodeEvent& event) {
  std::visit(
      [](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, node_event::ResourceCompleted>) {
          resource_completed(e);
        } else if constexpr (std::is_same_v<E, node_event::ResourceFailed>) {
          // "resource_failed LINK HASH sender|receiver ERROR TEXT"
          if (!e.is_sender) incoming_payloads.erase(e.link_id);
          say("resource_failed " + hex(e.link_id.bytes) + " " + hex(e.resource_hash) + " " +
              (e.is_sender ? "sender " : "receiver ") + e.error.display());
        } else if constexpr (std::is_same_v<E, node_event::ResourceTransferStarted>) {
          if (!e.is_sender) say("resource_started " + hex(e.link_id.bytes) + " " + hex(e.resource_hash));
        } else if constexpr (std::is_same_v<E, node_event::PathFound>) {
          say("path_found " + hex(e.destination_hash.bytes) + " " + std::to_string(e.hops));
        } else if constexpr (std::is_same_v<E, node_event::LinkEstablished>) {
          // Links this node opened take resources too (accepted links copy the destination's).
          if (e.is_initiator && the_node) {
            the_node->with_core([&](StdNodeCore& core) {
              set_resource_strategy(core, e.link_id, kResourceAcceptAll);
            });
          }
          say("link_up " + hex(e.link_id.bytes) + " " + (e.is_initiator ? "initiator" : "responder"));
        } else if constexpr (std::is_same_v<E, node_event::MessageReceived>) {
          say("message " + hex(e.link_id.bytes) + " " + hex(e.data));
        } else if constexpr (std::is_same_v<E, node_event::LinkDataReceived>) {
          data_tally.bytes.fetch_add(e.data.size(), std::memory_order_relaxed);
          data_tally.last_ns.store(monotonic_ns(), std::memory_order_relaxed);
          data_tally.packets.fetch_add(1, std::memory_order_release);
        } else if constexpr (std::is_same_v<E, node_event::RequestReceived>) {
          // "request_received LINK REQUEST_ID PATH DATA" (DATA "-" for nil).
          say("request_received " + hex(e.link_id.bytes) + " " + hex(e.request_id) + " " + e.path +
              " " + (e.data.empty() ? std::string("-") : hex(e.data)));
        } else if constexpr (std::is_same_v<E, node_event::ResponseReceived>) {
          say("response " + hex(e.link_id.bytes) + " " + hex(e.request_id) + " " +
              hex(e.response_data));
        } else if constexpr (std::is_same_v<E, node_event::RequestTimedOut>) {
          say("request_timed_out " + hex(e.link_id.bytes) + " " + hex(e.request_id));
        } else if constexpr (std::is_same_v<E, node_event::LinkIdentified>) {
          say("identified " + hex(e.link_id.bytes) + " " + hex(e.identity_hash));
        } else if constexpr (std::is_same_v<E, node_event::LinkClosed>) {
          say("link_closed " + hex(e.link_id.bytes));
        } else {
          (void)e;
        }
      },
      event);
}

// The frames waiting in each interface's outbound channel, read by a burst to stay within what
// the media carry: the node sheds directed traffic to an interface whose channel stays full.
std::mutex queue_probes_mutex;
std::vector<std::function<std::size_t()>> queue_probes;

std::size_t outbound_queued() {
  std::lock_guard lock(queue_probes_mutex);
  std::size_t n = 0;
  for (const auto& probe : queue_probes) n += probe();
  return n;
}

NodeInterface probed_interface(interfaces::InterfaceHandle& h,
                               std::optional<interfaces::InterfaceConfig> section) {
  NodeInterface ni = node_interface(h, std::move(section));
  if (ni.outgoing) {
    // Holds a sender of the channel: the interface sees it closed when the node is destroyed.
    ni.outbound_queued = [probe = ni.outgoing] { return probe.queued(); };
    std::lock_guard lock(queue_probes_mutex);
    queue_probes.push_back(ni.outbound_queued);
  }
  return ni;
}

// The node settings and interfaces of a configuration file, whichever its form.
struct LoadedConfig {
  ReticulumConfig node;
  std::map<std::string, interfaces::InterfaceConfig> interfaces;
  // The shared instance this process joins instead of starting its own interfaces.
  std::optional<std::string> connect_to_shared_instance;
  // The AutoInterfaces' peer timing, from the `test` table (TOML only).
  std::optional<interfaces::AutoPeerTiming> auto_peer_timing;
};

// The tool's own keys, beside the file's settings: `connect_to_shared_instance` in the
// `reticulum` table and the `test` table (TOML only).
void read_tool_keys(const std::filesystem::path& path, LoadedConfig& out) {
  toml::table config;
  try {
    config = toml::parse_file(path.string());
  } catch (const toml::parse_error&) {
    return;  // an INI file
  }
  if (const toml::table* ret = config["reticulum"].as_table()) {
    if (auto v = opt<std::string>(*ret, "connect_to_shared_instance"))
      out.connect_to_shared_instance = *v;
  }
  // `test`: what a test shortens, auto_peer_timeout_ms and auto_upkeep_ms, and debug_log, which
  // lets debug lines through to stderr for a test that reads them.
  if (const toml::table* test = config["test"].as_table()) {
    if (opt<bool>(*test, "debug_log").value_or(false)) {
      fenra::base::log::set_level(fenra::base::log::Level::kDebug);
    }
    interfaces::AutoPeerTiming timing;
    if (auto v = opt<std::int64_t>(*test, "auto_peer_timeout_ms"))
      timing.peer_timeout = std::chrono::milliseconds(*v);
    if (auto v = opt<std::int64_t>(*test, "auto_upkeep_ms"))
      timing.upkeep_period = std::chrono::milliseconds(*v);
    out.auto_peer_timing = timing;
  }
}

// The file's settings, whichever its form, as the driver's record takes them. A section without
// a name of its own is named by its section; a discoverable interface without a mode gets its
// default one.
LoadedConfig load_config(const std::filesystem::path& path) {
  auto loaded = interfaces::load_config_file(path);
  if (!loaded.ok()) fail(loaded.error());
  interfaces::ConfigFile file = std::move(loaded).value();
  LoadedConfig out;
  ReticulumConfig& rc = out.node;
  rc.enable_transport = file.enable_transport;
  rc.shared_instance = file.share_instance;
  rc.instance_name = file.instance_name;
  rc.storage_path = file.storage_path;
  rc.flush_interval_secs = file.flush_interval_secs;
  rc.control_channel_capacity = file.control_channel_capacity;
  rc.data_channel_capacity = file.data_channel_capacity;
  rc.keepalive_interval = file.keepalive_interval;
  rc.max_links = file.max_links;
  rc.path_entries_dump = file.path_entries_dump;
  rc.remote_management_enabled = file.remote_management_enabled;
  rc.remote_management_allowed = file.remote_management_allowed;
  rc.network_identity = file.network_identity;
  rc.discover_interfaces = file.discover_interfaces;
  rc.autoconnect_discovered_interfaces = file.autoconnect_discovered_interfaces;
  rc.discovery_job_interval_secs = file.discovery_job_interval_secs;
  rc.storage.storage_profile = file.storage_profile;
  rc.storage.path_table_cap = file.path_table_cap;
  rc.storage.reverse_table_cap = file.reverse_table_cap;
  rc.storage.link_table_cap = file.link_table_cap;
  rc.storage.announce_table_cap = file.announce_table_cap;
  rc.storage.destination_cap = file.destination_cap;
  out.interfaces = std::move(file.interfaces);
  for (auto& [name, section] : out.interfaces) {
    if (section.name.empty()) section.name = name;
  }
  read_tool_keys(path, out);
  interfaces::apply_discovery_mode_defaults(out.interfaces);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) fail("usage: bravindle_node CONFIG (.toml, or INI)");
  LoadedConfig loaded_config = load_config(argv[1]);
  ReticulumConfig rc = loaded_config.node;
  if (!rc.storage_path) fail("reticulum.storage_path is required");
  rc.data_channel_capacity = 1024;
  const std::filesystem::path storage = *rc.storage_path;
  std::filesystem::create_directories(storage);
  received_dir = storage / "received";

  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  // Two runtime threads: each interface task keeps to its strand, so a relay's inbound and
  // outbound sockets are served at once instead of taking turns on one thread.
  std::thread io_thread([&] { io.run(); });
  std::thread io_thread2([&] { io.run(); });

  auto [reg_tx, reg_rx] = interfaces::make_channel<interfaces::InterfaceHandle>(8);
  interfaces::InterfaceBuildContext ctx;
  ctx.runtime = &io;
  ctx.storage_dir = storage;
  ctx.ids = std::make_shared<interfaces::InterfaceIdCounter>();
  ctx.registrations = std::move(reg_tx);
  ctx.core = std::make_shared<interfaces::NodeCore>();
  ctx.auto_peer_timing = loaded_config.auto_peer_timing;
  // Every handle built here goes to the node: its loop serves the UDP sockets itself.
  ctx.udp_in_node_loop = true;
  // The interfaces' notices, wired as the node's own start wires them for the interfaces it
  // builds: a TCP client that has connected (the node proves its side of the connection with a
  // tunnel synthesize), an interface back after a loss, a shared instance gone away.
  auto [tunnel_tx, tunnel_rx] = interfaces::make_channel<InterfaceId>(16);
  auto [reconnect_tx, reconnect_rx] = interfaces::make_channel<InterfaceId>(16);
  auto [loss_tx, loss_rx] = interfaces::make_channel<InterfaceId>(16);
  ctx.tunnel_requests = std::move(tunnel_tx);
  ctx.reconnects = std::move(reconnect_tx);
  ctx.shared_instance_losses = std::move(loss_tx);
  interfaces::AutoInterfaceRegistry autos;

  ReticulumNodeBuilder builder;
  builder.config(rc);
  // The node's start serves or joins the shared instance on this runtime; the connections a
  // served instance accepts arrive on the registration queue like a TCP server's.
  builder.interface_runtime(ctx, autos);
  if (loaded_config.connect_to_shared_instance) {
    builder.connect_to_shared_instance(*loaded_config.connect_to_shared_instance);
  }
  std::size_t index = 0;
  for (const auto& [name, ic] : loaded_config.interfaces) {
    if (!ic.enabled || loaded_config.connect_to_shared_instance) continue;
    std::vector<interfaces::InterfaceHandle> handles;
    try {
      handles = interfaces::build_interface(index++, ic, ctx, autos);
    } catch (const std::exception& e) {
      fail("interface " + ic.name + ": " + e.what());
    }
    for (auto& h : handles) builder.add_interface(probed_interface(h, ic));
  }

  auto built = builder.build();
  if (!built.ok()) fail("build: " + built.error().display());
  std::unique_ptr<ReticulumNode> node = std::move(built).value();
  the_node = node.get();

  // The destination's identity outlives the process in the storage directory.
  const auto id_path = storage / "mesh_destination_identity";
  auto loaded = load_identity_file(id_path);
  if (!loaded.ok()) fail("destination identity: " + loaded.error().message);
  std::optional<NodeIdentity> owner = std::move(loaded).value();
  if (!owner) {
    owner = NodeIdentity::generate();
    if (auto e = save_identity_file(id_path, *owner)) fail("destination identity: " + e->message);
  }
  const std::vector<std::string> aspects{"mesh"};
  Destination dest = Destination::create(owner->identity(), Direction::In,
                                         DestinationType::Single, "fenra", aspects)
                         .value();
  // Resources advertised on links to this destination are taken whole.
  dest.resource_strategy = kResourceAcceptAll;
  const DestinationHash dest_hash = dest.hash;
  const std::string sigkey = hex(dest.identity->ed25519_public());

  // Nothing runs yet: the clock is replaced before the loop reads it.
  node->driver().core.transport.clock.now = [] {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(clock_ahead_ms.load());
  };
  if (auto e = node->start()) fail("start: " + e->display());
  if (auto e = node->register_destination(std::move(dest))) fail("register: " + e->display());
  auto events = node->take_events();
  std::atomic<bool> stopping{false};
  // Interfaces that appear while the node runs (a TCP server's accepted connections), and the
  // interfaces' notices, handed to the node.
  std::thread registrar([&] {
    using Notice = std::pair<interfaces::Receiver<InterfaceId>*, bool (ReticulumNode::*)(InterfaceId)>;
    const std::array<Notice, 3> notices{{{&tunnel_rx, &ReticulumNode::request_tunnel_synthesis},
                                         {&reconnect_rx, &ReticulumNode::interface_reconnected},
                                         {&loss_rx, &ReticulumNode::shared_instance_lost}}};
    while (!stopping.load()) {
      auto h = reg_rx.recv_for(std::chrono::milliseconds(20));
      if (h) node->attach_interface(probed_interface(*h, std::nullopt));
      for (const auto& [rx, hand_over] : notices) {
        std::optional<InterfaceId> id;
        while (rx->try_recv(id) == interfaces::Receiver<InterfaceId>::Poll::Item) {
          (void)((*node).*hand_over)(*id);
          id.reset();
        }
      }
    }
  });
  std::thread printer([&] {
    while (!stopping.load()) {
      bool any = false;
      for (auto* rx : {&events->control, &events->data}) {
        while (auto e = rx->try_recv()) {
          any = true;
          print_event(*e);
        }
      }
      // Short naps: a data stream fills the bounded event channel within a few milliseconds.
      if (!any) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });

  say("ready " + hex(dest_hash.bytes) + " " + sigkey + " " + hex(node->identity_hash()));

  std::vector<std::thread> streams;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    try {
      if (cmd == "announce") {
        if (auto e = node->announce(dest_hash)) say("error " + e->display());
        else say("announced");
      } else if (cmd == "path") {
        std::string d;
        in >> d;
        const Hash16 h = hash_arg(d);
        auto r = request_path(node->driver(), h);
        say(r.ok() ? "path_requested" : "error " + r.error());
      } else if (cmd == "link") {
        std::string d, k;
        in >> d >> k;
        const auto key_bytes = fenra::base::hex_decode(k);
        if (key_bytes.size() != 32) throw std::runtime_error("expected a 32-byte key");
        std::array<std::uint8_t, 32> key{};
        std::copy(key_bytes.begin(), key_bytes.end(), key.begin());
        auto r = connect_link(node->driver(), DestinationHash{hash_arg(d)}, key);
        if (r.ok()) say("linking " + hex(r.value().link_id.bytes));
        else say("error " + r.error().display());
      } else if (cmd == "stream") {
        // stream LINK COUNT SIZE: COUNT messages of SIZE bytes, message i filled with i. Sent
        // from a thread of its own so that commands (quit included) are still read meanwhile.
        std::string l;
        std::size_t count = 0, size = 0;
        in >> l >> count >> size;
        const LinkId link{hash_arg(l)};
        streams.emplace_back([&node, link, count, size] {
          std::vector<std::vector<std::uint8_t>> frames;
          for (std::size_t i = 0; i < count; ++i)
            frames.emplace_back(size, static_cast<std::uint8_t>(i));
          auto report = send_on_link_stream(node->driver(), link, frames);
          say("streamed " + std::to_string(report.sent) + " " + report.reason.value_or("ok"));
        });
      } else if (cmd == "burst") {
        // burst LINK COUNT SIZE [RATE]: COUNT plain data packets of SIZE bytes on the link, at
        // most RATE a second when given, from a thread of its own; "burst SENT REASON
        // START_NS" once all are handed to the loop.
        std::string l;
        std::size_t count = 0, size = 0;
        std::uint64_t rate = 0;
        in >> l >> count >> size;
        if (!(in >> rate)) rate = 0;
        const LinkId link{hash_arg(l)};
        streams.emplace_back([&node, link, count, size, rate] {
          const std::int64_t start = monotonic_ns();
          const auto [sent, reason] = send_burst(node->driver(), link, count, size, rate);
          say("burst " + std::to_string(sent) + " " + reason + " " + std::to_string(start));
        });
      } else if (cmd == "resource") {
        // resource LINK FILE [plain]: the file's bytes as one resource on the link, compressed
        // unless "plain"; "resource_sending HASH START_NS" once advertised, "resource_sent"
        // when the peer has proved the last segment.
        std::string l, file, mode;
        in >> l >> file >> mode;
        std::ifstream f(file, std::ios::binary);
        if (!f) throw std::runtime_error("cannot read " + file);
        std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(f)),
                                        std::istreambuf_iterator<char>());
        const std::int64_t start = monotonic_ns();
        auto r = send_resource(node->driver(), LinkId{hash_arg(l)}, std::move(bytes), std::nullopt,
                               mode != "plain");
        if (r.ok()) say("resource_sending " + hex(r.value()) + " " + std::to_string(start));
        else say("error " + r.error());
      } else if (cmd == "cancel") {
        std::string l;
        in >> l;
        if (auto e = cancel_resource(node->driver(), LinkId{hash_arg(l)})) say("error " + *e);
        else say("cancelled");
      } else if (cmd == "handler") {
        // handler PATH all|none|list [IDENTITY_HASH...]: requests for PATH on the destination.
        std::string path, mode, id;
        in >> path >> mode;
        RequestPolicy policy;
        if (mode == "all") policy.kind = RequestPolicy::Kind::AllowAll;
        else if (mode == "list") policy.kind = RequestPolicy::Kind::AllowList;
        else if (mode != "none") throw std::runtime_error("policy is all, none or list");
        while (in >> id) policy.allowed.push_back(hash_arg(id));
        register_request_handler(node->driver(), dest_hash, path, std::move(policy));
        say("handler " + path);
      } else if (cmd == "request") {
        // request LINK PATH DATA|- [TIMEOUT_MS]: DATA one encoded value in hex, "-" for nil.
        std::string l, path, data;
        std::uint64_t timeout_ms = 15000;
        in >> l >> path >> data;
        if (!(in >> timeout_ms)) timeout_ms = 15000;
        const auto bytes =
            data == "-" ? std::vector<std::uint8_t>{} : fenra::base::hex_decode(data);
        auto r = send_request(node->driver(), LinkId{hash_arg(l)}, path, bytes, timeout_ms);
        if (r.ok()) say("requesting " + l + " " + hex(r.value()));
        else say("error " + r.error());
      } else if (cmd == "respond" || cmd == "respond_file") {
        // respond LINK REQUEST_ID VALUE: one encoded value in hex; respond_file LINK
        // REQUEST_ID FILE: the file's bytes as one bin value.
        std::string l, r, arg;
        in >> l >> r >> arg;
        std::vector<std::uint8_t> value;
        if (cmd == "respond") {
          value = fenra::base::hex_decode(arg);
        } else {
          std::ifstream f(arg, std::ios::binary);
          if (!f) throw std::runtime_error("cannot read " + arg);
          const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(f)),
                                                std::istreambuf_iterator<char>());
          msgpack_write_bin(value, bytes);
        }
        if (auto e = send_link_response(node->driver(), LinkId{hash_arg(l)}, hash_arg(r), value))
          say("error " + *e);
        else say("responded " + r);
      } else if (cmd == "identify") {
        // identify LINK: proves the destination's identity on a link this node opened.
        std::string l;
        in >> l;
        const Identity& me = owner->identity();
        if (auto e = identify_on_link(node->driver(), LinkId{hash_arg(l)}, me))
          say("error " + e->display());
        else say("identifying " + l + " " + hex(me.hash()));
      } else if (cmd == "data") {
        // "data PACKETS BYTES LAST_NS": the plain link data received so far.
        const auto packets = data_tally.packets.load(std::memory_order_acquire);
        say("data " + std::to_string(packets) + " " + std::to_string(data_tally.bytes.load()) +
            " " + std::to_string(data_tally.last_ns.load()));
      } else if (cmd == "close") {
        std::string l;
        in >> l;
        if (auto e = node->close_link(LinkId{hash_arg(l)})) say("error " + e->display());
        else say("closing");
      } else if (cmd == "drops") {
        // Every reason with a count, "drops reason=count ...".
        std::string text = "drops";
        node->with_core([&](StdNodeCore& core) {
          for (std::size_t r = 0; r < kDropReasonCount; ++r) {
            const auto n = core.transport.drops_by_reason[r];
            if (n) text += std::string(" ") + to_string(static_cast<DropReason>(r)) + "=" +
                           std::to_string(n);
          }
        });
        say(text);
      } else if (cmd == "route") {
        // "route HOPS IFACE EXPIRES" for a destination's path, "route none" without one.
        std::string d;
        in >> d;
        const DestinationHash h{hash_arg(d)};
        std::string text = "route none";
        node->with_core([&](StdNodeCore& core) {
          if (const auto path = get_path_entry(core.transport, h)) {
            text = "route " + std::to_string(path->hops) + " " + std::to_string(path->interface) +
                   " " + std::to_string(path->expires);
          }
        });
        say(text);
      } else if (cmd == "tunnels") {
        // "tunnels ID@IFACE..." for the tunnels held, IFACE "-" for one whose interface is gone.
        std::string text = "tunnels";
        node->with_core([&](StdNodeCore& core) {
          for (const auto& [id, tunnel] : core.transport.tunnels) {
            text += " " + hex(id) + "@" +
                    (tunnel.interface ? std::to_string(*tunnel.interface) : std::string("-"));
          }
        });
        say(text);
      } else if (cmd == "known") {
        std::string d;
        in >> d;
        const DestinationHash h{hash_arg(d)};
        bool known = false;
        node->with_core([&](StdNodeCore& core) { known = core.known_identities.contains(h); });
        say(std::string("known ") + (known ? "yes" : "no"));
      } else if (cmd == "advance") {
        // advance MS: the node's clock moves MS milliseconds on and one upkeep tick runs at the
        // new time; "advanced NOW_MS" once what the tick did is with the event loop (its events
        // are printed as they come).
        std::int64_t ms = -1;
        in >> ms;
        if (ms < 0) throw std::runtime_error("expected milliseconds");
        NodeOutput out;
        std::uint64_t now_ms = 0;
        {
          NodeDriver& driver = node->driver();
          auto lock = lock_recovering(driver.core_mutex);
          clock_ahead_ms.fetch_add(ms);
          transport_tick(out, driver.core);
          now_ms = driver.core.now_ms();
        }
        if (!hand_to_loop(node->driver(), std::move(out))) throw std::runtime_error("loop gone");
        say("advanced " + std::to_string(now_ms));
      } else if (cmd == "link_state") {
        // link_state LINK: "link_state ID STATE ATTEMPT" for the link that LINK names now (an
        // establishment retried goes on under a fresh id), ATTEMPT the establishment attempt or
        // "-" when none is counted; "link_state none" when there is no such link.
        std::string l;
        in >> l;
        std::string text = "link_state none";
        node->with_core([&](StdNodeCore& core) {
          const LinkId id = resolve_link_id(core, LinkId{hash_arg(l)});
          const auto it = core.links.find(id);
          if (it == core.links.end()) return;
          const auto budget = core.link_retry_budget.find(id);
          text = "link_state " + hex(id.bytes) + " " + link_state_name(it->second.state) + " " +
                 (budget == core.link_retry_budget.end() ? std::string("-")
                                                         : std::to_string(budget->second.attempt));
        });
        say(text);
      } else if (cmd == "link_pacing") {
        // link_pacing LINK: "link_pacing RTT_MS WINDOW SRTT_MS" from the link's measured RTT and
        // its channel (the window a new channel would start with when it has none yet), from
        // which its channel's pacing follows; "link_pacing none" when there is no such link.
        std::string l;
        in >> l;
        std::string text = "link_pacing none";
        node->with_core([&](StdNodeCore& core) {
          const auto it = core.links.find(resolve_link_id(core, LinkId{hash_arg(l)}));
          if (it == core.links.end()) return;
          const Link& link = it->second;
          const std::uint64_t rtt =
              link.rtt_us ? std::max<std::uint64_t>(*link.rtt_us / 1000, 1) : 500;
          const auto [window, srtt] = link.channel
                                          ? std::pair(link.channel->window, link.channel->srtt)
                                          : [&] {
                                              const Channel fresh = channel_new(rtt);
                                              return std::pair(fresh.window, fresh.srtt);
                                            }();
          text = "link_pacing " + std::to_string(rtt) + " " + std::to_string(window) + " " +
                 std::to_string(static_cast<std::uint64_t>(srtt));
        });
        say(text);
      } else if (cmd == "quit") {
        break;
      } else if (!cmd.empty()) {
        say("error unknown command " + cmd);
      }
    } catch (const std::exception& e) {
      say(std::string("error ") + e.what());
    }
  }

  const auto stop_began = std::chrono::steady_clock::now();
  node->stop();
  const auto stop_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - stop_began)
                           .count();
  for (auto& t : streams) t.join();
  stopping.store(true);
  printer.join();
  registrar.join();
  node.reset();
  guard.reset();
  io.stop();
  io_thread.join();
  io_thread2.join();
  say("stopped " + std::to_string(stop_ms));
  return 0;
}
