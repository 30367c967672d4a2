#pragma once

// A database at the newest schema, made once on a test server and copied for every test that
// needs one: migrating a database from empty takes the better part of a second, a copy of a
// migrated one a small part of that.
//
// The template is named after a digest of the migrations built into this program (their
// versions, names and scripts), so a program built with other migrations never copies it but
// makes its own; templates of other digests are dropped, best effort, when a new one is made.
// Making one is serialised across processes by an advisory lock on the server's maintenance
// database: the first process makes it, the others wait and then find it. It is migrated under
// a working name and renamed only once complete, so a maker that died half-way leaves nothing
// that looks finished. A finished template takes no connections (nothing may be connected to a
// database that is being copied).
//
// Threads: any thread may ask for a template; a process asks the server only once per template.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fenra/base/log.hpp"
#include "fenra/store/common/migration.hpp"
#include "fenra/store/postgres/backend.hpp"
#include "fenra/store/postgres/migrate.hpp"
#include "fenra/store/postgres/pg.hpp"

namespace fenra::store::postgres::test {

// Every template's name starts with this, then the digest (and, for a template made with
// CREATE DATABASE options, a digest of those).
inline constexpr std::string_view kTemplatePrefix = "fenra_tmpl_";

// The advisory lock key of making a template: the ASCII bytes "fenrtmpl" read as a big-endian
// integer.
inline constexpr std::int64_t kTemplateLockId = 0x66656E72746D706C;

// The URL of database `name` on the server `server_url` names (its database part replaced).
inline std::string database_url(const std::string& server_url, const std::string& name) {
  return server_url.substr(0, server_url.rfind('/') + 1) + name;
}

inline std::string hex64(std::uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

// The digest of `migrations` (by default those this program applies): a checksum over each
// one's version and checksum (which covers its version, name and script).
inline std::string migrations_digest(
    std::span<const EmbeddedMigration> migrations = embedded_migrations()) {
  std::string sums;
  for (const EmbeddedMigration& m : migrations) {
    sums += std::to_string(m.version) + ":" +
            std::to_string(migration_checksum(m.version, m.name, m.script)) + ";";
  }
  return hex64(migration_checksum(0, "migrations", sums));
}

// The name of the template for `options` (CREATE DATABASE options, a constant of the test;
// empty for the server's default) under the current migrations.
inline std::string template_name(std::string_view options) {
  std::string name = std::string(kTemplatePrefix) + migrations_digest();
  if (!options.empty()) name += "_" + hex64(migration_checksum(0, "options", options));
  return name;
}

// Makes the template for `options` on the server unless it is there, and returns its name.
// Throws PgError, or the migration phase's StoreError.
inline std::string make_migrated_template(const std::string& server_url,
                                          std::string_view options = {}) {
  const std::string name = template_name(options);
  const std::string current = std::string(kTemplatePrefix) + migrations_digest();
  // The lock is the session's: it goes with the connection, whatever ends this.
  PgConnection admin = PgConnection::connect(server_url);
  admin.exec("SELECT pg_advisory_lock($1)", {kTemplateLockId});
  const PgResult found = admin.exec(
      "SELECT datname FROM pg_database WHERE starts_with(datname, $1)", {kTemplatePrefix});
  bool present = false;
  std::vector<std::string> stale;
  for (int row = 0; row < found.rows(); ++row) {
    std::string each = found.text(row, 0);
    if (each == name) present = true;
    else if (!each.starts_with(current)) stale.push_back(std::move(each));
  }
  if (!present) {
    for (const std::string& each : stale) {
      try {
        // A template is only dropped once it is no longer one; a copy being made from it holds
        // the drop back until it is done.
        admin.exec_script("ALTER DATABASE " + each + " IS_TEMPLATE false");
        admin.exec_script("DROP DATABASE IF EXISTS " + each);
      } catch (const PgError&) {
        // Still in use by some session: left for a later maker.
      }
    }
    const std::string working = name + "_new";
    admin.exec_script("DROP DATABASE IF EXISTS " + working + " WITH (FORCE)");
    admin.exec_script("CREATE DATABASE " + working +
                      (options.empty() ? std::string() : " " + std::string(options)));
    {
      // The phase runs once per connection string in a process: a spelling of its own each time
      // (a template dropped behind this process's back is made again under the same name).
      static std::atomic<int> makes{0};
      const std::string url = database_url(server_url, working) +
                              "?application_name=template_maker_" + std::to_string(++makes);
      base::log::Capture quiet;  // the phase logs every script it applies
      run_migrations(*PostgresBackend::open(url, 1));
    }
    admin.exec_script("ALTER DATABASE " + working + " RENAME TO " + name);
    admin.exec_script("ALTER DATABASE " + name + " WITH IS_TEMPLATE true ALLOW_CONNECTIONS false");
  }
  admin.exec("SELECT pg_advisory_unlock($1)", {kTemplateLockId});
  return name;
}

// Creates database `name` (a name the test made) on the server as a copy of the template for
// `options`, which this process makes or finds once. A template dropped since this process
// found it (by a program built with other migrations) is made again.
inline void create_migrated_database(const std::string& server_url, const std::string& name,
                                     std::string_view options = {}) {
  static std::mutex mutex;
  static std::map<std::string, std::string> known;  // server URL and options -> template name
  const std::string key = server_url + '\n' + std::string(options);
  for (int attempt = 0;; ++attempt) {
    std::string source;
    {
      const std::lock_guard lock(mutex);
      auto it = known.find(key);
      if (it == known.end()) {
        it = known.emplace(key, make_migrated_template(server_url, options)).first;
      }
      source = it->second;
    }
    try {
      PgConnection::connect(server_url)
          .exec_script("CREATE DATABASE " + name + " TEMPLATE " + source + " STRATEGY FILE_COPY");
      return;
    } catch (const PgError& error) {
      if (attempt > 0 || error.sqlstate() != "3D000") throw;  // 3D000: no such database
      const std::lock_guard lock(mutex);
      known.erase(key);
    }
  }
}

}  // namespace fenra::store::postgres::test
