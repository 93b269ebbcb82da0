/*
 * Wraps SQLite's C handles in move-only objects and turns result codes into JobStoreError values.
 * Work starts at SqliteConnection::open; prepare() then hands out statements, which are bound,
 * stepped and read column by column, while a transaction sends BEGIN, COMMIT or ROLLBACK through
 * execute_batch(). A statement keeps the raw sqlite3 pointer, but a transaction keeps the address
 * of the SqliteConnection object, so that object must stay in place until the transaction ends.
 */
#include "sqlite_connection.h"

#include <sqlite3.h>

#include <string>
#include <utility>

namespace mirok::jobs {

// The enumerators index kNames directly, so both must keep the same order: Real is 2 and yields
// "Real".
std::string_view sqlite_type_name(SqliteType type) noexcept {
  constexpr std::string_view kNames[5] = {"Null", "Integer", "Real", "Text", "Blob"};
  return kNames[static_cast<std::size_t>(type)];
}

namespace {

// Call it before anything else runs on the connection, since a later call can replace the stored
// code and message.
JobStoreError error_of(sqlite3* db, int rc) {
  // The connection's message describes its last failure; without a connection (or
  // when it holds none) SQLite's generic text of the code stands in.
  if (db != nullptr && sqlite3_errcode(db) != SQLITE_OK) {
    return JobStoreError::sqlite(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
  }
  return JobStoreError::sqlite(rc, sqlite3_errstr(rc));
}

}  // namespace

// --- Statement -----------------------------------------------------------------

SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}

SqliteStatement::~SqliteStatement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

JobStoreError SqliteStatement::error(int rc) const { return error_of(db_, rc); }

JobStoreStatus SqliteStatement::bind_int64(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return error(rc);
  return {};
}

JobStoreStatus SqliteStatement::bind_text(int index, std::string_view text) {
  // SQLITE_TRANSIENT: SQLite copies the bytes, so the view need not outlive the call.
  int rc =
      sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return error(rc);
  return {};
}

JobStoreStatus SqliteStatement::bind_null(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return error(rc);
  return {};
}

JobStoreStatus SqliteStatement::bind_optional_text(int index,
                                                   const std::optional<std::string>& text) {
  // An engaged but empty string is bound as empty text; only nullopt becomes SQL NULL.
  return text ? bind_text(index, *text) : bind_null(index);
}

JobStoreResult<bool> SqliteStatement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return error(rc);
}

// Steps past any returned rows, because the change count is final only once the statement is done.
// The count belongs to the connection's latest write and leaves out rows removed by foreign-key
// cascades.
JobStoreResult<std::int64_t> SqliteStatement::execute() {
  for (;;) {
    MIROK_TRY_ASSIGN(bool row, step());
    if (!row) break;
  }
  return static_cast<std::int64_t>(sqlite3_changes64(db_));
}

SqliteType SqliteStatement::column_type(int index) const noexcept {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER:
      return SqliteType::Integer;
    case SQLITE_FLOAT:
      return SqliteType::Real;
    case SQLITE_TEXT:
      return SqliteType::Text;
    case SQLITE_BLOB:
      return SqliteType::Blob;
    default:
      return SqliteType::Null;
  }
}

std::int64_t SqliteStatement::column_int64(int index) const noexcept {
  return sqlite3_column_int64(stmt_, index);
}

std::string_view SqliteStatement::column_text(int index) const noexcept {
  const unsigned char* text = sqlite3_column_text(stmt_, index);
  if (text == nullptr) return {};
  // Asked after the text call, which may convert the value: an integer 42 then counts as 2 bytes.
  // The view points into SQLite's memory and lasts at most until the next step or finalize.
  int size = sqlite3_column_bytes(stmt_, index);
  return {reinterpret_cast<const char*>(text), static_cast<std::size_t>(size)};
}

std::string_view SqliteStatement::column_name(int index) const noexcept {
  const char* name = sqlite3_column_name(stmt_, index);
  return name != nullptr ? std::string_view(name) : std::string_view();
}

// --- Connection -----------------------------------------------------------------

JobStoreResult<SqliteConnection> SqliteConnection::open(const std::filesystem::path& path,
                                                        int busy_timeout_ms) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(
      path.c_str(), &db,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  // From here the handle (even of a failed open) is owned and closed by `connection`.
  SqliteConnection connection(db);
  // Built while `connection` still holds the handle, which closes on return.
  if (rc != SQLITE_OK) return error_of(db, rc);
  rc = sqlite3_busy_timeout(db, busy_timeout_ms);
  if (rc != SQLITE_OK) return error_of(db, rc);
  // SQLite keeps this setting per connection and outside the file, so it is repeated at each open.
  MIROK_TRY(connection.execute_batch("PRAGMA foreign_keys=ON"));
  return connection;
}

SqliteConnection::SqliteConnection(SqliteConnection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)) {}

SqliteConnection::~SqliteConnection() {
  // close_v2 also copes with a statement that is still unfinalised.
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

JobStoreError SqliteConnection::error(int rc) const { return error_of(db_, rc); }

JobStoreStatus SqliteConnection::execute_batch(const char* sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  // Copied before sqlite3_free releases SQLite's buffer.
  std::string text = message != nullptr ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  return JobStoreError::sqlite(sqlite3_extended_errcode(db_), std::move(text));
}

JobStoreResult<SqliteStatement> SqliteConnection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The byte length is passed, so the view needs no terminating zero. With no tail pointer, text
  // after the first statement is ignored.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return error(rc);
  }
  return SqliteStatement(db_, stmt);
}

// --- Transaction ----------------------------------------------------------------

JobStoreResult<SqliteTransaction> SqliteTransaction::begin_deferred(SqliteConnection& connection) {
  // A failed BEGIN returns before a transaction object exists, so no ROLLBACK follows. DEFERRED
  // takes no lock until the first read or write.
  MIROK_TRY(connection.execute_batch("BEGIN DEFERRED"));
  return SqliteTransaction(&connection);
}

SqliteTransaction::SqliteTransaction(SqliteTransaction&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)) {}

SqliteTransaction::~SqliteTransaction() {
  // A destructor has no way to return the result, so it is dropped.
  if (connection_ != nullptr) (void)connection_->execute_batch("ROLLBACK");
}

// Clears connection_ first so the destructor sends no second ROLLBACK. Call commit() or rollback()
// once at most per object, since both dereference the pointer they clear.
JobStoreStatus SqliteTransaction::commit() {
  SqliteConnection* connection = std::exchange(connection_, nullptr);
  JobStoreStatus done = connection->execute_batch("COMMIT");
  // A failed COMMIT (a busy lock, say) leaves the transaction open: end it.
  if (!done) (void)connection->execute_batch("ROLLBACK");
  return done;
}

JobStoreStatus SqliteTransaction::rollback() {
  SqliteConnection* connection = std::exchange(connection_, nullptr);
  return connection->execute_batch("ROLLBACK");
}

}  // namespace mirok::jobs
