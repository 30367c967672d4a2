/*
 * Compares the traces this node authored with what each canonical server confirms in a verified
 * receipt, and returns the comparison as one JSON document. `authored_agents` first finds the
 * agents, their local counts and newest traces through `read_page`; `ask_canonical` then sends one
 * ask per agent to a canonical, in parallel threads under one deadline. `delivery_receipt` tallies
 * the outcomes into a standing per canonical, an overall verdict and a hint in words. An answer
 * that could not be obtained is written as null, not as zero or false, and a failed read of the
 * local store ends the work before any canonical is asked.
 */
#include "node/delivery/delivery_receipt.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "node/delivery/receipt_fetch.hpp"
#include "fenra/base/instant.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/value.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/text.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/key_id.hpp"
#include "fenra/engine/trace/analytics.hpp"
#include "fenra/engine/trace/trace_reads.hpp"
#include "fenra/engine/trace/trace_store.hpp"

namespace fenra::server::loops::delivery {

namespace json = base::json;
namespace rq = store::read_query;

namespace {

constexpr std::string_view kStoreUnreadable =
    "this node's own trace store could not be read \u2014 nothing to receipt against";

// One agent to ask about. `newest` stays empty when no local trace was found for it; the ask then
// names no trace id.
struct AuthoredAgent {
  std::string agent_id_hash;
  std::uint64_t authored = 0;
  std::optional<routes::traces::Newest> newest;
};

// How the agent list came about. With an agent hash given, no scan runs and the counters and flags
// keep their zero values.
struct Discovery {
  bool explicit_mode = false;
  std::uint64_t rows_scanned = 0;
  bool truncated = false;
  bool agents_truncated = false;
};

json::Value newest_json(const std::optional<routes::traces::Newest>& newest) {
  if (!newest) return json::Value(nullptr);
  json::Object out;
  out.push_back("trace_id", json::Value(newest->trace_id));
  out.push_back("started_at", json::Value(base::format_rfc3339(newest->started_at)));
  out.push_back("completed_at", json::Value(base::format_rfc3339(newest->completed_at)));
  return json::Value(std::move(out));
}

// The reference points into `object`, so the parsed document must outlive its use. A missing field
// throws, which fails the whole page and in the end yields the failure answer.
const std::string& text_of(const json::Value& object, std::string_view name) {
  const json::Value* value = object.find(name);
  if (value == nullptr || !value->is_string()) {
    throw base::Error("trace summary: field `" + std::string(name) + "` missing or not text");
  }
  return value->as_string();
}

// A summary row cut down to what discovery needs. A row without `agent_key_id` is kept here but
// cannot be matched to this node's key.
struct PageRow {
  std::string trace_id;
  std::string agent_id_hash;
  std::optional<std::string> agent_key_id;
  base::Instant started_at;
  base::Instant completed_at;
};

struct Page {
  std::vector<PageRow> rows;
  std::optional<rq::TraceCursor> next;
};

// Fetches one page of summaries as JSON text and parses it into rows. It reads under the same
// caller scope as the count in `authored_agents`, so the two describe the same set of traces.
Page read_page(const engine::EngineParts& engine, const rq::TraceFilter& filter,
               const std::optional<rq::TraceCursor>& cursor, std::uint64_t limit) {
  const rq::CallerScope scope = rq::CallerScope::unauthenticated();
  std::string text;
  if (const auto store = engine::trace::trace_records_of(engine)) {
    text = store->list_trace_summaries(filter, cursor, static_cast<std::int64_t>(limit), scope);
  } else {
    throw base::Error(
        "this Engine has no read-capable backend (expected SQLite or PostgreSQL)");
  }
  const json::Value parsed = json::parse(text);
  Page page;
  // A document without an `items` array gives an empty page, not an error; a malformed row inside
  // the array does throw.
  if (const json::Value* items = parsed.find("items"); items != nullptr && items->is_array()) {
    for (const json::Value& item : items->as_array()) {
      PageRow row;
      row.trace_id = text_of(item, "trace_id");
      row.agent_id_hash = text_of(item, "agent_id_hash");
      if (const json::Value* key = item.find("agent_key_id"); key != nullptr && key->is_string()) {
        row.agent_key_id = key->as_string();
      }
      row.started_at = base::parse_rfc3339(text_of(item, "started_at"));
      row.completed_at = base::parse_rfc3339(text_of(item, "completed_at"));
      page.rows.push_back(std::move(row));
    }
  }
  // The cursor goes back to JSON text because `read_trace_cursor` takes text. An absent or null
  // cursor leaves `next` empty, which marks the last page.
  if (const json::Value* next = parsed.find("next_cursor"); next != nullptr && !next->is_null()) {
    page.next = engine::trace::read_trace_cursor(json::write_compact(*next));
  }
  return page;
}

// Steps 2 and 3: the agent list with each agent's local count and newest trace. Throws the
// failure answer's error text.
std::vector<AuthoredAgent> authored_agents(const engine::EngineParts& engine,
                                           const std::optional<std::string>& trimmed,
                                           Discovery& discovery) {
  std::vector<AuthoredAgent> agents;
  // A named agent skips discovery. Its count and newest trace are filled in by the loop at the
  // end.
  if (trimmed) {
    discovery.explicit_mode = true;
    agents.push_back({*trimmed, 0, std::nullopt});
  } else {
    std::string node_key_id;
    try {
      // The key the receipts this node signs are under: its local signer's, as the receipt
      // endpoint names it.
      node_key_id = engine.local_signer ? engine::derive_key_id(*engine.local_signer)
                                        : engine::federation_key_id_of(engine.services);
    } catch (const std::exception& e) {
      throw base::Error(std::string("this node's own key id: ") + e.what());
    }
    try {
      std::optional<rq::TraceCursor> cursor;
      for (;;) {
        Page page = read_page(engine, rq::TraceFilter{}, cursor, kDiscoveryPageRows);
        discovery.rows_scanned += page.rows.size();
        for (PageRow& row : page.rows) {
          // Keeps only rows signed under this node's key, since the store may also hold traces of
          // others.
          if (!row.agent_key_id || *row.agent_key_id != node_key_id) continue;
          // A linear search is enough here: the list cannot grow past `kDiscoveryAgentCap`.
          const bool known = std::any_of(agents.begin(), agents.end(), [&](const auto& agent) {
            return agent.agent_id_hash == row.agent_id_hash;
          });
          if (known) continue;
          if (agents.size() < kDiscoveryAgentCap) {
            // The first row seen for an agent is taken as its newest, which relies on the store
            // listing newest traces first. The one-row read below relies on the same order.
            agents.push_back({row.agent_id_hash, 0,
                              routes::traces::Newest{row.trace_id, row.started_at, row.completed_at}});
          } else {
            // Set only when a further agent really turns up, so finding exactly the cap's number
            // of agents still counts as complete. The scan goes on, but adds no more agents.
            discovery.agents_truncated = true;
          }
        }
        // Tested before the budget, so a history that ends just as the budget is used up is not
        // reported as truncated.
        if (!page.next) break;
        // Checked once per page, after its rows are counted, so `rows_scanned` can end above the
        // budget. It counts rows under other keys as well.
        if (discovery.rows_scanned >= kDiscoveryRowBudget) {
          discovery.truncated = true;
          break;
        }
        cursor = std::move(page.next);
      }
    } catch (const std::exception& e) {
      throw base::Error(std::string("list local traces: ") + e.what());
    }
  }
  // Runs for named and discovered agents alike. Each read wraps its exception with the agent's
  // hash, so the failure answer tells which agent and which read failed.
  for (AuthoredAgent& agent : agents) {
    rq::TraceFilter filter;
    filter.agent_id_hash = agent.agent_id_hash;
    try {
      agent.authored = static_cast<std::uint64_t>(
          engine::analytics::count_traces(engine, rq::CallerScope::unauthenticated(), filter));
    } catch (const std::exception& e) {
      throw base::Error("count local traces for " + agent.agent_id_hash + ": " + e.what());
    }
    // Only a named agent gets here without a newest trace. The count and this read are separate,
    // so rows can vanish in between and leave a positive count with no newest trace; the verdict
    // treats that as unknown.
    if (!agent.newest) {
      try {
        Page page = read_page(engine, filter, std::nullopt, 1);
        if (!page.rows.empty()) {
          const PageRow& row = page.rows.front();
          agent.newest = routes::traces::Newest{row.trace_id, row.started_at, row.completed_at};
        }
      } catch (const std::exception& e) {
        throw base::Error("newest local trace for " + agent.agent_id_hash + ": " + e.what());
      }
    }
  }
  return agents;
}

// The asks of one canonical, all at once, collected until every one finished or the deadline
// passed; the ones still running then are cancelled and count as unanswered.
std::vector<ReceiptAskOutcome> ask_canonical(const engine::EngineParts& engine,
                                             const ReceiptHttpClient& client,
                                             const CanonicalReadUrl& canonical,
                                             const std::vector<ReceiptAsk>& asks_in) {
  // One point in time shared by all asks of this canonical, on the steady clock so that a change
  // of the system time does not move it.
  const auto deadline = std::chrono::steady_clock::now() + kCanonicalDeadline;
  std::vector<ReceiptAsk> asks = asks_in;
  std::atomic<bool> cancel{false};
  std::mutex mutex;
  std::condition_variable finished;
  // One slot per ask, filled by index, so the outcomes come back in the order of the asks
  // whichever thread finishes first.
  std::vector<std::optional<ReceiptAskOutcome>> results(asks.size());
  std::size_t done = 0;
  // Guarded by `mutex`, like `done` and `results`. Once it is true, no worker writes a result any
  // more.
  bool closed = false;
  std::vector<std::thread> threads;
  threads.reserve(asks.size());
  for (std::size_t i = 0; i < asks.size(); ++i) {
    asks[i].client = &client;
    asks[i].engine = &engine;
    asks[i].canonical = canonical;
    asks[i].deadline = deadline;
    asks[i].cancel = &cancel;
    // The workers hold these locals by reference, which is valid because every thread is joined
    // before the function returns. `asks` must not grow after the first thread starts, or the
    // other workers' elements would move.
    threads.emplace_back([&, i] {
      ReceiptAskOutcome outcome = fetch_verified_receipt(asks[i]);
      std::lock_guard lock(mutex);
      // An answer that arrives after the deadline is dropped, even if its thread ends before the
      // join, so it counts as unanswered.
      if (closed) return;
      results[i] = std::move(outcome);
      ++done;
      finished.notify_all();
    });
  }
  {
    std::unique_lock lock(mutex);
    // Returns early once every ask is done. The lock is still held when `closed` is set, so each
    // result is either stored before that point or dropped.
    finished.wait_until(lock, deadline, [&] { return done == asks.size(); });
    closed = true;
  }
  // Must come before the joins: it tells workers still running to stop, and the joins wait for
  // each of them however long that takes.
  cancel.store(true, std::memory_order_release);
  for (std::thread& thread : threads) thread.join();
  std::vector<ReceiptAskOutcome> outcomes;
  outcomes.reserve(asks.size());
  for (auto& result : results) {
    if (result) {
      outcomes.push_back(std::move(*result));
    } else {
      outcomes.push_back(ReceiptAskFailure{
          "unavailable", "no answer within the " + std::to_string(kCanonicalDeadline.count()) +
                             " s canonical deadline"});
    }
  }
  return outcomes;
}

// Yields a sentence with a leading space, to be appended to a hint: 2 and `were unreachable` give
// ` 2 canonical(s) were unreachable and are not counted.` A count of 0 adds nothing.
std::string suffix(std::uint64_t n, std::string_view what) {
  if (n == 0) return {};
  return " " + std::to_string(n) + " canonical(s) " + std::string(what) + " and are not counted.";
}

}  // namespace

// Builds the HTTP client and passes it on; the overload below also copes with a null client.
json::Value delivery_receipt(const engine::EngineParts& engine, const RosterReading& roster,
                             const std::optional<std::string>& agent_id_hash) {
  return delivery_receipt(engine, roster, agent_id_hash,
                          ReceiptHttpClient::build(kReceiptRequestTimeout));
}

json::Value delivery_receipt(const engine::EngineParts& engine, const RosterReading& roster,
                             const std::optional<std::string>& agent_id_hash,
                             std::shared_ptr<ReceiptHttpClient> client) {
  const base::Instant read_at = base::Instant::now();
  const std::string read_at_text = base::format_rfc3339(read_at);

  std::optional<std::string> trimmed;
  if (agent_id_hash) {
    std::string value(base::trim_unicode_white(*agent_id_hash));
    // A hash that is empty or only white space leaves `trimmed` unset, which selects discovery.
    if (!value.empty()) trimmed = std::move(value);
  }
  Discovery discovery;
  std::vector<AuthoredAgent> agents;
  try {
    agents = authored_agents(engine, trimmed, discovery);
  } catch (const std::exception& e) {
    // A short answer with just these three fields. Without local counts there is nothing to
    // compare, so no canonical is contacted.
    json::Object failure;
    failure.push_back("read_at", json::Value(read_at_text));
    failure.push_back("error", json::Value(e.what()));
    failure.push_back("hint", json::Value(kStoreUnreadable));
    return json::Value(std::move(failure));
  }

  // Null when the roster itself could not be read. The loop is then skipped, the counters stay 0
  // and the hint explains the failed read.
  const auto* roster_ok = std::get_if<CanonicalRoster>(&roster);
  std::uint64_t answered = 0, partial = 0, unverified = 0, unreachable = 0;
  std::uint64_t largest_gap = 0;
  // Starts true and turns false only on a verified receipt that lacks the newest trace. It is
  // therefore also true when nobody answered, and means something only together with
  // `verdict_known`.
  bool held_by_all = true;
  json::Array canonical_entries;

  if (roster_ok != nullptr) {
    // Canonicals are asked one after another, each deadline starting at its own turn, so three
    // silent canonicals can take three deadlines.
    for (const CanonicalReadUrl& canonical : roster_ok->canonicals) {
      json::Object entry;
      entry.push_back("key_id", json::Value(canonical.key_id));
      entry.push_back("url", json::Value(canonical.url));
      entry.push_back("url_source", json::Value(canonical.url_source));
      // Without a client the entry is written without `standing` and `agents`, and the canonical
      // counts as unreachable.
      if (!client) {
        entry.push_back("reachable", json::Value(false));
        entry.push_back("error", json::Value("http client could not be built"));
        ++unreachable;
        canonical_entries.push_back(json::Value(std::move(entry)));
        continue;
      }
      std::vector<ReceiptAsk> asks;
      // The asks follow the order of `agents`, so `outcomes[i]` below belongs to `agents[i]`.
      for (const AuthoredAgent& agent : agents) {
        ReceiptAsk ask;
        ask.agent_id_hash = agent.agent_id_hash;
        if (agent.newest) ask.asked_trace_id = agent.newest->trace_id;
        asks.push_back(std::move(ask));
      }
      // With no agent to ask about, a single placeholder ask still shows whether the canonical
      // answers verifiably. It counts towards the standing but gets no entry under `agents`,
      // because that loop runs over the real agents.
      if (agents.empty()) {
        ReceiptAsk probe;
        probe.agent_id_hash = "probe";
        asks.push_back(std::move(probe));
      }
      const std::vector<ReceiptAskOutcome> outcomes =
          ask_canonical(engine, *client, canonical, asks);

      std::size_t verified = 0;
      bool transport_failure = false;
      std::optional<std::string> first_error;
      for (const ReceiptAskOutcome& outcome : outcomes) {
        if (const auto* failure = std::get_if<ReceiptAskFailure>(&outcome)) {
          // The failure text is the only sign of a transport failure here. If the wording in the
          // asking code changes, such canonicals become `unverified` instead of `unreachable`.
          transport_failure |= failure->text.find(": error sending request") != std::string::npos;
          if (!first_error) first_error = failure->text;
        } else {
          ++verified;
        }
      }
      std::string standing;
      // The probe keeps `outcomes` from being empty, so this cannot hold as 0 equals 0. With three
      // asks, three verified receipts give `answered`, one or two give `partial`, and none gives
      // `unreachable` or `unverified`, depending on the failures.
      if (verified == outcomes.size()) {
        standing = "answered";
        ++answered;
      } else if (verified > 0) {
        standing = "partial";
        ++partial;
      } else if (transport_failure) {
        standing = "unreachable";
        ++unreachable;
      } else {
        standing = "unverified";
        ++unverified;
      }
      json::Array agent_answers;
      for (std::size_t i = 0; i < agents.size(); ++i) {
        const AuthoredAgent& agent = agents[i];
        json::Object answer;
        answer.push_back("agent_id_hash", json::Value(agent.agent_id_hash));
        answer.push_back("authored", json::Value(agent.authored));
        answer.push_back("newest_authored", newest_json(agent.newest));
        if (const auto* receipt = std::get_if<routes::traces::Receipt>(&outcomes[i])) {
          // The counts are unsigned, so the comparison guards against wrapping: 10 authored and 7
          // held give a gap of 3, while 7 authored and 10 held give 0.
          const std::uint64_t gap =
              agent.authored > receipt->traces ? agent.authored - receipt->traces : 0;
          largest_gap = std::max(largest_gap, gap);
          // A receipt that says nothing about the asked trace counts as not holding it.
          const bool holds = receipt->holds_trace.value_or(false);
          if (agent.newest && !holds) held_by_all = false;
          answer.push_back("verification", json::Value("verified"));
          answer.push_back("held", json::Value(receipt->traces));
          answer.push_back("count_gap", json::Value(gap));
          answer.push_back("shipped_any", json::Value(receipt->traces > 0));
          answer.push_back("newest_authored_held",
                           agent.newest ? json::Value(holds) : json::Value(nullptr));
          answer.push_back("newest_held", newest_json(receipt->newest));
          // A separate question from `newest_authored_held`: a canonical can hold the named trace
          // and still report a different one as its newest.
          answer.push_back("newest_matches",
                           agent.newest ? json::Value(receipt->newest == agent.newest)
                                        : json::Value(nullptr));
        } else {
          // The held figures are null here because a failed ask says nothing about what the
          // canonical holds; a 0 would read as a confirmed absence.
          const auto& failure = std::get<ReceiptAskFailure>(outcomes[i]);
          answer.push_back("verification", json::Value(failure.verification));
          answer.push_back("held", json::Value(nullptr));
          answer.push_back("count_gap", json::Value(nullptr));
          answer.push_back("shipped_any", json::Value(nullptr));
          answer.push_back("newest_authored_held", json::Value(nullptr));
        }
        agent_answers.push_back(json::Value(std::move(answer)));
      }
      entry.push_back("reachable", json::Value(!transport_failure));
      entry.push_back("standing", json::Value(standing));
      entry.push_back("error", first_error ? json::Value(*first_error) : json::Value(nullptr));
      entry.push_back("agents", json::Value(std::move(agent_answers)));
      canonical_entries.push_back(json::Value(std::move(entry)));
    }
  }

  const bool signing_key_mode = !discovery.explicit_mode;
  // An agent that discovery missed was not asked about, so an incomplete scan must not lead to a
  // passing verdict.
  const bool discovery_incomplete =
      signing_key_mode && (discovery.truncated || discovery.agents_truncated);
  std::uint64_t authored_sum = 0;
  bool identity_unavailable = false;
  for (const AuthoredAgent& agent : agents) {
    authored_sum += agent.authored;
    // An agent with, say, 4 authored traces but no newest one was asked about without a trace id,
    // so no receipt can confirm delivery for it.
    identity_unavailable |= agent.authored >= 1 && !agent.newest;
  }
  // Canonicals that are unreachable or unverified do not block the verdict: 5 authored traces, 2
  // answered and 1 unreachable still give one. A single partial canonical makes it unknown.
  const bool verdict_known = authored_sum >= 1 && answered >= 1 && partial == 0 &&
                             !discovery_incomplete && !identity_unavailable;

  // The first matching case wins, so the order matters. The failed roster read must come first
  // because the next cases dereference `roster_ok`, which is null then.
  std::string hint;
  if (const auto* error = std::get_if<std::string>(&roster)) {
    hint = "the canonical roster could not be read (" + *error +
           ") \u2014 this is a STORE fault, not a missing configuration; nothing was asked.";
  } else if (roster_ok->canonicals.empty() && !roster_ok->refused.empty()) {
    hint =
        "every `federation.canonical_read_urls` entry was refused (see `canonical_roster.refused`)"
        ": entries are `key_id=url`, because a URL alone says nothing about whose signature to "
        "accept. Nothing was asked.";
  } else if (roster_ok->canonicals.empty()) {
    hint =
        "no canonical read URL: the baked record carries no transport hint and "
        "`federation.canonical_read_urls` is unset \u2014 there is nothing to ask. Set the config "
        "key (`key_id=http://host:4243`).";
  } else if (answered == 0) {
    hint =
        "no canonical answered with a receipt this node could verify: `held` is UNKNOWN for every "
        "one of them, not zero. Each `canonicals[].error` says which \u2014 unreachable (the URL "
        "asked is there, with how it was chosen; a derived one may be wrong \u2014 set "
        "`federation.canonical_read_urls`), or a receipt that could not be verified against this "
        "node's directory." +
        suffix(unreachable, "were unreachable") +
        suffix(unverified, "answered but could not be verified");
  } else if (discovery_incomplete) {
    hint = "discovery stopped early (" + std::to_string(discovery.rows_scanned) +
           " rows scanned" +
           (discovery.agents_truncated
                ? ", more than " + std::to_string(kDiscoveryAgentCap) + " agents found"
                : std::string()) +
           "), so agents this node authored for may be missing from the receipt \u2014 the "
           "verdict is UNKNOWN, not a pass. Name the agent hash (`agent_id_hash=`) to skip "
           "discovery.";
  } else if (identity_unavailable) {
    hint =
        "an agent has a positive authored count but no newest trace to name \u2014 the local rows "
        "moved between two reads (retention) \u2014 so nothing was asked by id and the verdict is "
        "UNKNOWN. Re-read.";
  } else if (partial > 0) {
    hint = std::to_string(partial) +
           " canonical(s) answered for SOME agents and not others (`standing: partial`): one "
           "verified receipt beside one that could not be verified is an unknown, so the verdict "
           "is UNKNOWN. Read `canonicals[].agents[].verification` for which ask failed and why.";
  } else if (authored_sum > 0 && held_by_all) {
    // The cases above have ruled out zero answers, partial standings, incomplete discovery and a
    // missing newest trace. This hint therefore goes with a true verdict, and the next one with a
    // false verdict.
    hint = "the newest trace this node authored is held by every canonical that answered \u2014 "
           "the plane delivered." +
           suffix(unreachable, "did not answer") +
           suffix(unverified, "answered but could not be verified");
  } else if (authored_sum > 0) {
    hint =
        "a canonical that answered does NOT hold the newest trace this node authored "
        "(`newest_authored_held: false`). `shipped_any: true` there means the plane has worked "
        "before and is behind \u2014 a round has not run since the newest row was sealed; "
        "`shipped_any: false` means NOTHING from this agent has ever landed there \u2014 read "
        "`delivery_status().trace_plane.hint` and `round_diagnostics` for which gate. "
        "(`count_gap` up to " +
        std::to_string(largest_gap) + " is context: counts disagree for benign reasons.)";
  } else {
    hint =
        "this node has authored no traces yet \u2014 a canonical answered, so the path is open, "
        "but there is nothing to deliver. Emit first, then re-read.";
  }

  json::Object out;
  out.push_back("read_at", json::Value(read_at_text));
  json::Object authored_as;
  if (agent_id_hash) {
    authored_as.push_back("agent_id_hash", json::Value(*agent_id_hash));
  } else {
    authored_as.push_back("signing_key", json::Value("this node's own federation key"));
  }
  out.push_back("authored_as", json::Value(std::move(authored_as)));
  json::Object discovery_json;
  discovery_json.push_back("mode", json::Value(discovery.explicit_mode ? "explicit" : "signing_key"));
  discovery_json.push_back("rows_scanned", json::Value(discovery.rows_scanned));
  discovery_json.push_back("truncated", json::Value(discovery.truncated));
  discovery_json.push_back("agents_truncated", json::Value(discovery.agents_truncated));
  out.push_back("discovery", json::Value(std::move(discovery_json)));
  json::Array agents_json;
  for (const AuthoredAgent& agent : agents) {
    json::Object item;
    item.push_back("agent_id_hash", json::Value(agent.agent_id_hash));
    item.push_back("authored", json::Value(agent.authored));
    item.push_back("newest_authored", newest_json(agent.newest));
    agents_json.push_back(json::Value(std::move(item)));
  }
  out.push_back("agents", json::Value(std::move(agents_json)));
  json::Object roster_json;
  json::Array refused;
  // Refused entries are listed even when others were accepted, so a partly wrong setting stays
  // visible.
  if (roster_ok != nullptr) {
    for (const std::string& text : roster_ok->refused) refused.push_back(json::Value(text));
  }
  if (const auto* error = std::get_if<std::string>(&roster)) {
    roster_json.push_back("error", json::Value(*error));
  } else {
    roster_json.push_back("error", json::Value(nullptr));
  }
  roster_json.push_back("refused", json::Value(std::move(refused)));
  out.push_back("canonical_roster", json::Value(std::move(roster_json)));
  out.push_back("canonicals", json::Value(std::move(canonical_entries)));
  json::Object verdict;
  verdict.push_back("canonicals_answered", json::Value(answered));
  verdict.push_back("canonicals_partial", json::Value(partial));
  verdict.push_back("canonicals_unverified", json::Value(unverified));
  verdict.push_back("canonicals_unreachable", json::Value(unreachable));
  verdict.push_back("discovery_incomplete", json::Value(discovery_incomplete));
  verdict.push_back("identity_unavailable", json::Value(identity_unavailable));
  // Null stands for unknown and must stay distinct from false, which says that a canonical with a
  // verified receipt lacks the newest trace.
  verdict.push_back("newest_authored_held_by_every_answering_canonical",
                    verdict_known ? json::Value(held_by_all) : json::Value(nullptr));
  out.push_back("verdict", json::Value(std::move(verdict)));
  out.push_back("hint", json::Value(hint));
  return json::Value(std::move(out));
}

}  // namespace fenra::server::loops::delivery
