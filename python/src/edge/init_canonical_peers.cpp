// The canonical bootstrap peers construction is given and the dial list it seeds from them
// (and from the directory's canonical hints).

#include "edge/init_steps.hpp"

namespace fenra::py::edge_module {

namespace {

// The field by attribute, then by mapping item; a lookup that raises or gives None counts as
// nothing. A new reference, or null for an absent field.
Ref lookup_entry_field(PyObject* entry, const char* name) {
  Ref value = Ref::steal(PyObject_GetAttrString(entry, name));
  if (!value) PyErr_Clear();
  if (value && value.get() != Py_None) return value;
  Ref key = Ref::steal(PyUnicode_FromString(name));
  if (!key) {
    PyErr_Clear();
    return Ref();
  }
  Ref item = Ref::steal(PyObject_GetItem(entry, key.get()));
  if (!item) PyErr_Clear();
  if (item && item.get() != Py_None) return item;
  return Ref();
}

// The text of a present field, or `prefix` with the downcast failure.
std::string field_text(PyObject* value, const std::string& prefix) {
  if (!PyUnicode_Check(value)) {
    raise_now(PyExc_ValueError,
              prefix + ": '" + type_name(value) + "' object cannot be converted to 'PyString'");
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(value, &size);
  if (utf8 == nullptr) raise_now(PyExc_ValueError, prefix + ": " + take_error_text());
  return std::string(utf8, static_cast<std::size_t>(size));
}

std::optional<std::string> optional_field(PyObject* entry, const char* name,
                                          const std::string& prefix) {
  Ref value = lookup_entry_field(entry, name);
  if (!value) return std::nullopt;
  return field_text(value.get(), prefix);
}

void seed_canonical_dial(DialSeeding& seeding, const std::string& key_id,
                         edge::assembly::SocketAddressText address, std::string_view source) {
  if (seeding.retired.contains(key_id)) {
    log::info(
        kTarget,
        "init_edge_runtime: canonical is #377 quorum-retired \u2014 NOT dialing (FenraEdge#281)",
        {{"canonical_key_id", key_id}, {"source", source}});
    return;
  }
  for (const auto& dial : *seeding.dials) {
    if (dial.host == address.host && dial.port == address.port) return;
  }
  log::info(kTarget, "init_edge_runtime: seeded canonical TCP dial (FenraEdge#296/#281)",
            {{"canonical_key_id", key_id},
             {"addr", address.host + ":" + std::to_string(address.port)},
             {"source", source}});
  seeding.dials->push_back(std::move(address));
  ++seeding.added;
}

}  // namespace

// ---- canonical bootstrap peers ----------------------------------------------------

// The conversion of the argument: None, or a sequence whose entries are read later (a str is
// refused here, as for every list argument).
std::vector<Ref> canonical_entries(PyObject* value) {
  std::vector<Ref> entries;
  if (value == nullptr || value == Py_None) return entries;
  if (PyUnicode_Check(value) || !PySequence_Check(value)) {
    raise_now(PyExc_TypeError,
              "argument 'canonical_bootstrap_peers': Can't extract `str` to `Vec`");
  }
  const Py_ssize_t count = PySequence_Size(value);
  if (count < 0) throw Raised{};
  for (Py_ssize_t i = 0; i < count; ++i) {
    Ref entry = Ref::steal(PySequence_GetItem(value, i));
    if (!entry) throw Raised{};
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Each entry's fields, in the order key_id, alias, pubkey, hint, description.
std::vector<edge::assembly::CanonicalBootstrapPeer> read_canonical_peers(
    const std::vector<Ref>& entries) {
  std::vector<edge::assembly::CanonicalBootstrapPeer> peers;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    PyObject* entry = entries[i].get();
    const std::string index = "canonical_bootstrap_peers[" + std::to_string(i) + "]";
    edge::assembly::CanonicalBootstrapPeer peer;
    Ref key_id = lookup_entry_field(entry, "key_id");
    if (!key_id) raise_now(PyExc_ValueError, "canonical_bootstrap_peers: missing key_id");
    peer.key_id = field_text(key_id.get(), "canonical_bootstrap_peers.key_id");
    peer.alias = optional_field(entry, "alias", "canonical_bootstrap_peers.alias");
    Ref pubkey = lookup_entry_field(entry, "pubkey_ed25519_base64");
    if (!pubkey) raise_now(PyExc_ValueError, index + ": missing pubkey_ed25519_base64");
    peer.pubkey_ed25519_base64 = field_text(pubkey.get(), index + ".pubkey_ed25519_base64");
    peer.transport_hint = optional_field(entry, "transport_hint", index + ".transport_hint");
    peer.description = optional_field(entry, "description", index + ".description");
    peers.push_back(std::move(peer));
  }
  return peers;
}

// ---- the dial list ---------------------------------------------------------------------------

// The key ids of quorum-retired canonicals, waited for with the interpreter lock held
// (the directory's work never needs it). A failure disables the filter for this construction.
std::set<std::string> retired_canonicals(const Intake& in) {
  std::set<std::string> retired;
  try {
    for (const records::CanonicalWithdrawal& w :
         edge_bridge::run_async<std::vector<records::CanonicalWithdrawal>>(
             *in.executor,
             [directory = in.directory] { return directory->list_canonical_withdrawals(); })) {
      retired.insert(w.key_id);
    }
  } catch (const edge_bridge::BridgeDisconnected&) {
    throw;
  } catch (const std::exception& e) {
    log::warn(kTarget, std::string("init_edge_runtime: list_canonical_withdrawals failed \u2014 "
                                   "retired-canonical dial filter disabled for this init: ") +
                           e.what());
  }
  return retired;
}

// The engine's canonical hints, a JSON array of {key_id, kind, destination}; only the
// "ip" ones are dials.
void seed_canonical_hints(PyObject* engine, DialSeeding& seeding) {
  constexpr const char* kFallback =
      "init_edge_runtime: engine.canonical_bootstrap_hints() unavailable (persist < v13.6.0 / "
      "#402?) \u2014 falling back to the baked genesis dial set: ";
  Ref hints = Ref::steal(PyObject_CallMethod(engine, "canonical_bootstrap_hints", nullptr));
  if (!hints) {
    log::warn(kTarget, kFallback + take_error_text());
    return;
  }
  if (!PyUnicode_Check(hints.get())) {
    log::warn(kTarget, kFallback + std::string("returned ") + type_name(hints.get()) + ", not str");
    return;
  }
  const char* text = PyUnicode_AsUTF8AndSize(hints.get(), nullptr);
  if (text == nullptr) {
    log::warn(kTarget, kFallback + take_error_text());
    return;
  }
  struct Hint {
    std::string key_id;
    std::string kind;
    std::string destination;
  };
  std::vector<Hint> parsed;
  try {
    const base::json::Value value = base::json::parse(text);
    if (!value.is_array()) throw std::runtime_error("expected a JSON array of canonical hints");
    for (const base::json::Value& item : value.as_array()) {
      if (!item.is_object()) throw std::runtime_error("a hint is not an object");
      const auto field = [&](const char* name) {
        const base::json::Value* v = item.find(name);
        if (v == nullptr || !v->is_string()) {
          throw std::runtime_error(std::string("missing field `") + name + "`");
        }
        return v->as_string();
      };
      parsed.push_back({field("key_id"), field("kind"), field("destination")});
    }
  } catch (const std::exception& e) {
    log::warn(kTarget,
              std::string("init_edge_runtime: canonical_bootstrap_hints JSON parse failed \u2014 "
                          "falling back to the baked genesis dial set: ") +
                  e.what());
    return;
  }
  for (const Hint& hint : parsed) {
    if (hint.kind != "ip") continue;
    try {
      seed_canonical_dial(seeding, hint.key_id,
                          edge::assembly::parse_socket_address(hint.destination, "destination"),
                          "canonical_bootstrap_hints");
    } catch (const InitRefusal& e) {
      log::warn(kTarget,
                std::string("init_edge_runtime: canonical ip hint is not a valid SocketAddr, "
                            "skipping: ") +
                    e.what(),
                {{"canonical_key_id", hint.key_id}, {"destination", hint.destination}});
    }
  }
}

// The operator's canonical peers into the directory, waited for without the interpreter
// lock. The first refused peer stops the reseed; the ones before it stay written.
void reseed_canonical_peers(const Intake& in,
                            const std::vector<edge::assembly::CanonicalBootstrapPeer>& peers) {
  std::optional<std::string> failure;
  {
    GilRelease unlocked;
    try {
      edge_bridge::run_async<bool>(*in.executor, [directory = in.directory, peers] {
        for (const auto& peer : peers) {
          try {
            directory->add_peer_record(peer.key_id, peer.pubkey_ed25519_base64, "agent",
                                       peer.transport_hint
                                           ? std::optional<std::string_view>(*peer.transport_hint)
                                           : std::nullopt);
          } catch (const records::FederationError& e) {
            throw std::runtime_error("reseed_canonical_bootstrap_peers: " + std::string(e.what()) +
                                     " (kind=" + std::string(e.kind_token()) + ")");
          }
          // The alias and notes are a courtesy: their failures leave the peer as it is.
          try {
            if (peer.alias) directory->update_peer_alias(peer.key_id, *peer.alias);
          } catch (const std::exception&) {
          }
          try {
            if (peer.description) directory->update_peer_notes(peer.key_id, *peer.description);
          } catch (const std::exception&) {
          }
        }
        return true;
      });
    } catch (const edge_bridge::BridgeDisconnected&) {
      throw;
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  if (failure) raise_now(PyExc_RuntimeError, *failure);
}

}  // namespace fenra::py::edge_module
