#include "fenra/store/sqlite/backend.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <new>
#include <thread>

#include "fenra/base/json/utf8.hpp"
#include "fenra/base/log.hpp"
#include "fenra/base/text.hpp"
#include "fenra/codecs/row_hashes.hpp"
#include "fenra/federation/genesis/install.hpp"
#include "fenra/federation/genesis/seed_rows.hpp"
#include "fenra/federation/genesis/seeds.hpp"
#include "fenra/federation/rules/consent_role.hpp"
#include "fenra/records/key_registration.hpp"
#include "fenra/records/key_role_rules.hpp"
#include "fenra/store/common/stored_key_digest.hpp"
#include "fenra/records/peer_quota_observation.hpp"
#include "fenra/store/sqlite/audit/audit_rows.hpp"
#include "fenra/store/sqlite/graph_store.hpp"
#include "fenra/store/sqlite/task_stores.hpp"
#include "fenra/store/sqlite/telemetry_rows.hpp"
#include "fenra/store/sqlite/trace_analytics.hpp"
#include "fenra/store/sqlite/trace_store.hpp"
#include "fenra/store/graph.hpp"
#include "fenra/store/tasks.hpp"
#include "fenra/store/telemetry.hpp"
#include "fenra/store/trace_analytics.hpp"
#include "fenra/store/sqlite/blob/sqlite_blob_storage.hpp"
#include "fenra/store/sqlite/directory/sqlite_directory.hpp"
#include "fenra/store/sqlite/queue/sqlite_outbound_queue.hpp"
#include "fenra/store/sqlite/repair.hpp"
#include "fenra/store/sqlite/sql/key_reads.hpp"
#include "fenra/store/sqlite/sql/key_serve_position.hpp"
#include "fenra/store/sqlite/trace_insert.hpp"
#include "sql/own_keys.hpp"

namespace fenra::store::sqlite {

namespace {

// Each statement followed by a newline, in this order.
// temp_store: the writer's statement journals stay in memory. A statement inside a larger
// transaction that may fail part way (a trigger that can raise, a foreign key, a conflict
// clause) keeps the prior content of each already-dirty page it touches, to undo itself alone;
// past 64 KiB SQLite moved that journal into a file under /var/tmp and wrote it page by page,
// which was most of what a trace batch's inserts (rows of several pages, many index entries)
// spent. The journal holds at most the pages of the transaction already dirty, which the page
// cache holds too, and is dropped at each statement's end. The store keeps no temporary tables.
constexpr const char* kWriterPragmas =
    "PRAGMA foreign_keys = ON;\n"
    "PRAGMA journal_mode = WAL;\n"
    "PRAGMA synchronous = NORMAL;\n"
    "PRAGMA busy_timeout = 30000;\n"
    "PRAGMA wal_autocheckpoint = 1000;\n"
    "PRAGMA journal_size_limit = 67108864;\n"
    "PRAGMA temp_store = MEMORY;\n";
constexpr const char* kReaderPragmas =
    "PRAGMA foreign_keys = ON;\n"
    "PRAGMA busy_timeout = 30000;\n"
    "PRAGMA query_only = ON;\n";

// The memory map and page cache of the writer and of the mapped readers (one setting for the
// store: set here and nowhere else). The hot reads are point reads of whole rows, and a key
// row with its post-quantum signature spans two pages: a re-sweep offers every held row in turn,
// so a few thousand held rows (~10 MB) are read over and over, more than SQLite's default cache
// of 2 MiB per connection holds, and each such read became file reads copied into that cache.
// The map serves the pages of the main file straight from the operating system's cache, shared
// by all connections and processes and counted once, so it is sized well past the working set;
// it also makes a blob body of a MiB (hundreds of overflow pages) a copy out of the mapping
// rather than one pread per page into SQLite's cache, which was most of a body read.
// The cache then mostly keeps what the map does not serve: pages still in the WAL (up to
// wal_autocheckpoint, 1000 pages of ~4 KiB, between checkpoints) and the pages a connection
// writes; 8 MiB holds a full WAL's worth and is a ceiling, filled only as pages are read.
// SQLite caps the map at its compiled maximum and ignores it for an in-memory database.
constexpr const char* kCachePragmas =
    "PRAGMA mmap_size = 1073741824;\n"
    "PRAGMA cache_size = -8192;\n";
// A row reader's: no map (ReadKind::kRows), the same cache ceiling.
constexpr const char* kRowReaderCachePragmas =
    "PRAGMA mmap_size = 0;\n"
    "PRAGMA cache_size = -8192;\n";

constexpr std::int64_t kShardBackfillBatch = 5000;

constexpr std::string_view kLogTarget = "fenra_persist::store::sqlite";

// The busy wait of both pragma batches, in milliseconds.
constexpr int kBusyTimeoutMs = 30000;

// An unsigned decimal: one optional '+', then one or more digits, no overflow.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

void sha256_ed25519_raw(sqlite3_context* ctx, int /*argc*/, sqlite3_value** argv) {
  // A C callback: no exception may cross back into SQLite.
  try {
    switch (sqlite3_value_type(argv[0])) {
      case SQLITE_NULL:
        sqlite3_result_null(ctx);
        return;
      case SQLITE_TEXT:
        break;
      default:
        sqlite3_result_error(ctx, "fenra_sha256_ed25519_raw: argument must be TEXT or NULL", -1);
        return;
    }
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    const std::string_view key(text, static_cast<std::size_t>(sqlite3_value_bytes(argv[0])));
    if (!base::json::is_valid_utf8(key)) {
      sqlite3_result_error(ctx, "fenra_sha256_ed25519_raw: argument is not valid UTF-8", -1);
      return;
    }
    const std::optional<std::string> hex = stored_key_digest(key);
    if (!hex) {
      sqlite3_result_null(ctx);
      return;
    }
    sqlite3_result_text(ctx, hex->data(), static_cast<int>(hex->size()), SQLITE_TRANSIENT);
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(ctx);
  } catch (const std::exception& e) {
    sqlite3_result_error(ctx, e.what(), -1);
  }
}

// An internal invariant broke: no caller can recover, so the process stops with the text.
[[noreturn]] void fatal(const char* text) {
  std::fputs(text, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

// Arms SQLite's busy wait on a fresh connection before its first statement, with the same
// 30 s the pragma batch then sets again.
void wait_when_busy(Connection& connection) {
  int rc = sqlite3_busy_timeout(connection.handle(), kBusyTimeoutMs);
  if (rc != SQLITE_OK) {
    throw SqliteError(SqliteError::Kind::kConfig, rc, connection.last_error_message());
  }
}

// Why a file could not be opened or written, as the file system answers for it: the file's
// own refusal, or its directory's (named, since the fix is made there). SQLite's own error
// number is that of its last attempt, which misleads: after a create refused in a read-only
// directory it retries read-only and reports that the file does not exist.
std::string file_reason(const std::string& path, const SqliteError& error) {
  if (!path.starts_with("file:") && path.find('\0') == std::string::npos) {
    const bool writing = (error.code() & 0xff) == SQLITE_READONLY;
    struct stat st {};
    const bool exists = ::stat(path.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) return std::strerror(EISDIR);
    if (exists && ::access(path.c_str(), writing ? W_OK : R_OK | W_OK) != 0) {
      return std::strerror(errno);
    }
    if (!exists && errno != ENOENT) return std::strerror(errno);
    // A missing file is made in its directory, and so are the WAL files beside an existing one.
    std::string parent = std::filesystem::path(path).parent_path().string();
    if (parent.empty()) parent = ".";
    if (::access(parent.c_str(), W_OK | X_OK) != 0) {
      return "directory " + base::quoted_debug(parent, base::DebugEscapes::kUnicodeControls) +
             ": " + std::strerror(errno);
    }
  }
  return error.system_errno() != 0 ? std::strerror(error.system_errno()) : "";
}

// What a failed step on a file adds to SQLite's own text, which never names the file: the path,
// and for a file that could not be opened or written the reason (a missing directory, a
// read-only one, a read-only file).
std::string open_context(const std::string& path, const SqliteError& error) {
  std::string out = " (path " + base::quoted_debug(path, base::DebugEscapes::kUnicodeControls);
  const int primary = error.code() & 0xff;
  if (primary == SQLITE_CANTOPEN || primary == SQLITE_READONLY) {
    if (std::string reason = file_reason(path, error); !reason.empty()) out += ": " + reason;
  }
  return out + ")";
}

// Runs the writer's pragma batch. Switching a file from its rollback journal to WAL needs the
// file to itself, and SQLite answers SQLITE_BUSY at once, without its busy handler, while
// another connection (another process opening the same fresh file) holds a lock on it. The
// batch can run again from the start, so it does, after short pauses, until the busy timeout
// has passed; then the last refusal stands, with the time waited.
void prepare_writer(Connection& writer) {
  using std::chrono::milliseconds;
  using std::chrono::steady_clock;
  const auto start = steady_clock::now();
  const auto deadline = start + milliseconds(kBusyTimeoutMs);
  milliseconds pause(1);
  for (;;) {
    try {
      writer.execute_batch(kWriterPragmas);
      return;
    } catch (const SqliteError& e) {
      if ((e.code() & 0xff) != SQLITE_BUSY) throw;
      const auto now = steady_clock::now();
      if (now >= deadline) {
        const auto waited = std::chrono::duration_cast<milliseconds>(now - start);
        throw SqliteError(e.kind(), e.code(),
                          std::string(e.what()) +
                              ": another connection kept the file locked for the whole wait of " +
                              std::to_string(waited.count()) + " ms");
      }
      std::this_thread::sleep_for(std::min<steady_clock::duration>(pause, deadline - now));
      pause = std::min(pause * 2, milliseconds(100));
    }
  }
}

Connection open_reader(const std::string& path, ReadKind kind) {
  Connection reader = Connection::open(path, kReaderOpenFlags);
  wait_when_busy(reader);
  reader.execute_batch(kReaderPragmas);
  reader.execute_batch(kind == ReadKind::kMapped ? kCachePragmas : kRowReaderCachePragmas);
  register_sqlite_functions(reader);
  return reader;
}

}  // namespace

// ---- SQLite path and reader count -------------------------------------------------------------

std::string sqlite_path_from_dsn(std::string_view dsn) {
  if (dsn.starts_with("sqlite:///")) return std::string(dsn.substr(10));
  if (dsn.starts_with("sqlite://")) return std::string(dsn.substr(9));
  return std::string(dsn);
}

std::size_t reader_count_from(std::optional<std::string_view> variable, unsigned hardware_threads) {
  // Bytes that are not UTF-8 cannot spell digits either, so they fall back like any other text.
  if (variable) {
    if (auto n = parse_unsigned(base::trim_unicode_white(*variable))) {
      return static_cast<std::size_t>(*n);
    }
  }
  if (hardware_threads == 0) return 2;
  return std::clamp<std::size_t>(hardware_threads, 2, 8);
}

std::size_t reader_count() {
  const char* value = std::getenv("FENRA_PERSIST_SQLITE_READERS");
  return reader_count_from(value != nullptr ? std::optional<std::string_view>(value) : std::nullopt,
                           std::thread::hardware_concurrency());
}

bool opens_readers(std::string_view path, std::size_t count) {
  if (count == 0 || path.empty() || path == ":memory:") return false;
  return !(path.starts_with("file:") && path.find("mode=memory") != std::string_view::npos);
}

// ---- ReadPool ---------------------------------------------------------------------------------

ReadPool::ReadPool(std::vector<Connection> mapped, std::vector<Connection> rows)
    : total_(mapped.size() + rows.size()) {
  // acquire() pops from the back; reversed, the first opened is the first borrowed. Each stack
  // has room for every reader, so a return never allocates.
  const auto stack_up = [this](std::vector<Connection>& readers, std::vector<Connection>& idle) {
    idle.reserve(total_);
    for (auto it = readers.rbegin(); it != readers.rend(); ++it) idle.push_back(std::move(*it));
  };
  stack_up(mapped, idle_mapped_);
  stack_up(rows, idle_rows_);
}

ReadPool::Lease::Lease(Lease&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)),
      kind_(other.kind_),
      connection_(std::move(other.connection_)) {
  other.connection_.reset();
}

ReadPool::Lease::~Lease() {
  if (pool_ != nullptr && connection_) pool_->give_back(kind_, std::move(*connection_));
}

Connection& ReadPool::Lease::operator*() {
  if (!connection_) fatal("reader present until drop");
  return *connection_;
}

ReadPool::Lease ReadPool::acquire(ReadKind kind) {
  if (total_ == 0) fatal("ReadPool::acquire on an empty pool");
  std::unique_lock lock(mutex_);
  available_.wait(lock, [this] { return !idle_mapped_.empty() || !idle_rows_.empty(); });
  if (stack(kind).empty()) kind = kind == ReadKind::kMapped ? ReadKind::kRows : ReadKind::kMapped;
  std::vector<Connection>& idle = stack(kind);
  Connection reader = std::move(idle.back());
  idle.pop_back();
  return Lease(this, kind, std::move(reader));
}

std::size_t ReadPool::idle() const {
  std::lock_guard lock(mutex_);
  return idle_mapped_.size() + idle_rows_.size();
}

void ReadPool::give_back(ReadKind kind, Connection connection) noexcept {
  {
    std::lock_guard lock(mutex_);
    // Capacity was reserved for every reader, so this push does not allocate.
    stack(kind).push_back(std::move(connection));
  }
  available_.notify_one();
}

// ---- SqliteBackend ----------------------------------------------------------------------------

struct SqliteBackend::Facets {
  std::once_flag directory_once;
  std::shared_ptr<SqliteDirectory> directory;
  std::once_flag blob_storage_once;
  std::shared_ptr<SqliteBlobStorage> blob_storage;
  std::once_flag outbound_queue_once;
  std::shared_ptr<queue::SqliteOutboundQueue> outbound_queue;
};

SqliteBackend::SqliteBackend(std::shared_ptr<Writer> writer, std::shared_ptr<ReadPool> readers,
                             std::unique_ptr<WalCheckpointer> checkpointer)
    : writer_(std::move(writer)),
      readers_(std::move(readers)),
      checkpointer_(std::move(checkpointer)),
      facets_(std::make_unique<Facets>()) {}

SqliteBackend::~SqliteBackend() = default;

std::shared_ptr<SqliteBackend> SqliteBackend::unowned() const {
  return std::shared_ptr<SqliteBackend>(std::shared_ptr<void>(), const_cast<SqliteBackend*>(this));
}

std::shared_ptr<const federation::FederationDirectory> SqliteBackend::directory() const {
  std::call_once(facets_->directory_once,
                 [&] { facets_->directory = SqliteDirectory::create(unowned()); });
  return std::shared_ptr<const federation::FederationDirectory>(shared_from_this(),
                                                                facets_->directory.get());
}

std::shared_ptr<const federation::BlobStorage> SqliteBackend::blob_storage() const {
  std::call_once(facets_->blob_storage_once,
                 [&] { facets_->blob_storage = std::make_shared<SqliteBlobStorage>(unowned()); });
  return std::shared_ptr<const federation::BlobStorage>(shared_from_this(),
                                                        facets_->blob_storage.get());
}

std::vector<records::KeyRecord> SqliteBackend::list_canonical_servers() const {
  return static_cast<const SqliteDirectory&>(*directory()).list_canonical_servers();
}

std::shared_ptr<federation::OutboundQueue> SqliteBackend::outbound_queue() const {
  std::call_once(facets_->outbound_queue_once, [&] {
    facets_->outbound_queue = std::make_shared<queue::SqliteOutboundQueue>(unowned());
  });
  return std::shared_ptr<federation::OutboundQueue>(
      std::const_pointer_cast<SqliteBackend>(shared_from_this()), facets_->outbound_queue.get());
}

std::shared_ptr<store::AuditRows> SqliteBackend::audit_rows() const {
  return make_audit_rows(std::const_pointer_cast<SqliteBackend>(shared_from_this()));
}

namespace {
// An owning handle on the backend, for the area stores handed out (each holds its backend).
std::shared_ptr<SqliteBackend> owning(const SqliteBackend& backend) {
  return std::const_pointer_cast<SqliteBackend>(backend.shared_from_this());
}
}  // namespace

std::shared_ptr<graph::GraphStore> SqliteBackend::graph() const { return make_graph_store(owning(*this)); }
std::shared_ptr<tasks::TaskStore> SqliteBackend::tasks() const { return make_task_store(owning(*this)); }
std::shared_ptr<tasks::ThoughtStore> SqliteBackend::thoughts() const { return make_thought_store(owning(*this)); }
std::shared_ptr<telemetry::TelemetryRows> SqliteBackend::telemetry() const {
  return make_telemetry_rows(owning(*this));
}
std::shared_ptr<trace::TraceStore> SqliteBackend::trace() const {
  return make_trace_store(owning(*this), std::dynamic_pointer_cast<const SqliteDirectory>(directory()));
}
std::shared_ptr<trace::TraceRecords> SqliteBackend::trace_records() const {
  return make_trace_records(owning(*this));
}
std::shared_ptr<trace::TraceAnalytics> SqliteBackend::trace_analytics() const {
  return make_trace_analytics(owning(*this));
}

std::optional<records::PeerQuotaObservation> SqliteBackend::peer_quota_observation() const {
  return peer_write_quota_->observation();
}

std::int64_t SqliteBackend::resolve_minter_sentinel() const {
  const std::optional<std::string> node = node_key_id();
  std::int64_t rows;
  try {
    rows = const_cast<SqliteBackend*>(this)->run_writer_task(
        [&](Connection& writer) { return repair_minter_sentinel(writer, node); });
  } catch (const base::Error& e) {
    throw store::StoreError::migration(std::string("sqlite minter-sentinel resolution (#848): ") +
                                       e.what());
  }
  mark_minter_sentinel_resolved();
  return rows;
}

std::optional<std::string> SqliteBackend::node_key_id() const {
  std::shared_lock lock(node_key_id_lock_);
  return node_key_id_;
}

void SqliteBackend::set_node_key_id(std::string_view key_id) const {
  std::unique_lock lock(node_key_id_lock_);
  node_key_id_ = std::string(key_id);
}

std::optional<std::string> SqliteBackend::self_key_id() const {
  std::shared_lock lock(self_key_id_lock_);
  return self_key_id_;
}

void SqliteBackend::set_self_key_id(std::optional<std::string_view> key_id) const {
  std::unique_lock lock(self_key_id_lock_);
  if (key_id) {
    self_key_id_ = std::string(*key_id);
  } else {
    self_key_id_.reset();
  }
}

std::shared_ptr<const federation::AdmissionGate> SqliteBackend::admission_gate() const {
  std::shared_lock lock(admission_gate_lock_);
  return admission_gate_;
}

void SqliteBackend::install_admission_gate(
    std::shared_ptr<const federation::AdmissionGate> gate) const {
  std::unique_lock lock(admission_gate_lock_);
  admission_gate_ = std::move(gate);
}

std::shared_ptr<SqliteBackend> backend_of(const std::shared_ptr<store::Backend>& backend) {
  return std::dynamic_pointer_cast<SqliteBackend>(backend);
}

// ---- connection preparation -------------------------------------------------------------------

void register_sqlite_functions(Connection& connection) {
  int rc = sqlite3_create_function_v2(connection.handle(), "fenra_sha256_ed25519_raw", 1,
                                      SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                      &sha256_ed25519_raw, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    throw SqliteError(SqliteError::Kind::kConfig, rc, connection.last_error_message());
  }
}

// ---- the open ---------------------------------------------------------------------------------

std::shared_ptr<SqliteBackend> open(std::string_view dsn, bool in_memory,
                                    const OpenSettings& settings) {
  using Kind = SqliteStoreError::Kind;
  const std::string path = in_memory ? ":memory:" : sqlite_path_from_dsn(dsn);
  // Read once per open, before anything is opened.
  const std::size_t count = in_memory ? 0 : reader_count();

  std::optional<Connection> writer;
  try {
    writer.emplace(Connection::open(path, kWriterOpenFlags));
  } catch (const SqliteError& e) {
    throw SqliteStoreError(Kind::kBackend,
                           (in_memory ? "sqlite open in-memory: " : "sqlite open: ") +
                               std::string(e.what()) + (in_memory ? "" : open_context(path, e)));
  }
  try {
    // The batch sets the same wait; armed first, its own reads already wait on the locks of
    // another process. The switch to WAL, which SQLite does not wait for, is retried.
    wait_when_busy(*writer);
    prepare_writer(*writer);
    writer->execute_batch(kCachePragmas);
    register_sqlite_functions(*writer);
  } catch (const SqliteError& e) {
    throw SqliteStoreError(Kind::kBackend, "sqlite pragmas: " + std::string(e.what()) +
                                               (in_memory ? "" : open_context(path, e)));
  }

  // The migration phase runs before any reader exists: a reader opened on a file that another
  // process is still creating or migrating would only add a second way to meet its locks, and
  // every reader must see the finished schema. Nothing else holds the writer yet.
  run_migrations(*writer, settings.migrations);

  // A failure closes the readers opened so far and the writer, by their destructors.
  // A quarter of the readers, rounded up, are row readers; a lone reader is a mapped one. Either
  // kind serves the other's reads while none of its own is idle. Row reads are the few made next
  // to a write, and every write waits for the one writer; the mapped reads (bodies, ranges,
  // pages of rows, a re-sweep's settles, and every read that names no kind) keep the rest.
  const std::size_t row_readers = count < 2 ? 0 : count / 4 + (count % 4 != 0 ? 1 : 0);
  std::vector<Connection> mapped;
  std::vector<Connection> rows;
  if (opens_readers(path, count) && !in_memory) {
    mapped.reserve(count - row_readers);
    rows.reserve(row_readers);
    try {
      while (mapped.size() < count - row_readers) {
        mapped.push_back(open_reader(path, ReadKind::kMapped));
      }
      while (rows.size() < row_readers) rows.push_back(open_reader(path, ReadKind::kRows));
    } catch (const SqliteError& e) {
      throw SqliteStoreError(
          Kind::kBackend, "sqlite open readers: " + std::string(e.what()) + open_context(path, e));
    }
  }

  const bool wal = !in_memory && has_shared_file(path) && [&] {
    Statement mode = writer->prepare("PRAGMA journal_mode");
    return mode.step() && mode.column_text(0) == "wal";
  }();
  auto shared_writer = std::make_shared<Writer>(std::move(*writer));
  // Started last, once nothing more can fail: the open never has to stop it.
  std::unique_ptr<WalCheckpointer> checkpointer;
  if (wal) {
    try {
      checkpointer = WalCheckpointer::start(path, shared_writer);
    } catch (const SqliteError& e) {
      // The writer keeps SQLite's autocheckpoint of its pragma batch: the log is checkpointed
      // at the same threshold, only inside the commit.
      base::log::warn(kLogTarget, "wal checkpointer not started; the writer checkpoints itself",
                      {{"error", std::string_view(e.what())}});
    }
  }
  auto backend = std::make_shared<SqliteBackend>(
      std::move(shared_writer), std::make_shared<ReadPool>(std::move(mapped), std::move(rows)),
      std::move(checkpointer));
  backend->set_inline_bytes_cap(settings.inline_bytes_cap);
  return backend;
}

std::shared_ptr<SqliteBackend> open_backend(std::string_view dsn, const OpenSettings& settings) {
  std::optional<RecognizedDsn> recognized = recognize_dsn(dsn);
  if (!recognized) throw EngineOpenError::unrecognized_dsn(std::string(dsn));
  if (recognized->form == DsnForm::kPostgres) {
    throw EngineOpenError::feature_missing(std::string(dsn), "postgres");
  }
  try {
    // open() takes the path back out of the string by the same two prefixes.
    std::shared_ptr<SqliteBackend> backend =
        open(dsn, recognized->form == DsnForm::kSqliteMemory, settings);
    install_genesis_on_open(backend);
    return backend;
  } catch (const store::StoreError& error) {
    throw EngineOpenError::store(error);
  }
}

void install_genesis_on_open(const std::shared_ptr<SqliteBackend>& backend) {
  const SqliteDirectory directory(backend);
  const std::optional<std::string> failure =
      federation::genesis::install_genesis_seed_on_open(directory, [&] {
        if (const auto seed = federation::genesis::accord_holder_seed()) {
          seed_genesis_rows(*backend, *seed);
        }
      });
  if (failure) throw store::StoreError::backend(*failure);
}

std::size_t seed_genesis_rows(SqliteBackend& backend,
                              std::span<const records::SignedKeyRecord> rows) {
  return federation::genesis::write_accord_holder_seed(rows, [&](const records::KeyRecord& row) {
    // The reader, or the writer for a store without readers. "last serve position: {error}".
    const base::Instant admitted_at = next_key_serve_position(backend);
    try {
      return backend.run_writer_task([&](Connection& writer) {
        return insert_self_key_row(writer, row, admitted_at);
      }) == 1;
    } catch (const SqliteError& e) {
      throw records::FederationError::backend("genesis seed insert " + row.key_id + ": " +
                                              e.what());
    }
  });
}

void run_migrations(Connection& writer, const MigrationSettings& settings) {
  using Kind = SqliteStoreError::Kind;
  try {
    // Another opener creating the schema at this moment can end the probe or the update with
    // "database schema has changed"; the update is idempotent, so it is simply run again.
    for (int attempt = 1;; ++attempt) {
      try {
        repair_v070_checksum(writer, settings);
        break;
      } catch (const SqliteError& e) {
        if ((e.code() & 0xff) != SQLITE_SCHEMA || attempt == 5) throw;
      }
    }
  } catch (const base::Error& e) {
    throw SqliteStoreError(Kind::kMigration,
                           "sqlite V070 checksum repair (#840): " + std::string(e.what()));
  }
  try {
    run_sqlite_migrations(writer, settings);
  } catch (const MigrationError& e) {
    // The database's own reason (a full disk, a read-only file, a lock held past the wait)
    // belongs in the text a user reads, not only in the log.
    throw SqliteStoreError(Kind::kMigration, "sqlite migrations: " + std::string(e.what()) +
                                                 (e.cause().empty() ? "" : ": " + e.cause()));
  }
  try {
    repair_portable_defaults(writer, kPortableTimestampDefault, RepairFault::kNone);
  } catch (const base::Error& e) {
    throw SqliteStoreError(Kind::kMigration,
                           "sqlite portable-default repair (#845): " + std::string(e.what()));
  }
  try {
    backfill_trace_dedup_shard_keys(writer);
  } catch (const SqliteError& e) {
    throw SqliteStoreError(Kind::kBackend, "backfill trace shard_key: " + std::string(e.what()));
  }
  std::int64_t missing;
  try {
    missing = backfill_revocation_subject_digests(writer);
  } catch (const SqliteError& e) {
    throw SqliteStoreError(Kind::kMigration,
                           "V163 revocation subject backfill: " + std::string(e.what()));
  }
  if (missing > 0) {
    throw SqliteStoreError(
        Kind::kMigration,
        "V163: " + std::to_string(missing) +
            " revocation(s) name no held key with a decodable Ed25519 pubkey, so their subject "
            "digest cannot be computed; every revocation reader keys on it (FenraPersist#784)");
  }
}

void backfill_trace_dedup_shard_keys(Connection& writer) {
  struct Row {
    std::int64_t event_id;
    std::int64_t shard;
  };
  for (;;) {
    std::vector<Row> batch;
    {
      Statement select = writer.prepare(
          "SELECT event_id, agent_id_hash, trace_id, thought_id, event_type, attempt_index "
          "FROM trace_events WHERE shard_key IS NULL LIMIT ?1");
      select.bind(1, kShardBackfillBatch);
      while (select.step()) {
        auto text = [&](int column) { return select.column_optional_text(column).value_or(""); };
        // A stored attempt index no unsigned 32-bit value holds hashes as 0, never wrapped.
        const std::int64_t attempt = select.column_int64(5);
        const std::uint32_t attempt_index =
            attempt >= 0 && attempt <= UINT32_MAX ? static_cast<std::uint32_t>(attempt) : 0;
        batch.push_back({select.column_int64(0),
                         trace_dedup_shard_key(text(1), text(2), text(3), text(4), attempt_index)});
      }
    }
    if (batch.empty()) return;
    Transaction tx(writer, Transaction::Begin::kImmediate);
    Statement update = writer.prepare("UPDATE trace_events SET shard_key = ?1 WHERE event_id = ?2");
    for (const Row& row : batch) update.bind_all(row.shard, row.event_id).run();
    tx.commit();
  }
}

std::int64_t backfill_revocation_subject_digests(Connection& writer) {
  writer.execute_batch(
      "UPDATE federation_revocations SET revoked_key_sha256_ed25519_raw = (SELECT "
      "fenra_sha256_ed25519_raw(k.pubkey_ed25519_base64) FROM federation_keys k WHERE k.key_id = "
      "federation_revocations.revoked_key_id) WHERE revoked_key_sha256_ed25519_raw IS NULL");
  Statement count = writer.prepare(
      "SELECT COUNT(*) FROM federation_revocations WHERE revoked_key_sha256_ed25519_raw IS NULL");
  count.step();
  return count.column_int64(0);
}

}  // namespace fenra::store::sqlite
