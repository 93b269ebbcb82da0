// A thin owner of SQLite's C handles for the job store: a connection, a prepared
// statement and a transaction, each closed or finished by its destructor. Every failure
// is a JobStoreError of the Sqlite kind carrying SQLite's own message.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "mirok/jobs/job_store.h"

struct sqlite3;
struct sqlite3_stmt;

namespace mirok::jobs {

// SQLite's fundamental column types, as they appear in decoding messages.
enum class SqliteType : std::uint8_t { Null, Integer, Real, Text, Blob };
std::string_view sqlite_type_name(SqliteType type) noexcept;

class SqliteStatement {
 public:
  SqliteStatement(SqliteStatement&& other) noexcept;
  SqliteStatement& operator=(SqliteStatement&&) = delete;
  SqliteStatement(const SqliteStatement&) = delete;
  ~SqliteStatement();

  // Parameters are numbered from 1, as in "?1".
  JobStoreStatus bind_int64(int index, std::int64_t value);
  JobStoreStatus bind_text(int index, std::string_view text);
  JobStoreStatus bind_null(int index);
  JobStoreStatus bind_optional_text(int index, const std::optional<std::string>& text);

  // True when a row is available, false when the statement has finished.
  JobStoreResult<bool> step();
  // Runs a write statement to its end and answers the number of rows it changed.
  JobStoreResult<std::int64_t> execute();

  // Columns of the current row, numbered from 0.
  SqliteType column_type(int index) const noexcept;
  std::int64_t column_int64(int index) const noexcept;
  std::string_view column_text(int index) const noexcept;
  std::string_view column_name(int index) const noexcept;

 private:
  friend class SqliteConnection;
  SqliteStatement(sqlite3* db, sqlite3_stmt* stmt) noexcept : db_(db), stmt_(stmt) {}
  JobStoreError error(int rc) const;

  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

class SqliteConnection {
 public:
  // Opens `path` read-write, creating it when missing (URI names allowed, no
  // per-connection mutex: a connection is used by one thread only), with the busy
  // timeout and foreign keys set.
  static JobStoreResult<SqliteConnection> open(const std::filesystem::path& path,
                                               int busy_timeout_ms);

  SqliteConnection(SqliteConnection&& other) noexcept;
  SqliteConnection& operator=(SqliteConnection&&) = delete;
  SqliteConnection(const SqliteConnection&) = delete;
  ~SqliteConnection();

  // Runs a batch of statements without parameters (the schema script, BEGIN, COMMIT).
  JobStoreStatus execute_batch(const char* sql);
  JobStoreResult<SqliteStatement> prepare(std::string_view sql);

 private:
  explicit SqliteConnection(sqlite3* db) noexcept : db_(db) {}
  JobStoreError error(int rc) const;

  sqlite3* db_;
};

// A deferred transaction that rolls back unless committed.
class SqliteTransaction {
 public:
  static JobStoreResult<SqliteTransaction> begin_deferred(SqliteConnection& connection);

  SqliteTransaction(SqliteTransaction&& other) noexcept;
  SqliteTransaction& operator=(SqliteTransaction&&) = delete;
  SqliteTransaction(const SqliteTransaction&) = delete;
  ~SqliteTransaction();

  JobStoreStatus commit();
  JobStoreStatus rollback();

 private:
  explicit SqliteTransaction(SqliteConnection* connection) noexcept : connection_(connection) {}
  SqliteConnection* connection_;  // null once committed or rolled back
};

}  // namespace mirok::jobs
