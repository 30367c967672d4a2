// The legacy trace import: a dump of one JSON row per thought (a row may run over several
// lines) turned, row by row, into one-trace batches of the current form and handed to the
// engine's batch ingest with the legacy signatures carried as data. One sequential pass; the
// file is streamed, one record in memory at a time.

#include <zlib.h>

#include <array>
#include <cerrno>
#include <memory>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "compose/federation_signer.hpp"
#include "compose/home_store.hpp"
#include "fenra/base/json/reader.hpp"
#include "fenra/base/json/utf8.hpp"
#include "fenra/base/json/writer.hpp"
#include "fenra/base/log.hpp"
#include "fenra/engine/engine.hpp"
#include "fenra/engine/trace/scrubber.hpp"
#include "fenra/engine/trace_batch_door.hpp"
#include "fenra/server/config.hpp"
#include "fenra/server/error.hpp"
#include "fenra/server/node_functions.hpp"
#include "compose/functions/legacy_rows.hpp"

namespace fenra::server::node_functions {

namespace fs = std::filesystem;
namespace json = base::json;

namespace {

constexpr std::string_view kTarget = "fenra_server::import";
constexpr std::string_view kImportKeyId = "fenra-server";

struct ImportCounters {
  std::uint64_t seen = 0;
  std::uint64_t inserted = 0;
  std::uint64_t conflicted = 0;
  std::uint64_t errored = 0;
  std::uint64_t unparsed = 0;
  std::uint64_t salvaged = 0;
};

std::string count(std::uint64_t n) { return std::to_string(n); }

enum class ParseState { kParsed, kIncomplete, kBroken };

ParseState try_parse(const std::string& text, json::Value& out) {
  try {
    out = json::parse(text);
    return ParseState::kParsed;
  } catch (const json::ParseError& e) {
    switch (e.kind()) {
      case json::ParseError::Kind::EofWhileParsingValue:
      case json::ParseError::Kind::EofWhileParsingObject:
      case json::ParseError::Kind::EofWhileParsingList:
      case json::ParseError::Kind::EofWhileParsingString:
        return ParseState::kIncomplete;
      default:
        return ParseState::kBroken;
    }
  }
}

// Backslash, backslash, quote becomes backslash, quote; at most four passes, each of which
// must change something.
std::optional<json::Value> repaired(std::string text) {
  for (int pass = 0; pass < 4; ++pass) {
    std::string next;
    next.reserve(text.size());
    bool changed = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text.compare(i, 3, "\\\\\"") == 0) {
        next += "\\\"";
        i += 2;
        changed = true;
      } else {
        next += text[i];
      }
    }
    if (!changed) return std::nullopt;
    text = std::move(next);
    json::Value value;
    try {
      value = json::parse(text);
      return value;
    } catch (const json::ParseError&) {
    }
  }
  return std::nullopt;
}

engine::EngineHandle open_import_engine(const config::ServerConfig& config) {
  for (const fs::path& dir : {config.data_dir, config.identity_dir}) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw NodeError::context("create " + dir.string(), std::system_error(ec));
  }
  compose::migrate_legacy_seed(config);
  compose::ensure_ml_dsa_seed(config);
  engine::EngineConfig engine_config;
  // The home's store: the one it was first served on, else its embedded file.
  engine_config.dsn = compose::home_store(config).dsn;
  engine_config.signing_key_id = config.key_id;
  engine_config.identity_dir = config.identity_dir.string();
  engine_config.keystore_alias = config.key_id;
  // The node's key store is its own: in its home, never in a per-user directory that every
  // node of the account would share.
  engine_config.key_dir = config.identity_dir.string();
  try {
    return engine::EngineHandle::open(engine_config);
  } catch (const std::exception& e) {
    throw NodeError::context("open persist Engine for import (hybrid hardware signer)", e);
  }
}

class Importer {
 public:
  explicit Importer(const engine::EngineParts& parts) : parts_(parts) {}

  void record(const json::Value& row, bool salvaged) {
    ++counters_.seen;
    if (salvaged) ++counters_.salvaged;
    const std::optional<std::string> batch = legacy_row_to_batch(row, salvaged);
    if (!batch) {
      ++counters_.errored;
      return;
    }
    static const engine::trace::NullScrubber kScrubber;
    engine::TraceBatchRefusalText text;
    const engine::TraceBatchOutcome outcome = engine::receive_and_persist(
        parts_, *batch, engine::trace::VerifyMode::TrustPreVerified, kScrubber, &text);
    if (const auto* summary = std::get_if<engine::trace::BatchSummary>(&outcome)) {
      counters_.inserted += summary->trace_events_inserted;
      counters_.conflicted += summary->trace_events_conflicted;
    } else {
      ++counters_.errored;
      if (counters_.errored <= 10) {
        const json::Value* id = row.find("trace_id");
        base::log::warn(kTarget, "import: row rejected",
                        {{"trace_id", id != nullptr && id->is_string() ? id->as_string() : ""},
                         {"error", text.message}});
      }
    }
    if (counters_.seen % 1000 == 0) {
      base::log::info(kTarget, "import progress",
                      {{"seen", count(counters_.seen)},
                       {"inserted", count(counters_.inserted)},
                       {"conflicted", count(counters_.conflicted)},
                       {"errored", count(counters_.errored)}});
    }
  }

  void unrepairable() {
    ++counters_.unparsed;
    if (counters_.unparsed <= 5) {
      base::log::warn(kTarget, "skipping unparseable dump record (unrepairable)");
    }
  }

  const ImportCounters& counters() const { return counters_; }

 private:
  const engine::EngineParts& parts_;
  ImportCounters counters_;
};

// The dump's lines, LF-ended, from the file as stored. Throws NodeError "read dump line" on a
// read error.
class DumpLines {
 public:
  virtual ~DumpLines() = default;
  // The next line without its LF; false at the end.
  virtual bool next(std::string& line) = 0;
};

class PlainLines final : public DumpLines {
 public:
  explicit PlainLines(std::ifstream& in) : in_(in) {}
  bool next(std::string& line) override {
    if (std::getline(in_, line)) return true;
    if (in_.bad()) {
      throw NodeError::context("read dump line", std::system_error(EIO, std::generic_category()));
    }
    return false;
  }

 private:
  std::ifstream& in_;
};

// A gzip file of one or more members, inflated through the stream's buffer. A stream that is not
// gzip, is damaged, or ends inside a member is a read error.
class GzipLines final : public DumpLines {
 public:
  explicit GzipLines(std::ifstream& in) : in_(in) {
    if (inflateInit2(&z_, 15 + 16) != Z_OK) damaged("inflate init failed");
  }
  ~GzipLines() override { inflateEnd(&z_); }
  GzipLines(const GzipLines&) = delete;
  GzipLines& operator=(const GzipLines&) = delete;

  bool next(std::string& line) override {
    for (;;) {
      const std::size_t lf = text_.find('\n', scan_);
      if (lf != std::string::npos) {
        line.assign(text_, 0, lf);
        text_.erase(0, lf + 1);
        scan_ = 0;
        return true;
      }
      scan_ = text_.size();
      if (!inflate_more()) {
        if (text_.empty()) return false;
        line = std::move(text_);
        text_.clear();
        scan_ = 0;
        return true;
      }
    }
  }

 private:
  [[noreturn]] static void damaged(const std::string& why) {
    throw NodeError("read dump line", {"gzip stream: " + why});
  }

  // Appends inflated bytes to text_; false once the input is used up at a member's end.
  bool inflate_more() {
    for (;;) {
      if (z_.avail_in == 0) {
        in_.read(input_.data(), static_cast<std::streamsize>(input_.size()));
        if (in_.bad()) {
          throw NodeError::context("read dump line", std::system_error(EIO, std::generic_category()));
        }
        z_.next_in = reinterpret_cast<Bytef*>(input_.data());
        z_.avail_in = static_cast<uInt>(in_.gcount());
        if (z_.avail_in == 0) {
          // Clean only at a member boundary, and only after at least one member.
          if (member_open_ || !seen_member_) damaged("unexpected end of file");
          return false;
        }
      }
      if (!member_open_) {
        // Another member follows the last one.
        if (seen_member_ && inflateReset(&z_) != Z_OK) damaged("inflate reset failed");
        member_open_ = true;
      }
      std::array<char, kChunk> out{};
      z_.next_out = reinterpret_cast<Bytef*>(out.data());
      z_.avail_out = static_cast<uInt>(out.size());
      const int rc = inflate(&z_, Z_NO_FLUSH);
      const std::size_t produced = out.size() - z_.avail_out;
      text_.append(out.data(), produced);
      if (rc == Z_STREAM_END) {
        member_open_ = false;
        seen_member_ = true;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        damaged(z_.msg != nullptr ? z_.msg : "inflate failed");
      }
      if (produced > 0) return true;
    }
  }

  static constexpr std::size_t kChunk = 8 * 1024;
  std::ifstream& in_;
  z_stream z_{};
  std::array<char, kChunk> input_{};
  std::string text_;       // inflated bytes not yet handed out as lines
  std::size_t scan_ = 0;   // text_ before this holds no LF
  bool member_open_ = false;
  bool seen_member_ = false;
};

}  // namespace

std::string engine_dsn_for(const fs::path& data_dir) {
  return compose::embedded_store_dsn(data_dir);
}

void import_legacy_traces(const fs::path& home, const std::string& dump_dir) {
  const config::ServerConfig config =
      config::ServerConfig::from_home(home, std::string(kImportKeyId));
  engine::EngineHandle engine = open_import_engine(config);

  const fs::path compressed = fs::path(dump_dir) / "accord_traces.jsonl.gz";
  std::error_code ec;
  const bool use_compressed = fs::exists(fs::symlink_status(compressed, ec));
  const fs::path dump = use_compressed ? compressed : fs::path(dump_dir) / "accord_traces.jsonl";
  base::log::info(kTarget, "importing legacy traces as MRG objects",
                  {{"dump", dump.string()}, {"dsn", compose::home_store(config).dsn}});
  // The stream reads through an 8 KiB buffer of its own, set before the file is opened.
  static constexpr std::size_t kBuffer = 8 * 1024;
  std::vector<char> buffer(kBuffer);
  std::ifstream in;
  in.rdbuf()->pubsetbuf(buffer.data(), static_cast<std::streamsize>(buffer.size()));
  errno = 0;
  in.open(dump, std::ios::binary);
  if (!in) {
    throw NodeError::context("open " + dump.string(),
                             std::system_error(errno != 0 ? errno : ENOENT,
                                               std::generic_category()));
  }

  std::unique_ptr<DumpLines> lines;
  if (dump.extension() == ".gz") {
    lines = std::make_unique<GzipLines>(in);
  } else {
    lines = std::make_unique<PlainLines>(in);
  }
  Importer importer(engine.parts());
  std::string pending;
  std::string line;
  while (lines->next(line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!json::is_valid_utf8(line)) {
      throw NodeError("read dump line", {"stream did not contain valid UTF-8"});
    }
    if (!pending.empty()) pending += '\n';
    pending += line;
    json::Value value;
    switch (try_parse(pending, value)) {
      case ParseState::kIncomplete:
        continue;
      case ParseState::kParsed:
        pending.clear();
        importer.record(value, false);
        continue;
      case ParseState::kBroken: {
        std::string text = std::move(pending);
        pending.clear();
        if (std::optional<json::Value> fixed = repaired(std::move(text))) {
          importer.record(*fixed, true);
        } else {
          importer.unrepairable();
        }
        continue;
      }
    }
  }
  const ImportCounters& c = importer.counters();
  base::log::info(kTarget, "legacy trace import complete",
                  {{"seen", count(c.seen)},
                   {"inserted", count(c.inserted)},
                   {"conflicted", count(c.conflicted)},
                   {"errored", count(c.errored)},
                   {"unparsed", count(c.unparsed)},
                   {"salvaged", count(c.salvaged)}});
}

void run_import_traces(const std::string& dump_dir) {
  import_legacy_traces(fs::path(config::kDefaultHome), dump_dir);
}

}  // namespace fenra::server::node_functions
