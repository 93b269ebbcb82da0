/*
 * Builds ConverterError values and renders them as text in two forms: message() for reading, and
 * debug(), which names the kind and its fields and quotes the strings. Each factory fills one
 * alternative of the variant in detail_, and both renderings visit it with one lambda per
 * alternative. A new kind therefore needs a factory, a lambda in each visit and a name in kNames.
 * The I/O, CSV and JSON kinds wrap a smaller error that renders itself and is also reachable as
 * the cause.
 */
#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "mirok/core/error.h"
#include "mirok/core/text.h"

namespace mirok::core {

// --- IoError, CsvError, JsonError ------------------------------------------------

IoError IoError::from_errno(int code) {
  // The text may point into this local buffer, so it has to be formatted into a string before the
  // function returns.
  char buf[256];
  // The GNU strerror_r returns the text, which may or may not live in `buf`.
  const char* text = strerror_r(code, buf, sizeof buf);
  // The code becomes part of the text: ENOENT, 2 on Linux, ends in "(os error 2)".
  return IoError{code, fmt::format("{} (os error {})", text, code)};
}

// Code 0 marks an error that did not come from the system; debug() chooses its form by it.
IoError IoError::custom(std::string text) { return IoError{0, std::move(text)}; }

// ENOTDIR counts as well: when a parent in the path is a regular file, nothing can exist below it.
// Custom errors, with code 0, match neither.
bool IoError::is_not_found() const noexcept { return os_code == ENOENT || os_code == ENOTDIR; }

std::string IoError::debug() const {
  // Doubled braces print as single ones. The text from from_errno already ends with the code, so
  // the code shows up twice in this form.
  if (os_code != 0) return fmt::format("Os {{ code: {}, message: {} }}", os_code, quote_text(text));
  return fmt::format("Custom({})", quote_text(text));
}

std::string CsvError::debug() const { return fmt::format("CsvError({})", quote_text(message)); }

std::string JsonError::message() const {
  if (!position) return description;
  return fmt::format("{} at line {} column {}", description, position->line, position->column);
}

// Keeps the position in fields of its own, so the quoted description stays as it was given.
std::string JsonError::debug() const {
  if (!position) return fmt::format("Error({})", quote_text(description));
  return fmt::format("Error({}, line: {}, column: {})", quote_text(description), position->line,
                     position->column);
}

// --- ConverterError ---------------------------------------------------------------

ConverterError ConverterError::io(std::filesystem::path path, IoError source) {
  return Io{std::move(path), std::move(source)};
}
// Takes the code as an argument and does not read errno, so the caller must save errno before
// another call can overwrite it.
ConverterError ConverterError::io_errno(std::filesystem::path path, int code) {
  return Io{std::move(path), IoError::from_errno(code)};
}
ConverterError ConverterError::csv(std::string message) {
  return Csv{CsvError{std::move(message)}};
}
ConverterError ConverterError::json(JsonError error) { return Json{std::move(error)}; }
ConverterError ConverterError::profile(std::string text) { return Profile{std::move(text)}; }
// `static_code` is handed on as a view, so pass a string that lives as long as the program, such
// as kEncodingErrorCode.
ConverterError ConverterError::data(std::uint64_t row, std::string_view static_code,
                                    std::string message) {
  return Data{row, static_code, std::move(message)};
}
ConverterError ConverterError::cancelled() { return Cancelled{}; }
ConverterError ConverterError::output_exists(std::filesystem::path path) {
  return OutputExists{std::move(path)};
}
// The attempted size comes before the limit. Both have the same type, so the compiler will not
// notice a swap.
ConverterError ConverterError::fxt_limit(std::filesystem::path path, std::uint64_t attempted,
                                         std::uint64_t limit) {
  return FxtLimit{std::move(path), attempted, limit};
}
// The required size comes before the available one, again with nothing but the order to tell them
// apart.
ConverterError ConverterError::disk_space(std::filesystem::path path, std::uint64_t required,
                                          std::uint64_t available) {
  return DiskSpace{std::move(path), required, available};
}
ConverterError ConverterError::overflow(std::string text) { return Overflow{std::move(text)}; }
ConverterError ConverterError::argument(std::string text) { return Argument{std::move(text)}; }
ConverterError ConverterError::commit(std::string text) { return Commit{std::move(text)}; }
ConverterError ConverterError::resume(std::string text) { return Resume{std::move(text)}; }
ConverterError ConverterError::batch(std::string text) { return Batch{std::move(text)}; }
ConverterError ConverterError::injected_fault(std::string text) {
  return InjectedFault{std::move(text)};
}
ConverterError ConverterError::source_changed(std::filesystem::path path, std::string summary) {
  return SourceChanged{std::move(path), std::move(summary)};
}
ConverterError ConverterError::verification(std::filesystem::path path, std::string summary) {
  return Verification{std::move(path), std::move(summary)};
}

// A POSIX path is plain bytes and need not be UTF-8. Malformed parts are replaced, so two
// different paths can look the same; use the result for display, not to open a file.
std::string path_display(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

namespace {

// Inherits from each lambda and brings their call operators into one overload set, from which
// std::visit picks by the alternative's type. The visits below have no catch-all, so an
// alternative without a lambda does not compile.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Deduces Ts from the lambdas between the braces, whose types have no names to write out.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// The lossy conversion comes first, so that quote_text is given valid UTF-8.
std::string quoted_path(const std::filesystem::path& p) { return quote_text(path_display(p)); }

}  // namespace

// Paths and texts go in unquoted, and the wrapped error's own message is included, so printing
// cause_message() after this repeats it. A Data error for row 12 with code "encoding" starts with
// "row 12: encoding: ".
std::string ConverterError::message() const {
  using E = ConverterError;
  return std::visit(
      Overloaded{
          [](const E::Io& e) {
            return fmt::format("I/O error at {}: {}", path_display(e.path), e.source.message());
          },
          [](const E::Csv& e) { return fmt::format("CSV error: {}", e.error.message); },
          [](const E::Json& e) { return fmt::format("JSON error: {}", e.error.message()); },
          [](const E::Profile& e) { return fmt::format("invalid profile: {}", e.text); },
          [](const E::Data& e) { return fmt::format("row {}: {}: {}", e.row, e.code, e.message); },
          [](const E::Cancelled&) { return std::string("conversion cancelled"); },
          [](const E::OutputExists& e) {
            return fmt::format("output already exists: {}", path_display(e.path));
          },
          [](const E::FxtLimit& e) {
            // The numbers read as the comparison that failed: 1200 attempted against a limit of
            // 1000 ends in "(1200 > 1000)".
            return fmt::format("FXT output would exceed configured limit: {} ({} > {})",
                               path_display(e.path), e.attempted_bytes, e.limit_bytes);
          },
          [](const E::DiskSpace& e) {
            // The placeholders fill in order, so the path goes last here although it is the first
            // field of the error.
            return fmt::format(
                "not enough disk space: required about {} bytes, available {} bytes at {}",
                e.required_bytes, e.available_bytes, path_display(e.path));
          },
          [](const E::Overflow& e) { return fmt::format("numeric overflow: {}", e.text); },
          [](const E::Argument& e) { return fmt::format("invalid argument: {}", e.text); },
          [](const E::Commit& e) { return fmt::format("commit failed: {}", e.text); },
          [](const E::Resume& e) { return fmt::format("resume/checkpoint error: {}", e.text); },
          [](const E::Batch& e) { return fmt::format("batch error: {}", e.text); },
          [](const E::InjectedFault& e) { return fmt::format("injected fault: {}", e.text); },
          [](const E::SourceChanged& e) {
            return fmt::format("source changed while the operation was running: {}: {}",
                               path_display(e.path), e.summary);
          },
          [](const E::Verification& e) {
            return fmt::format("output verification failed for {}: {}", path_display(e.path),
                               e.summary);
          },
      },
      detail_);
}

// Kinds with one value print as Name(value), those with several as Name { field: value }. Strings
// and paths are quoted, which keeps a comma or brace inside them apart from the layout; numbers
// are not.
std::string ConverterError::debug() const {
  using E = ConverterError;
  return std::visit(
      Overloaded{
          [](const E::Io& e) {
            // The source renders itself through its own debug(), so the Os or Custom form appears
            // nested inside this one.
            return fmt::format("Io {{ path: {}, source: {} }}", quoted_path(e.path),
                               e.source.debug());
          },
          [](const E::Csv& e) { return fmt::format("Csv({})", e.error.debug()); },
          [](const E::Json& e) { return fmt::format("Json({})", e.error.debug()); },
          [](const E::Profile& e) { return fmt::format("Profile({})", quote_text(e.text)); },
          [](const E::Data& e) {
            return fmt::format("Data {{ row: {}, code: {}, message: {} }}", e.row,
                               quote_text(e.code), quote_text(e.message));
          },
          [](const E::Cancelled&) { return std::string("Cancelled"); },
          [](const E::OutputExists& e) {
            return fmt::format("OutputExists({})", quoted_path(e.path));
          },
          [](const E::FxtLimit& e) {
            return fmt::format("FxtLimit {{ path: {}, attempted_bytes: {}, limit_bytes: {} }}",
                               quoted_path(e.path), e.attempted_bytes, e.limit_bytes);
          },
          [](const E::DiskSpace& e) {
            return fmt::format("DiskSpace {{ path: {}, required_bytes: {}, available_bytes: {} }}",
                               quoted_path(e.path), e.required_bytes, e.available_bytes);
          },
          [](const E::Overflow& e) { return fmt::format("Overflow({})", quote_text(e.text)); },
          [](const E::Argument& e) { return fmt::format("Argument({})", quote_text(e.text)); },
          [](const E::Commit& e) { return fmt::format("Commit({})", quote_text(e.text)); },
          [](const E::Resume& e) { return fmt::format("Resume({})", quote_text(e.text)); },
          [](const E::Batch& e) { return fmt::format("Batch({})", quote_text(e.text)); },
          [](const E::InjectedFault& e) {
            return fmt::format("InjectedFault({})", quote_text(e.text));
          },
          [](const E::SourceChanged& e) {
            return fmt::format("SourceChanged {{ path: {}, summary: {} }}", quoted_path(e.path),
                               quote_text(e.summary));
          },
          [](const E::Verification& e) {
            return fmt::format("Verification {{ path: {}, summary: {} }}", quoted_path(e.path),
                               quote_text(e.summary));
          },
      },
      detail_);
}

// Must list the same kinds as cause_message(), which has a branch for each of them.
bool ConverterError::has_cause() const noexcept {
  return kind() == Kind::Io || kind() == Kind::Csv || kind() == Kind::Json;
}

// Each get yields null unless that kind is held, so at most one branch returns. Kinds without a
// cause give an empty string; ask has_cause() to tell that from a cause whose text is empty.
std::string ConverterError::cause_message() const {
  if (const auto* e = get<Io>()) return e->source.message();
  if (const auto* e = get<Csv>()) return e->error.message;
  if (const auto* e = get<Json>()) return e->error.message();
  return {};
}

std::string_view converter_error_kind_name(ConverterError::Kind kind) noexcept {
  // The order must follow the enumerators of Kind, because the kind's value is the index. The
  // array takes its size from this list, so a forgotten name is not caught when compiling.
  static constexpr std::string_view kNames[] = {
      "Io",           "Csv",      "Json",          "Profile",       "Data",        "Cancelled",
      "OutputExists", "FxtLimit", "DiskSpace",     "Overflow",      "Argument",    "Commit",
      "Resume",       "Batch",    "InjectedFault", "SourceChanged", "Verification"};
  // The view refers to a string literal and stays valid for the whole run.
  return kNames[static_cast<std::size_t>(kind)];
}

std::string fmt_converter_error(const ConverterError& error) { return error.message(); }
std::string debug_converter_error(const ConverterError& error) { return error.debug(); }

}  // namespace mirok::core
