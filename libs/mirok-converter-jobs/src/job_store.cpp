/*
 * Keeps conversion jobs and their event log in a SQLite database. The store value carries a path
 * and a busy timeout, not an open handle: operations open a connection of their own for the work
 * at hand. open_job_store has to succeed first, because it creates the tables the others rely on.
 * Writes check their input, take the time once, bind their values and then, for changes of state
 * such as running or succeeded, append an event. Reads go through a strict decoding layer that
 * turns a value of the wrong type or range into an error instead of a default. Errors travel as
 * return values, and the first one ends the operation.
 */
#include "mirok/jobs/job_store.h"
#include <algorithm>

#include <fmt/format.h>

#include <limits>
#include <system_error>
#include <utility>

#include "mirok/core/platform.h"
#include "sqlite_connection.h"

namespace mirok::jobs {

namespace fs = std::filesystem;
using core::JsonValue;

// --- Errors ---------------------------------------------------------------------

JobStoreError JobStoreError::sqlite(int code, std::string message) {
  return JobStoreError(Sqlite{code, std::move(message)});
}
JobStoreError JobStoreError::json(core::JsonError error) {
  return JobStoreError(Json{std::move(error)});
}
JobStoreError JobStoreError::io(fs::path path, core::IoError source) {
  return JobStoreError(Io{std::move(path), std::move(source)});
}
JobStoreError JobStoreError::validation(std::string message) {
  return JobStoreError(Validation{std::move(message)});
}
JobStoreError JobStoreError::not_found(std::string job_id) {
  return JobStoreError(NotFound{std::move(job_id)});
}

// kind() has to agree with the alternative held in v_, since std::get throws on a mismatch. A new
// kind needs a case here, or its message comes out empty.
std::string JobStoreError::message() const {
  switch (kind()) {
    case Kind::Sqlite:
      return fmt::format("SQLite error: {}", std::get<Sqlite>(v_).message);
    case Kind::Json:
      return fmt::format("JSON error: {}", std::get<Json>(v_).error.message());
    case Kind::Io: {
      const Io& io = std::get<Io>(v_);
      return fmt::format("I/O error at {}: {}", core::path_display(io.path), io.source.message());
    }
    case Kind::Validation:
      return fmt::format("invalid job: {}", std::get<Validation>(v_).message);
    case Kind::NotFound:
      return fmt::format("job not found: {}", std::get<NotFound>(v_).job_id);
  }
  return {};
}

namespace {

// --- Schema -----------------------------------------------------------------------

// Run unchanged at every start: tables and indexes are created only when missing. The
// user version is written for the record and never read.
constexpr const char* kSchemaScript = R"sql(
PRAGMA journal_mode=WAL;
PRAGMA synchronous=NORMAL;
PRAGMA foreign_keys=ON;
PRAGMA busy_timeout=5000;
CREATE TABLE IF NOT EXISTS jobs (
  id TEXT PRIMARY KEY,
  status TEXT NOT NULL,
  created_ms INTEGER NOT NULL,
  updated_ms INTEGER NOT NULL,
  started_ms INTEGER,
  finished_ms INTEGER,
  input_path TEXT NOT NULL,
  profile_path TEXT NOT NULL,
  output_dir TEXT NOT NULL,
  symbol TEXT NOT NULL,
  currency TEXT NOT NULL,
  digits INTEGER NOT NULL,
  fxt_json TEXT NOT NULL,
  hst_json TEXT NOT NULL,
  valid_ticks INTEGER NOT NULL DEFAULT 0,
  skipped_rows INTEGER NOT NULL DEFAULT 0,
  bytes_read INTEGER NOT NULL DEFAULT 0,
  input_bytes INTEGER NOT NULL DEFAULT 0,
  last_error TEXT,
  report_path TEXT,
  checkpoint_path TEXT,
  resumable INTEGER NOT NULL DEFAULT 0,
  attempt_count INTEGER NOT NULL DEFAULT 0,
  request_json TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS jobs_status_updated_idx ON jobs (status, updated_ms DESC);
CREATE TABLE IF NOT EXISTS job_events (
  sequence INTEGER PRIMARY KEY AUTOINCREMENT,
  job_id TEXT NOT NULL REFERENCES jobs (id) ON DELETE CASCADE,
  created_ms INTEGER NOT NULL,
  kind TEXT NOT NULL,
  payload_json TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS job_events_job_sequence_idx ON job_events (job_id, sequence DESC);
PRAGMA user_version=1;
)sql";

// The 24 columns in table order; job_record_from_row reads them by these positions.
constexpr std::string_view kJobColumns =
    "id, status, created_ms, updated_ms, started_ms, finished_ms, input_path, profile_path, "
    "output_dir, symbol, currency, digits, fxt_json, hst_json, valid_ticks, skipped_rows, "
    "bytes_read, input_bytes, last_error, report_path, checkpoint_path, resumable, "
    "attempt_count, request_json";

// These names are shared by check_counters on the way in and read_counter on the way out, so both
// report a counter in the same words.
constexpr std::string_view kValidTicks = "valid ticks";
constexpr std::string_view kSkippedRows = "skipped rows";
constexpr std::string_view kBytesRead = "bytes read";
constexpr std::string_view kInputBytes = "input bytes";

// --- Encodings -------------------------------------------------------------------

JobStoreResult<std::int64_t> now_millis() {
  std::int64_t nanos = core::platform::unix_nanos_now();
  // Checked before the division, which truncates toward zero: -1 ns would otherwise become 0 ms
  // and pass for the epoch itself. For valid times the fraction is dropped, so 1'999'999 ns gives
  // 1 ms.
  if (nanos < 0) return JobStoreError::validation("system time before UNIX epoch");
  return nanos / 1'000'000;
}

std::string path_text(const fs::path& path) { return core::path_display(path); }

// Keeps an absent path distinct from an empty one.
std::optional<std::string> optional_path_text(const std::optional<fs::path>& path) {
  if (!path) return std::nullopt;
  return path_text(*path);
}

// The store's form of a JSON value: compact, object members in ascending key order.
std::string stored_json_text(const JsonValue& value) {
  return core::write_json(sorted_json_value(value), {core::JsonStyle::Compact, false});
}

// SQLite integers are signed 64-bit while the counters are unsigned. This has to run before
// bind_counters, whose casts would turn a larger value into a negative one.
JobStoreStatus check_counters(const JobCounters& c) {
  const std::pair<std::string_view, std::uint64_t> counters[] = {
      {kValidTicks, c.valid_ticks},
      {kSkippedRows, c.skipped_rows},
      {kBytesRead, c.bytes_read},
      {kInputBytes, c.input_bytes},
  };
  for (const auto& [name, value] : counters) {
    // 9223372036854775807 is accepted and one more is refused. The counters are tested in the
    // order listed, and the first one too large is the one reported.
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return JobStoreError::validation(fmt::format("{} exceeds i64", name));
    }
  }
  return {};
}

// --- Row decoding -----------------------------------------------------------------

// A value the row holds but the record cannot take, as SQLite's layer reports a failed
// conversion: always at index 0 with the storage type Text.
JobStoreError conversion_failure(std::string_view inner) {
  return JobStoreError::sqlite(
      0, fmt::format("Conversion error from type Text at index: 0, {}", inner));
}

// Unlike conversion_failure, this reports the real column index and name, because the storage type
// itself is wrong and nothing has been converted yet.
JobStoreError invalid_column_type(const SqliteStatement& row, int index) {
  return JobStoreError::sqlite(
      0, fmt::format("Invalid column type {} at index: {}, name: {}",
                     sqlite_type_name(row.column_type(index)), index, row.column_name(index)));
}

JobStoreResult<std::int64_t> read_int64(const SqliteStatement& row, int index) {
  // The type is tested first because SQLite's own column access converts silently: the text 'abc'
  // read as an integer would come back as 0.
  if (row.column_type(index) != SqliteType::Integer) return invalid_column_type(row, index);
  return row.column_int64(index);
}

JobStoreResult<std::optional<std::int64_t>> read_optional_int64(const SqliteStatement& row,
                                                                int index) {
  // NULL alone means absent. Text or a real number in the column is still an error, raised by
  // read_int64.
  if (row.column_type(index) == SqliteType::Null) return std::optional<std::int64_t>();
  MIROK_TRY_ASSIGN(std::int64_t v, read_int64(row, index));
  return std::optional<std::int64_t>(v);
}

JobStoreResult<std::uint32_t> read_u32(const SqliteStatement& row, int index) {
  MIROK_TRY_ASSIGN(std::int64_t v, read_int64(row, index));
  // Accepts 0 to 4294967295. Without the test the cast would wrap, so a stored 4294967296 would
  // read as 0.
  if (v < 0 || v > std::numeric_limits<std::uint32_t>::max()) {
    return JobStoreError::sqlite(0, fmt::format("Integer {} out of range at index {}", v, index));
  }
  return static_cast<std::uint32_t>(v);
}

JobStoreResult<std::uint64_t> read_counter(const SqliteStatement& row, int index,
                                           std::string_view name) {
  MIROK_TRY_ASSIGN(std::int64_t v, read_int64(row, index));
  // A negative value must not reach the cast: -1 would become 18446744073709551615.
  if (v < 0) {
    return conversion_failure(
        JobStoreError::validation(fmt::format("stored {} is negative", name)).message());
  }
  return static_cast<std::uint64_t>(v);
}

JobStoreResult<std::string> read_text(const SqliteStatement& row, int index) {
  if (row.column_type(index) != SqliteType::Text) return invalid_column_type(row, index);
  // Copied into a string of its own, because the text SQLite hands out is valid only until the
  // statement is stepped or ended.
  return std::string(row.column_text(index));
}

JobStoreResult<std::optional<std::string>> read_optional_text(const SqliteStatement& row,
                                                              int index) {
  if (row.column_type(index) == SqliteType::Null) return std::optional<std::string>();
  MIROK_TRY_ASSIGN(std::string v, read_text(row, index));
  return std::optional<std::string>(std::move(v));
}

// An empty text gives an empty path, not an absent one; only NULL reads as absent.
JobStoreResult<std::optional<fs::path>> read_optional_path(const SqliteStatement& row, int index) {
  MIROK_TRY_ASSIGN(std::optional<std::string> text, read_optional_text(row, index));
  if (!text) return std::optional<fs::path>();
  return std::optional<fs::path>(fs::path(std::move(*text)));
}

JobStoreResult<std::vector<core::Timeframe>> read_timeframes(const SqliteStatement& row,
                                                             int index) {
  MIROK_TRY_ASSIGN(std::string text, read_text(row, index));
  auto list = core::deserialize_timeframe_list(text);
  // The column is proper text here but its content does not parse, so the parser's message is
  // wrapped as a conversion failure, in the same form as an unknown status.
  if (!list) return conversion_failure(list.error().message());
  return std::move(list).value();
}

JobStoreResult<JsonValue> read_request(const SqliteStatement& row, int index) {
  MIROK_TRY_ASSIGN(std::string text, read_text(row, index));
  auto value = core::parse_json(text);
  if (!value) return conversion_failure(value.error().message());
  // Sorted again on reading, so the record has its members in key order even if the row's text was
  // not written by stored_json_text.
  return sorted_json_value(*value);
}

// The numbers are positions in kJobColumns, so a column added, removed or moved there has to be
// changed here too. The statement must stand on a row. Decoding stops at the first bad column, and
// no partly filled record is returned.
JobStoreResult<JobRecord> job_record_from_row(const SqliteStatement& row) {
  JobRecord r;
  MIROK_TRY_ASSIGN(r.id, read_text(row, 0));
  MIROK_TRY_ASSIGN(std::string status, read_text(row, 1));
  std::optional<JobStatus> parsed = job_status_from_word(status);
  // A word outside the known statuses fails the read, so callers never have to handle a job in an
  // undefined state.
  if (!parsed) {
    return conversion_failure(
        JobStoreError::validation(fmt::format("unknown stored job status {}", status)).message());
  }
  r.status = *parsed;
  MIROK_TRY_ASSIGN(r.created_ms, read_int64(row, 2));
  MIROK_TRY_ASSIGN(r.updated_ms, read_int64(row, 3));
  MIROK_TRY_ASSIGN(r.started_ms, read_optional_int64(row, 4));
  MIROK_TRY_ASSIGN(r.finished_ms, read_optional_int64(row, 5));
  MIROK_TRY_ASSIGN(std::string input, read_text(row, 6));
  MIROK_TRY_ASSIGN(std::string profile, read_text(row, 7));
  MIROK_TRY_ASSIGN(std::string output_dir, read_text(row, 8));
  r.input = std::move(input);
  r.profile = std::move(profile);
  r.output_dir = std::move(output_dir);
  MIROK_TRY_ASSIGN(r.symbol, read_text(row, 9));
  MIROK_TRY_ASSIGN(r.currency, read_text(row, 10));
  MIROK_TRY_ASSIGN(r.digits, read_u32(row, 11));
  MIROK_TRY_ASSIGN(r.fxt_timeframes, read_timeframes(row, 12));
  MIROK_TRY_ASSIGN(r.hst_timeframes, read_timeframes(row, 13));
  MIROK_TRY_ASSIGN(r.valid_ticks, read_counter(row, 14, kValidTicks));
  MIROK_TRY_ASSIGN(r.skipped_rows, read_counter(row, 15, kSkippedRows));
  MIROK_TRY_ASSIGN(r.bytes_read, read_counter(row, 16, kBytesRead));
  MIROK_TRY_ASSIGN(r.input_bytes, read_counter(row, 17, kInputBytes));
  MIROK_TRY_ASSIGN(r.last_error, read_optional_text(row, 18));
  MIROK_TRY_ASSIGN(r.report_path, read_optional_path(row, 19));
  MIROK_TRY_ASSIGN(r.checkpoint_path, read_optional_path(row, 20));
  MIROK_TRY_ASSIGN(std::int64_t resumable, read_int64(row, 21));
  // SQLite has no boolean type. The writers store 0 or 1, and any other nonzero value is read as
  // true as well.
  r.resumable = resumable != 0;
  MIROK_TRY_ASSIGN(r.attempt_count, read_u32(row, 22));
  MIROK_TRY_ASSIGN(r.request, read_request(row, 23));
  return r;
}

// Both reads and writes come through here, so the store's busy timeout applies to each connection,
// including the second one some operations open.
JobStoreResult<SqliteConnection> open_connection(const JobStore& store) {
  return SqliteConnection::open(store.path(), static_cast<int>(store.busy_timeout().count()));
}

// Runs a prepared write whose parameters `bind` sets; answers the rows changed.
template <class Bind>
JobStoreResult<std::int64_t> run_write(SqliteConnection& db, std::string_view sql, Bind&& bind) {
  MIROK_TRY_ASSIGN(SqliteStatement statement, db.prepare(sql));
  // A failed bind returns before execute, so a statement with missing parameters is never run.
  MIROK_TRY(bind(statement));
  return statement.execute();
}

// Works on the caller's connection, which lets create_job_record place the event inside its
// transaction. The payload must already be serialized. The sequence number is left out because
// AUTOINCREMENT assigns it, rising with each insert, and list_job_events_rows orders by it.
JobStoreStatus insert_job_event(SqliteConnection& db, std::string_view job_id,
                                std::string_view kind, std::string_view payload_json,
                                std::int64_t now) {
  MIROK_TRY(run_write(db,
                      "INSERT INTO job_events (job_id, created_ms, kind, payload_json) "
                      "VALUES (?1, ?2, ?3, ?4)",
                      [&](SqliteStatement& s) -> JobStoreStatus {
                        MIROK_TRY(s.bind_text(1, job_id));
                        MIROK_TRY(s.bind_int64(2, now));
                        MIROK_TRY(s.bind_text(3, kind));
                        return s.bind_text(4, payload_json);
                      }));
  return {};
}

// An update of one job by id on a connection of its own; no row changed is not found.
template <class Bind>
JobStoreStatus update_one_job(const JobStore& store, std::string_view job_id, std::string_view sql,
                              Bind&& bind) {
  MIROK_TRY_ASSIGN(SqliteConnection db, open_connection(store));
  MIROK_TRY_ASSIGN(std::int64_t changed,
                   run_write(db, sql, [&](SqliteStatement& s) -> JobStoreStatus {
                     // Parameter ?1 is reserved for the job id, so the caller's SQL must use it
                     // that way and its own `bind` starts at ?2.
                     MIROK_TRY(s.bind_text(1, job_id));
                     return bind(s);
                   }));
  // SQLite counts rows matched by WHERE even when the new values equal the old ones. With a
  // condition on the id alone, zero therefore means that no such job exists.
  if (changed == 0) return JobStoreError::not_found(std::string(job_id));
  return {};
}

// Fills four consecutive parameters in a fixed order: valid ticks, skipped rows, bytes read, input
// bytes. With `first` = 4 these are ?4 to ?7, and the SQL has to list its columns to match. The
// casts keep the value only if check_counters has passed.
JobStoreStatus bind_counters(SqliteStatement& s, int first, const JobCounters& c) {
  MIROK_TRY(s.bind_int64(first, static_cast<std::int64_t>(c.valid_ticks)));
  MIROK_TRY(s.bind_int64(first + 1, static_cast<std::int64_t>(c.skipped_rows)));
  MIROK_TRY(s.bind_int64(first + 2, static_cast<std::int64_t>(c.bytes_read)));
  return s.bind_int64(first + 3, static_cast<std::int64_t>(c.input_bytes));
}

// Compares plain ASCII ranges, so the answer does not depend on the locale. A path separator is
// not in the set, which matters because the id becomes a folder name.
bool is_id_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

bool is_true_member(const JsonValue& request, std::string_view key) {
  const JsonValue* member = request.find(key);
  // A missing member, a false one and one of another type all count as not set; the string "true"
  // does not switch an output on.
  return member != nullptr && member->is_bool() && member->as_bool();
}

}  // namespace

// --- Operations ---------------------------------------------------------------------

JobStoreResult<JobStore> open_job_store(const fs::path& database_path) {
  fs::path parent = database_path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    // A directory that already exists is not an error, so this fails only when the folder really
    // cannot be made. The error carries the parent folder, not the database file.
    if (ec) return JobStoreError::io(parent, core::IoError::from_errno(ec.value()));
  }
  JobStore store(database_path);
  MIROK_TRY_ASSIGN(SqliteConnection db, open_connection(store));
  // Running the script on each open is what makes a new file usable and leaves the rows of an
  // existing one alone. WAL mode is recorded in the database file, so later connections find it in
  // force.
  MIROK_TRY(db.execute_batch(kSchemaScript));
  return store;
}

// Looks at the values alone and touches neither disk nor database. The checks run in the order id,
// symbol, digits, outputs, and the first failure is the one returned.
JobStoreStatus validate_new_job(const NewJobRecord& job) {
  // Lengths are in bytes: 80 is accepted and 81 is not. The loop needs no test for an empty id,
  // which has already made id_ok false.
  bool id_ok = !job.id.empty() && job.id.size() <= 80;
  for (char c : job.id) id_ok = id_ok && is_id_byte(c);
  // The id names the job's work folder: "." and ".." would name the jobs root or the
  // output folder itself, and every start would refuse them.
  id_ok = id_ok && job.id != "." && job.id != "..";
  if (!id_ok) {
    return JobStoreError::validation(
        "job id must be 1..=80 ASCII bytes using letters, digits, '-', '_' or '.'");
  }
  bool symbol_ok = !job.symbol.empty() && job.symbol.size() <= 11;
  // The cast is needed where char is signed: there the byte 0xC3 is -61, which would pass a plain
  // test for less than 128.
  for (char c : job.symbol) symbol_ok = symbol_ok && static_cast<unsigned char>(c) < 128;
  if (!symbol_ok) return JobStoreError::validation("symbol must be 1..=11 ASCII bytes");
  if (job.digits > 10) return JobStoreError::validation("digits must be 0..=10");
  // One output of any sort is enough. The two MT5 outputs have no field of their own on the job,
  // so they are looked up as flags in its request.
  bool any_output = !job.fxt_timeframes.empty() || !job.hst_timeframes.empty() ||
                    is_true_member(job.request, "mt5TickCsv") ||
                    is_true_member(job.request, "mt5BarCsv");
  if (!any_output) {
    return JobStoreError::validation(
        "at least one FXT, HST, MT5 Tick CSV or MT5 M1 CSV output is required");
  }
  return {};
}

// Validates and serializes before a connection is opened, which keeps the transaction short. An id
// already in use is refused by the table's primary key, and that error leaves the existing job and
// its events as they were.
JobStoreResult<JobRecord> create_job_record(const JobStore& store, const NewJobRecord& job) {
  MIROK_TRY(validate_new_job(job));
  // One clock reading serves the job's created and updated times and its first event, so the three
  // are equal.
  MIROK_TRY_ASSIGN(std::int64_t now, now_millis());
  std::string fxt_json = stored_json_text(core::timeframe_list_to_json(job.fxt_timeframes));
  std::string hst_json = stored_json_text(core::timeframe_list_to_json(job.hst_timeframes));
  std::string request_json = stored_json_text(job.request);

  JsonValue payload = JsonValue::object();
  payload.add("status", job_status_word(JobStatus::Queued));
  std::string payload_json = stored_json_text(payload);

  // Kept open (idle once committed) until the job has been read back.
  MIROK_TRY_ASSIGN(SqliteConnection insert_db, open_connection(store));
  // The row and its "created" event are stored together or not at all: a caller that
  // sees an error must be able to retry without leaving a job behind.
  MIROK_TRY_ASSIGN(SqliteTransaction transaction, SqliteTransaction::begin_deferred(insert_db));
  // ?3 is used twice, for created_ms and updated_ms, so 12 parameters fill 13 columns. The columns
  // not named take their defaults: the counters, resumable and attempt_count start at 0, and the
  // start and finish times, the error and the report and checkpoint paths start as NULL.
  MIROK_TRY(
      run_write(insert_db,
                "INSERT INTO jobs (id, status, created_ms, updated_ms, input_path, "
                "profile_path, output_dir, symbol, currency, digits, fxt_json, hst_json, "
                "request_json) VALUES (?1, ?2, ?3, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
                [&](SqliteStatement& s) -> JobStoreStatus {
                  MIROK_TRY(s.bind_text(1, job.id));
                  MIROK_TRY(s.bind_text(2, job_status_word(JobStatus::Queued)));
                  MIROK_TRY(s.bind_int64(3, now));
                  MIROK_TRY(s.bind_text(4, path_text(job.input)));
                  MIROK_TRY(s.bind_text(5, path_text(job.profile)));
                  MIROK_TRY(s.bind_text(6, path_text(job.output_dir)));
                  MIROK_TRY(s.bind_text(7, job.symbol));
                  MIROK_TRY(s.bind_text(8, job.currency));
                  MIROK_TRY(s.bind_int64(9, job.digits));
                  MIROK_TRY(s.bind_text(10, fxt_json));
                  MIROK_TRY(s.bind_text(11, hst_json));
                  return s.bind_text(12, request_json);
                }));
  MIROK_TRY(insert_job_event(insert_db, job.id, JOB_EVENT_CREATED, payload_json, now));
  // The commit has to come before the read below: get_job_record opens another connection, which
  // cannot see uncommitted rows.
  MIROK_TRY(transaction.commit());
  // Reading the job back gives the caller the record as stored, with the column defaults filled in
  // and the request's keys sorted.
  return get_job_record(store, job.id);
}

// Adds to the log without touching the row in jobs, so the job's status and updated_ms stay as
// they are.
JobStoreStatus append_job_event(const JobStore& store, std::string_view job_id,
                                std::string_view kind, const JsonValue& payload) {
  MIROK_TRY_ASSIGN(std::int64_t now, now_millis());
  std::string payload_json = stored_json_text(payload);
  MIROK_TRY_ASSIGN(SqliteConnection db, open_connection(store));
  return insert_job_event(db, job_id, kind, payload_json, now);
}

// Answers the newest events first, at most `limit` of them; a limit of 0 gives an empty list. A
// job id without events also gives an empty list and not a not-found error.
JobStoreResult<std::vector<JobEventRecord>> list_job_events_rows(const JobStore& store,
                                                                 std::string_view job_id,
                                                                 std::uint32_t limit) {
  MIROK_TRY_ASSIGN(SqliteConnection db, open_connection(store));
  MIROK_TRY_ASSIGN(
      SqliteStatement s,
      db.prepare("SELECT sequence, job_id, created_ms, kind, payload_json FROM job_events "
                 "WHERE job_id = ?1 ORDER BY sequence DESC LIMIT ?2"));
  MIROK_TRY(s.bind_text(1, job_id));
  MIROK_TRY(s.bind_int64(2, limit));
  std::vector<JobEventRecord> events;
  for (;;) {
    MIROK_TRY_ASSIGN(bool row, s.step());
    if (!row) break;
    JobEventRecord e;
    MIROK_TRY_ASSIGN(e.sequence, read_int64(s, 0));
    MIROK_TRY_ASSIGN(e.job_id, read_text(s, 1));
    MIROK_TRY_ASSIGN(e.created_ms, read_int64(s, 2));
    MIROK_TRY_ASSIGN(e.kind, read_text(s, 3));
    MIROK_TRY_ASSIGN(std::string payload_text, read_text(s, 4));
    // A payload that does not parse is passed on as the parser's error, not wrapped as
    // read_request does. One such row fails the whole call, and the events already collected are
    // dropped.
    MIROK_TRY_ASSIGN(auto payload, core::parse_json(payload_text));
    e.payload = sorted_json_value(payload);
    events.push_back(std::move(e));
  }
  return events;
}

// Starts a first attempt or a later one. COALESCE keeps the first start time: a job started at
// 1000, failed, and started again at 5000 has started_ms 1000, updated_ms 5000 and attempt_count
// 2. The previous attempt's finish time and error are cleared, so the row does not look finished
// while it runs.
JobStoreStatus mark_job_running(const JobStore& store, std::string_view job_id,
                                const std::optional<fs::path>& checkpoint_path) {
  MIROK_TRY_ASSIGN(std::int64_t now, now_millis());
  MIROK_TRY(
      update_one_job(store, job_id,
                     "UPDATE jobs SET status = ?2, updated_ms = ?3, "
                     "started_ms = COALESCE(started_ms, ?3), finished_ms = NULL, "
                     "checkpoint_path = ?4, resumable = ?5, attempt_count = attempt_count + 1, "
                     "last_error = NULL WHERE id = ?1",
                     [&](SqliteStatement& s) -> JobStoreStatus {
                       MIROK_TRY(s.bind_text(2, job_status_word(JobStatus::Running)));
                       MIROK_TRY(s.bind_int64(3, now));
                       MIROK_TRY(s.bind_optional_text(4, optional_path_text(checkpoint_path)));
                       // Resumable follows from the checkpoint: without a path there is nothing to
                       // resume from. The two are written in one statement so that they cannot
                       // disagree.
                       return s.bind_int64(5, checkpoint_path ? 1 : 0);
                     }));
  // Reached only after the update has found its job, so an unknown id is reported without logging
  // an event.
  return append_job_event(store, job_id, JOB_EVENT_RUNNING, JsonValue::object());
}

JobStoreStatus mark_job_finished(const JobStore& store, std::string_view job_id, JobStatus status,
                                 const std::optional<std::string>& error, bool resumable) {
  // Two outcomes can be stored here: Cancelled stays Cancelled, and any other status, even
  // Succeeded or Running, becomes Failed. Success has its own function because it needs a report
  // path and final counters.
  JobStatus stored = status == JobStatus::Cancelled ? JobStatus::Cancelled : JobStatus::Failed;
  MIROK_TRY_ASSIGN(std::int64_t now, now_millis());
  // The checkpoint path and the counters are not in the SET list, so a failed or cancelled job
  // keeps its last progress and the file it could resume from.
  MIROK_TRY(update_one_job(store, job_id,
                           "UPDATE jobs SET status = ?2, updated_ms = ?3, finished_ms = ?3, "
                           "last_error = ?4, resumable = ?5 WHERE id = ?1",
                           [&](SqliteStatement& s) -> JobStoreStatus {
                             MIROK_TRY(s.bind_text(2, job_status_word(stored)));
                             MIROK_TRY(s.bind_int64(3, now));
                             MIROK_TRY(s.bind_optional_text(4, error));
                             return s.bind_int64(5, resumable ? 1 : 0);
                           }));
  JsonValue payload = JsonValue::object();
  payload.add("error", core::optional_to_json(error));
  payload.add("resumable", resumable);
  // The stored status word doubles as the event kind, so the log and the row name the same
  // outcome.
  return append_job_event(store, job_id, job_status_word(stored), payload);
}

JobStoreStatus mark_job_succeeded(const JobStore& store, std::string_view job_id,
                                  const fs::path& report_path, const JobCounters& counters) {
  // Checked first, so that a counter out of range leaves the job as it was instead of half
  // finished.
  MIROK_TRY(check_counters(counters));
  MIROK_TRY_ASSIGN(std::int64_t now, now_millis());
  std::string report = path_text(report_path);
  MIROK_TRY(
      update_one_job(store, job_id,
                     "UPDATE jobs SET status = ?2, updated_ms = ?3, finished_ms = ?3, "
                     "valid_ticks = ?4, skipped_rows = ?5, bytes_read = ?6, input_bytes = ?7, "
                     "report_path = ?8, checkpoint_path = NULL, resumable = 0, "
                     "last_error = NULL WHERE id = ?1",
                     [&](SqliteStatement& s) -> JobStoreStatus {
                       MIROK_TRY(s.bind_text(2, job_status_word(JobStatus::Succeeded)));
                       MIROK_TRY(s.bind_int64(3, now));
                       // The counters take ?4 to ?7, which is why the report path comes next as
                       // ?8.
                       MIROK_TRY(bind_counters(s, 4, counters));
                       return s.bind_text(8, report);
                     }));
  JsonValue payload = JsonValue::object();
  payload.add("reportPath", report);
  return append_job_event(store, job_id, JOB_EVENT_SUCCEEDED, payload);
}

// Stores counters without logging an event, so frequent calls do not fill the event list. The
// status is left alone; updated_ms moves with each call.
JobStoreStatus update_job_progress(const JobStore& store, std::string_view job_id,
                                   const JobCounters& counters) {
  MIROK_TRY(check_counters(counters));
  MIROK_TRY_ASSIGN(std::int64_t now, now_millis());
  return update_one_job(store, job_id,
                        "UPDATE jobs SET updated_ms = ?2, valid_ticks = ?3, skipped_rows = ?4, "
                        "bytes_read = ?5, input_bytes = ?6 WHERE id = ?1",
                        [&](SqliteStatement& s) -> JobStoreStatus {
                          MIROK_TRY(s.bind_int64(2, now));
                          // Starts at 3 here, not 4 as in mark_job_succeeded, because this
                          // statement binds no status.
                          return bind_counters(s, 3, counters);
                        });
}

JobStoreResult<std::uint64_t> interrupt_running_jobs(const JobStore& store) {
  // An empty list excludes nothing, so each job still marked running is interrupted. That fits a
  // moment when no job can be active, such as startup.
  return interrupt_running_jobs_except(store, {});
}

// Turns running jobs that nobody in the list is working on into interrupted ones and answers how
// many there were; 0 is a normal result, not an error. A job with a checkpoint path becomes
// resumable, and one without does not. No events are logged for these changes.
JobStoreResult<std::uint64_t> interrupt_running_jobs_except(
    const JobStore& store, std::span<const std::string> active_job_ids) {
  MIROK_TRY_ASSIGN(std::int64_t now, now_millis());
  MIROK_TRY_ASSIGN(SqliteConnection db, open_connection(store));
  // One statement, so that the busy timeout covers it as a whole; the active ids are
  // bound like every other value, one placeholder each.
  std::string sql =
      "UPDATE jobs SET status = ?1, updated_ms = ?2, finished_ms = ?2, "
      "resumable = CASE WHEN checkpoint_path IS NOT NULL THEN 1 ELSE 0 END, "
      "last_error = ?3 WHERE status = ?4";
  if (!active_job_ids.empty()) {
    sql += " AND id NOT IN (";
    for (std::size_t i = 0; i < active_job_ids.size(); ++i) {
      // Numbering starts at 5 because ?1 to ?4 are taken above. Two active ids give " AND id NOT
      // IN (?5, ?6)".
      sql += fmt::format("{}?{}", i == 0 ? "" : ", ", i + 5);
    }
    sql += ")";
  }
  MIROK_TRY_ASSIGN(std::int64_t changed,
                   run_write(db, sql, [&](SqliteStatement& s) -> JobStoreStatus {
                     MIROK_TRY(s.bind_text(1, job_status_word(JobStatus::Interrupted)));
                     MIROK_TRY(s.bind_int64(2, now));
                     MIROK_TRY(s.bind_text(3, INTERRUPTED_JOB_ERROR));
                     MIROK_TRY(s.bind_text(4, job_status_word(JobStatus::Running)));
                     for (std::size_t i = 0; i < active_job_ids.size(); ++i) {
                       // The same offset of 5 as in the text of the statement; the two loops have
                       // to be changed together.
                       MIROK_TRY(s.bind_text(static_cast<int>(i + 5), active_job_ids[i]));
                     }
                     return JobStoreStatus();
                   }));
  return static_cast<std::uint64_t>(changed);
}

// The status is tested twice. The read here gives a clear message for a missing or unfinished job,
// while the condition in the DELETE decides, because the status can change between the two
// connections.
JobStoreStatus delete_terminal_job(const JobStore& store, std::string_view job_id) {
  MIROK_TRY_ASSIGN(JobRecord job, get_job_record(store, job_id));
  if (!job_status_is_terminal(job.status)) {
    return JobStoreError::validation(fmt::format(
        "only terminal job records can be deleted: {} is {}", job_id, job_status_name(job.status)));
  }
  MIROK_TRY_ASSIGN(SqliteConnection db, open_connection(store));
  // Dropping the transaction unfinished rolls it back.
  MIROK_TRY_ASSIGN(SqliteTransaction transaction, SqliteTransaction::begin_deferred(db));
  // The events go first because they refer to the job's row. If the job then turns out not to be
  // deletable, the rollback brings them back.
  MIROK_TRY(run_write(db, "DELETE FROM job_events WHERE job_id = ?1",
                      [&](SqliteStatement& s) { return s.bind_text(1, job_id); }));
  // The four words have to agree with job_status_is_terminal. A terminal status missing here would
  // pass the first test and then be answered as not found.
  MIROK_TRY_ASSIGN(std::int64_t removed,
                   run_write(db, "DELETE FROM jobs WHERE id = ?1 AND status IN (?2, ?3, ?4, ?5)",
                             [&](SqliteStatement& s) -> JobStoreStatus {
                               MIROK_TRY(s.bind_text(1, job_id));
                               MIROK_TRY(s.bind_text(2, job_status_word(JobStatus::Succeeded)));
                               MIROK_TRY(s.bind_text(3, job_status_word(JobStatus::Failed)));
                               MIROK_TRY(s.bind_text(4, job_status_word(JobStatus::Cancelled)));
                               return s.bind_text(5, job_status_word(JobStatus::Interrupted));
                             }));
  if (removed == 0) {
    // The job changed in between (started again, or deleted by another caller).
    (void)transaction.rollback();
    return JobStoreError::not_found(std::string(job_id));
  }
  return transaction.commit();
}

// Works like delete_terminal_job, but for a job that has not started. A job that has run before is
// refused here, since its status is no longer queued.
JobStoreStatus delete_queued_job(const JobStore& store, std::string_view job_id) {
  MIROK_TRY_ASSIGN(JobRecord job, get_job_record(store, job_id));
  if (job.status != JobStatus::Queued) {
    return JobStoreError::validation(
        fmt::format("only queued job records can be deleted here: {} is {}", job_id,
                    job_status_name(job.status)));
  }
  MIROK_TRY_ASSIGN(SqliteConnection db, open_connection(store));
  MIROK_TRY_ASSIGN(SqliteTransaction transaction, SqliteTransaction::begin_deferred(db));
  MIROK_TRY(run_write(db, "DELETE FROM job_events WHERE job_id = ?1",
                      [&](SqliteStatement& s) { return s.bind_text(1, job_id); }));
  // The status condition guards against a start after the read above: a job that has become
  // running matches no row and is kept with its events.
  MIROK_TRY_ASSIGN(std::int64_t removed,
                   run_write(db, "DELETE FROM jobs WHERE id = ?1 AND status = ?2",
                             [&](SqliteStatement& s) -> JobStoreStatus {
                               MIROK_TRY(s.bind_text(1, job_id));
                               return s.bind_text(2, job_status_word(JobStatus::Queued));
                             }));
  if (removed == 0) {
    // Started in between: nothing is deleted.
    (void)transaction.rollback();
    return JobStoreError::not_found(std::string(job_id));
  }
  return transaction.commit();
}

// Sets the checkpoint whatever the job's present status is and moves updated_ms each time. Passing
// no path clears the stored one and makes the job not resumable. For a write that must not
// override a newer change, there is update_job_checkpoint_if_unchanged.
JobStoreStatus update_job_checkpoint(const JobStore& store, std::string_view job_id,
                                     const std::optional<fs::path>& checkpoint_path) {
  MIROK_TRY_ASSIGN(std::int64_t now, now_millis());
  return update_one_job(store, job_id,
                        "UPDATE jobs SET updated_ms = ?2, checkpoint_path = ?3, resumable = ?4 "
                        "WHERE id = ?1",
                        [&](SqliteStatement& s) -> JobStoreStatus {
                          MIROK_TRY(s.bind_int64(2, now));
                          MIROK_TRY(s.bind_optional_text(3, optional_path_text(checkpoint_path)));
                          return s.bind_int64(4, checkpoint_path ? 1 : 0);
                        });
}

// Writes only if the job still has the status and updated_ms the caller read earlier. If either
// differs, or the job is gone, the answer is false and nothing changes, so the caller can tell a
// lost race from a database error.
JobStoreResult<bool> update_job_checkpoint_if_unchanged(
    const JobStore& store, std::string_view job_id, const std::optional<fs::path>& checkpoint_path,
    const std::optional<JobCounters>& counters, JobStatus status, std::int64_t updated_ms) {
  if (counters) MIROK_TRY(check_counters(*counters));
  MIROK_TRY_ASSIGN(std::int64_t now, now_millis());
  MIROK_TRY_ASSIGN(SqliteConnection db, open_connection(store));
  // Without counters COALESCE keeps the stored ones. SET reads the row as it was, so
  // updated_ms moves only when the job can or cannot resume where it could not or
  // could, or its counters move: the pages show that time as the job's age, and
  // recovery's bookkeeping of which file to resume from must not make an old job look
  // new.
  MIROK_TRY_ASSIGN(
      std::int64_t changed,
      run_write(db,
                "UPDATE jobs SET updated_ms = CASE WHEN "
                "(resumable <> 0) = ?4 AND valid_ticks = COALESCE(?7, valid_ticks) "
                "AND skipped_rows = COALESCE(?8, skipped_rows) "
                "AND bytes_read = COALESCE(?9, bytes_read) "
                "AND input_bytes = COALESCE(?10, input_bytes) THEN updated_ms ELSE ?2 END, "
                "checkpoint_path = ?3, resumable = ?4, valid_ticks = COALESCE(?7, valid_ticks), "
                "skipped_rows = COALESCE(?8, skipped_rows), bytes_read = COALESCE(?9, bytes_read), "
                "input_bytes = COALESCE(?10, input_bytes) "
                "WHERE id = ?1 AND status = ?5 AND updated_ms = ?6",
                [&](SqliteStatement& s) -> JobStoreStatus {
                  // Take a resumable job with updated_ms 500. Another checkpoint path without
                  // counters leaves the time at 500, since ?4 is 1 as before and each counter
                  // equals itself. Clearing the path makes ?4 0, so the time becomes `now`.
                  MIROK_TRY(s.bind_text(1, job_id));
                  MIROK_TRY(s.bind_int64(2, now));
                  MIROK_TRY(s.bind_optional_text(3, optional_path_text(checkpoint_path)));
                  MIROK_TRY(s.bind_int64(4, checkpoint_path ? 1 : 0));
                  MIROK_TRY(s.bind_text(5, job_status_word(status)));
                  MIROK_TRY(s.bind_int64(6, updated_ms));
                  if (counters) return bind_counters(s, 7, *counters);
                  // NULL is what makes COALESCE fall back to the stored counter. The range matches
                  // the four parameters bind_counters fills when it starts at 7.
                  for (int i = 7; i <= 10; ++i) MIROK_TRY(s.bind_null(i));
                  return {};
                }));
  return changed > 0;
}

// The format call inserts only the constant column list; the id itself is bound. An unknown id is
// an error here, unlike in the list functions.
JobStoreResult<JobRecord> get_job_record(const JobStore& store, std::string_view job_id) {
  MIROK_TRY_ASSIGN(SqliteConnection db, open_connection(store));
  MIROK_TRY_ASSIGN(SqliteStatement s,
                   db.prepare(fmt::format("SELECT {} FROM jobs WHERE id = ?1", kJobColumns)));
  MIROK_TRY(s.bind_text(1, job_id));
  // One step is enough, because the id is the primary key and at most one row can match.
  MIROK_TRY_ASSIGN(bool row, s.step());
  if (!row) return JobStoreError::not_found(std::string(job_id));
  return job_record_from_row(s);
}

// Answers one page, newest job first: limit 50 with offset 100 skips the 100 newest and gives up
// to 50 more. An offset past the end gives an empty list.
JobStoreResult<std::vector<JobRecord>> list_job_records(const JobStore& store, std::uint32_t limit,
                                                        std::uint32_t offset) {
  MIROK_TRY_ASSIGN(SqliteConnection db, open_connection(store));
  // rowid (insertion order) breaks ties of created_ms, so that pages neither repeat
  // nor skip jobs created within the same millisecond.
  MIROK_TRY_ASSIGN(
      SqliteStatement s,
      db.prepare(
          fmt::format("SELECT {} FROM jobs ORDER BY created_ms DESC, rowid DESC LIMIT ?1 OFFSET ?2",
                      kJobColumns)));
  MIROK_TRY(s.bind_int64(1, limit));
  MIROK_TRY(s.bind_int64(2, offset));
  std::vector<JobRecord> jobs;
  for (;;) {
    MIROK_TRY_ASSIGN(bool row, s.step());
    if (!row) break;
    // A row that cannot be decoded fails the whole page, so a damaged job is reported instead of
    // quietly missing from the list.
    MIROK_TRY_ASSIGN(JobRecord job, job_record_from_row(s));
    jobs.push_back(std::move(job));
  }
  return jobs;
}

}  // namespace mirok::jobs
