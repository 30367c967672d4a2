// The adapters sharing one engine in a process: the consumer registry (who is attached and which
// substrate families each says it owns, advisory only), the change feed that lets them tell one
// another of changes to a family, and the post-quantum completion sweep a host runs on demand.
//
// The registry and feed methods run with the interpreter lock held and never touch the store;
// each holds its registry mutex only for its own short section and never while Python code runs,
// so a callback may subscribe, unsubscribe or publish from inside its own call.

#include "persist/adapter_methods.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <string_view>
#include <utility>

#include "binding/ref.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/base/text.hpp"
#include "fenra/engine/pqc_sweep.hpp"
#include "fenra/records/local_signer.hpp"
#include "fenra/store/backend.hpp"

namespace fenra::py::persist_engine {

namespace {

namespace json = base::json;

constexpr std::string_view kLogTarget = "fenra_persist::python";

// The substrate families, in the order a refusal lists them.
constexpr std::array<std::string_view, 5> kKnownSubstrates = {
    "fenralens", "fenralens_secrets", "fenralens_derived", "ruvevavuza", "doveverer"};
// Counted in bytes of the string, not characters: 256 bytes pass and 257 are refused, so a name of
// 129 two-byte characters (258 bytes) is too long.
constexpr std::size_t kMaxConsumerNameBytes = 256;
// Limits distinct names. Registering a name that is already present does not count against it.
constexpr std::size_t kMaxConsumers = 64;
// Limits live subscriptions over all families together, not per family.
constexpr std::size_t kMaxSubscriptions = 256;

// For arguments the caller can correct. runtime_failure below is for the state of the process,
// such as a full registry or a failed encode.
engine::EngineError invalid(std::string text) {
  return engine::EngineError(engine::EngineError::Kind::kInvalidArgument, std::move(text));
}
engine::EngineError runtime_failure(std::string text) {
  return engine::EngineError(engine::EngineError::Kind::kEnvironment, std::move(text));
}

std::string quoted(std::string_view text) {
  return base::quoted_debug(text, base::DebugEscapes::kUnicodeControls);
}

// Compares whole strings exactly, so a different case or a stray space is refused. On refusal the
// error lists the accepted families.
void check_known_substrate(std::string_view substrate) {
  for (std::string_view known : kKnownSubstrates) {
    if (substrate == known) return;
  }
  std::string families = "[";
  for (std::string_view known : kKnownSubstrates) {
    // The text starts as "[", so a size above 1 means a family has already been written and a
    // separator is due.
    if (families.size() > 1) families += ", ";
    families += quoted(known);
  }
  families += "]";
  throw invalid("unknown substrate family " + quoted(substrate) + " \u2014 must be one of " +
                families);
}

// The host's callable, held by the feed; its reference is dropped with the interpreter lock
// taken, and left alone once the interpreter is gone.
std::shared_ptr<void> hold_callback(PyObject* callback) {
  // Py_NewRef needs the interpreter lock, which the caller holds. The deleter may run on whichever
  // thread drops the last share, so it takes the lock itself; PyGILState_Ensure also works when
  // that thread already has it.
  return std::shared_ptr<void>(Py_NewRef(callback), [](void* object) {
    if (!Py_IsInitialized()) return;
    const PyGILState_STATE gil = PyGILState_Ensure();
    Py_DECREF(static_cast<PyObject*>(object));
    PyGILState_Release(gil);
  });
}

// "ValueError: boom": the raised exception's class and text, taken off the error indicator.
std::string take_raised() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  // Moves the pending exception out and clears the indicator. The three references now belong to
  // this function, and each may be null, which Ref and the tests below allow for.
  PyErr_Fetch(&type, &value, &traceback);
  Ref owned_type = Ref::steal(type);
  Ref owned_value = Ref::steal(value);
  Ref owned_traceback = Ref::steal(traceback);
  std::string out;
  if (owned_type) {
    Ref name = Ref::steal(PyObject_GetAttrString(owned_type.get(), "__name__"));
    if (name && PyUnicode_Check(name.get())) {
      Py_ssize_t size = 0;
      if (const char* text = PyUnicode_AsUTF8AndSize(name.get(), &size)) out.assign(text, size);
    }
  }
  if (owned_value) {
    Ref text = Ref::steal(PyObject_Str(owned_value.get()));
    Py_ssize_t size = 0;
    const char* utf8 = text ? PyUnicode_AsUTF8AndSize(text.get(), &size) : nullptr;
    // An exception without text gives its class name alone: ValueError() yields "ValueError", not
    // "ValueError: ". The same happens when str() itself fails.
    if (utf8 != nullptr && size > 0) {
      if (!out.empty()) out += ": ";
      out.append(utf8, size);
    }
  }
  // Reading __name__ or calling str() may have raised in turn. That error must not stay pending
  // when the next callback is called.
  PyErr_Clear();
  return out;
}

}  // namespace

// ---- consumer registry ------------------------------------------------------------------------

void register_consumer(engine::EngineHandle& h, const std::string& name,
                       const std::vector<std::string>& substrates) {
  h.ensure_usable();
  if (name.empty()) throw invalid("consumer name must be non-empty");
  if (name.size() > kMaxConsumerNameBytes) {
    throw invalid("consumer name too long (" + std::to_string(name.size()) + " bytes, max " +
                  std::to_string(kMaxConsumerNameBytes) + ")");
  }
  // All families are checked before the registry is locked or changed, so one unknown family
  // leaves an earlier registration of the same name as it was.
  for (const std::string& substrate : substrates) check_known_substrate(substrate);
  std::vector<std::string> families = substrates;
  // unique() removes only equal neighbours, hence the sort first: fenralens_secrets, fenralens,
  // fenralens_secrets becomes fenralens, fenralens_secrets. An empty list is accepted and
  // registers a consumer that owns nothing.
  std::sort(families.begin(), families.end());
  families.erase(std::unique(families.begin(), families.end()), families.end());

  const engine::EngineParts& parts = h.parts();
  std::lock_guard lock(parts.consumers->mutex);
  // A close() that ran after the usable check above.
  if (parts.closed->load(std::memory_order_seq_cst)) {
    throw engine::EngineError(engine::EngineError::Kind::kClosed,
                              "register_consumer on a closed engine");
  }
  auto& names = parts.consumers->names;
  const auto found = names.find(name);
  // Only a new name can hit the limit: with 64 names present a 65th is refused, while any of the
  // 64 may still register again.
  if (found == names.end() && names.size() >= kMaxConsumers) {
    throw runtime_failure("consumer registry full (" + std::to_string(kMaxConsumers) +
                          ") \u2014 a consumer is likely leaking registrations without "
                          "deregister_consumer()");
  }
  // Registering again replaces the whole entry: the old families are not merged in, and the time
  // becomes that of the latest call.
  engine::EngineParts::Consumer entry{std::move(families), base::Instant::now()};
  if (found != names.end()) {
    found->second = std::move(entry);
  } else {
    names.emplace(name, std::move(entry));
  }
}

// Returns false when the name was not registered, so a repeated call does no harm.
bool deregister_consumer(engine::EngineHandle& h, const std::string& name) {
  h.ensure_usable();
  const engine::EngineParts& parts = h.parts();
  std::lock_guard lock(parts.consumers->mutex);
  return parts.consumers->names.erase(name) > 0;
}

// Ownership goes by name, not by time: if "beta" and then "alpha" declare fenralens, the answer is
// "alpha". The family is not checked against the known list, so an unknown one gives no owner
// instead of an error.
std::optional<std::string> substrate_owner(engine::EngineHandle& h, const std::string& substrate) {
  h.ensure_usable();
  const engine::EngineParts& parts = h.parts();
  std::lock_guard lock(parts.consumers->mutex);
  // The map is in byte order of the names: the first that declared the family owns it.
  for (const auto& [name, consumer] : parts.consumers->names) {
    for (const std::string& family : consumer.substrates) {
      if (family == substrate) return name;
    }
  }
  return std::nullopt;
}

std::string list_consumers(engine::EngineHandle& h) {
  h.ensure_usable();
  const engine::EngineParts& parts = h.parts();
  json::Object out;
  {
    // Held only while the entries are copied into the JSON value; the text is written after the
    // mutex is released.
    std::lock_guard lock(parts.consumers->mutex);
    for (const auto& [name, consumer] : parts.consumers->names) {
      json::Array families;
      for (const std::string& family : consumer.substrates) families.emplace_back(family);
      json::Object entry;
      entry.push_back("registered_at",
                      json::Value(base::format_rfc3339_offset(consumer.registered_at)));
      entry.push_back("substrates", json::Value(std::move(families)));
      out.push_back(name, json::Value(std::move(entry)));
    }
  }
  try {
    return json::write_compact(json::Value(std::move(out)));
  } catch (const std::exception& e) {
    throw runtime_failure(std::string("consumer registry encode: ") + e.what());
  }
}

// ---- change feed ------------------------------------------------------------------------------

std::size_t subscribe(engine::EngineHandle& h, const std::string& substrate, PyObject* callback) {
  h.ensure_usable();
  check_known_substrate(substrate);
  if (PyCallable_Check(callback) == 0) throw invalid("callback must be callable");
  // Declared before the lock guard on purpose of order: locals go in reverse, so when the feed is
  // full the throw releases the mutex first and drops the callable afterwards. Swapping the two
  // would let Python code run under the mutex.
  std::shared_ptr<void> held = hold_callback(callback);
  engine::EngineParts::Subscriptions& feed = *h.parts().subscriptions;
  std::lock_guard lock(feed.mutex);
  if (feed.entries.size() >= kMaxSubscriptions) {
    throw runtime_failure("subscription registry full (" + std::to_string(kMaxSubscriptions) +
                          ") \u2014 a consumer is likely leaking subscriptions without "
                          "unsubscribe()");
  }
  // The counter only moves forward here, so the id of a removed subscription is not handed out
  // again. Subscribing the same callable twice gives two ids, and it is then called twice per
  // change.
  const std::uint64_t id = feed.next_id++;
  feed.entries.emplace(id, engine::EngineParts::Subscription{substrate, std::move(held)});
  return static_cast<std::size_t>(id);
}

// Makes no usable check, unlike subscribe. An unknown or already removed id returns false.
bool unsubscribe(engine::EngineHandle& h, std::uint64_t subscription_id) {
  engine::EngineParts::Subscriptions& feed = *h.parts().subscriptions;
  std::shared_ptr<void> dropped;  // released after the lock: dropping it may run Python code
  {
    std::lock_guard lock(feed.mutex);
    const auto found = feed.entries.find(subscription_id);
    if (found == feed.entries.end()) return false;
    // Moved out before the erase, so erasing destroys an empty pointer and the real reference goes
    // when dropped leaves scope, after the mutex is free.
    dropped = std::move(found->second.callback);
    feed.entries.erase(found);
  }
  return true;
}

std::size_t publish_change(engine::EngineHandle& h, const std::string& substrate,
                           const std::string& event_json) {
  h.ensure_usable();
  check_known_substrate(substrate);
  // Shares copied under the mutex and called without it. A callback removed during the round is
  // still alive and still called in it; one added during the round first hears the next change.
  std::vector<std::shared_ptr<void>> callbacks;
  {
    engine::EngineParts::Subscriptions& feed = *h.parts().subscriptions;
    std::lock_guard lock(feed.mutex);
    for (const auto& [id, subscription] : feed.entries) {
      if (subscription.substrate == substrate) callbacks.push_back(subscription.callback);
    }
  }
  for (const std::shared_ptr<void>& held : callbacks) {
    auto* callback = static_cast<PyObject*>(held.get());
    // Decodes the text as UTF-8. If that fails for the family or the event, the callback is
    // skipped and the decoding error is logged in its place. The event is not checked to be JSON.
    Ref family = Ref::steal(PyUnicode_FromStringAndSize(
        substrate.data(), static_cast<Py_ssize_t>(substrate.size())));
    Ref event = Ref::steal(PyUnicode_FromStringAndSize(
        event_json.data(), static_cast<Py_ssize_t>(event_json.size())));
    Ref returned;
    if (family && event) {
      returned = Ref::steal(PyObject_CallFunctionObjArgs(callback, family.get(), event.get(),
                                                         nullptr));
    }
    if (!returned) {
      // Takes the exception off the indicator as well as reading it, so the next callback starts
      // with none pending and the publisher sees no error.
      const std::string error = take_raised();
      base::log::warn(kLogTarget, "change-feed subscriber callback raised; continuing",
                      {{"substrate", std::string_view(substrate)},
                       {"error", std::string_view(error)}});
    }
  }
  // Counts the matching subscriptions, not the successes: three subscribers of which one raises
  // still give 3.
  return callbacks.size();
}

// Maps each id, written as text, to its family, for example {"7":"fenralens"}. The callables are
// not shown.
std::string list_subscriptions(engine::EngineHandle& h) {
  engine::EngineParts::Subscriptions& feed = *h.parts().subscriptions;
  json::Object out;
  {
    std::lock_guard lock(feed.mutex);
    for (const auto& [id, subscription] : feed.entries) {
      out.push_back(std::to_string(id), json::Value(subscription.substrate));
    }
  }
  try {
    // The keys in ascending order of their text: "10" before "2".
    return json::write_compact_sorted(json::Value(std::move(out)));
  } catch (const std::exception& e) {
    throw runtime_failure(std::string("subscription registry encode: ") + e.what());
  }
}

// ---- post-quantum completion sweep ------------------------------------------------------------

std::string run_pqc_sweep(engine::EngineHandle& h, std::int64_t batch_size) {
  const engine::EngineParts& parts = h.parts();
  // The engine may have no signer at all, or a signer without a post-quantum key. Both are refused
  // before the store's directory is fetched.
  if (!parts.local_signer || !parts.local_signer->pqc_signer()) {
    throw invalid(
        "no local PQC key configured (pass local_pqc_key_id and local_pqc_key_path to the "
        "Engine constructor)");
  }
  // This share keeps the directory alive for the whole pass, which works on a plain reference to
  // it.
  const std::shared_ptr<const federation::FederationDirectory> directory =
      parts.backend->directory();
  // Runs one pass and returns. batch_size goes through unchanged, with no range check here.
  const engine::PqcSweepReport report =
      engine::pqc_sweep_pass(*directory, *parts.local_signer, batch_size);
  // Gives each table the same three counts. The member is named signed_ because signed is a C++
  // keyword; the JSON key has no underscore.
  const auto counts = [](const engine::PqcSweepCounts& c) {
    json::Object out;
    out.push_back("scanned", json::Value(c.scanned));
    out.push_back("signed", json::Value(c.signed_));
    out.push_back("failed", json::Value(c.failed));
    return json::Value(std::move(out));
  };
  json::Object by_table;
  by_table.push_back("federation_keys", counts(report.keys));
  by_table.push_back("federation_attestations", counts(report.attestations));
  by_table.push_back("federation_revocations", counts(report.revocations));
  // The totals come first and are the report's own, not sums made here; by_table follows with the
  // three tables.
  json::Object out;
  out.push_back("scanned", json::Value(report.scanned));
  out.push_back("signed", json::Value(report.signed_));
  out.push_back("failed", json::Value(report.failed));
  out.push_back("by_table", json::Value(std::move(by_table)));
  return json::write_compact(json::Value(std::move(out)));
}

}  // namespace fenra::py::persist_engine
