// The one error type of the converter library and the smaller error values it wraps.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "mirok/core/json_error.h"
#include "mirok/core/result.h"

namespace mirok::core {

// An operating-system or library I/O failure. `os_code` is the errno value, 0 for
// failures that the library describes itself (then `text` is its fixed text).
struct IoError {
  int os_code = 0;
  std::string text;

  // "{strerror text} (os error N)".
  static IoError from_errno(int code);
  // A failure the library made up itself, shown by its own text.
  static IoError custom(std::string text);
  // The text shown inside messages.
  const std::string& message() const noexcept { return text; }
  bool is_not_found() const noexcept;
  std::string debug() const;
};

// An error of the CSV record reader, shown by its own message.
struct CsvError {
  std::string message;
  std::string debug() const;
};

class ConverterError {
 public:
  // The 17 kinds, in their fixed order; the alternative index is the kind's ordinal.
  struct Io {
    std::filesystem::path path;
    IoError source;
  };
  struct Csv {
    CsvError error;
  };
  struct Json {
    JsonError error;
  };
  struct Profile {
    std::string text;
  };
  struct Data {
    std::uint64_t row = 0;
    std::string_view code;  // always a static text
    std::string message;
  };
  struct Cancelled {};
  struct OutputExists {
    std::filesystem::path path;
  };
  struct FxtLimit {
    std::filesystem::path path;
    std::uint64_t attempted_bytes = 0;
    std::uint64_t limit_bytes = 0;
  };
  struct DiskSpace {
    std::filesystem::path path;
    std::uint64_t required_bytes = 0;
    std::uint64_t available_bytes = 0;
  };
  struct Overflow {
    std::string text;
  };
  struct Argument {
    std::string text;
  };
  struct Commit {
    std::string text;
  };
  struct Resume {
    std::string text;
  };
  struct Batch {
    std::string text;
  };
  struct InjectedFault {
    std::string text;
  };
  struct SourceChanged {
    std::filesystem::path path;
    std::string summary;
  };
  struct Verification {
    std::filesystem::path path;
    std::string summary;
  };

  using Detail = std::variant<Io, Csv, Json, Profile, Data, Cancelled, OutputExists, FxtLimit,
                              DiskSpace, Overflow, Argument, Commit, Resume, Batch, InjectedFault,
                              SourceChanged, Verification>;

  enum class Kind : std::uint8_t {
    Io,
    Csv,
    Json,
    Profile,
    Data,
    Cancelled,
    OutputExists,
    FxtLimit,
    DiskSpace,
    Overflow,
    Argument,
    Commit,
    Resume,
    Batch,
    InjectedFault,
    SourceChanged,
    Verification,
  };
  static_assert(std::variant_size_v<Detail> == static_cast<std::size_t>(Kind::Verification) + 1,
                "every alternative has its kind");
  MIROK_KIND_IN_STEP(Detail, Io);
  MIROK_KIND_IN_STEP(Detail, Csv);
  MIROK_KIND_IN_STEP(Detail, Json);
  MIROK_KIND_IN_STEP(Detail, Profile);
  MIROK_KIND_IN_STEP(Detail, Data);
  MIROK_KIND_IN_STEP(Detail, Cancelled);
  MIROK_KIND_IN_STEP(Detail, OutputExists);
  MIROK_KIND_IN_STEP(Detail, FxtLimit);
  MIROK_KIND_IN_STEP(Detail, DiskSpace);
  MIROK_KIND_IN_STEP(Detail, Overflow);
  MIROK_KIND_IN_STEP(Detail, Argument);
  MIROK_KIND_IN_STEP(Detail, Commit);
  MIROK_KIND_IN_STEP(Detail, Resume);
  MIROK_KIND_IN_STEP(Detail, Batch);
  MIROK_KIND_IN_STEP(Detail, InjectedFault);
  MIROK_KIND_IN_STEP(Detail, SourceChanged);
  MIROK_KIND_IN_STEP(Detail, Verification);

  template <class K>
  requires std::is_constructible_v<Detail, K&&> ConverterError(K detail)
      : detail_(std::move(detail)) {}  // NOLINT(google-explicit-constructor)
  // A JSON reader error becomes the Json kind.
  ConverterError(JsonError error) : detail_(Json{std::move(error)}) {}  // NOLINT

  static ConverterError io(std::filesystem::path path, IoError source);
  // Io from the current errno (or the given code) for `path`.
  static ConverterError io_errno(std::filesystem::path path, int code);
  static ConverterError csv(std::string message);
  static ConverterError json(JsonError error);
  static ConverterError profile(std::string text);
  static ConverterError data(std::uint64_t row, std::string_view static_code, std::string message);
  static ConverterError cancelled();
  static ConverterError output_exists(std::filesystem::path path);
  static ConverterError fxt_limit(std::filesystem::path path, std::uint64_t attempted,
                                  std::uint64_t limit);
  static ConverterError disk_space(std::filesystem::path path, std::uint64_t required,
                                   std::uint64_t available);
  static ConverterError overflow(std::string text);
  static ConverterError argument(std::string text);
  static ConverterError commit(std::string text);
  static ConverterError resume(std::string text);
  static ConverterError batch(std::string text);
  static ConverterError injected_fault(std::string text);
  static ConverterError source_changed(std::filesystem::path path, std::string summary);
  static ConverterError verification(std::filesystem::path path, std::string summary);

  Kind kind() const noexcept { return static_cast<Kind>(detail_.index()); }
  bool is(Kind k) const noexcept { return kind() == k; }
  const Detail& detail() const noexcept { return detail_; }
  Detail& detail() noexcept { return detail_; }
  template <class K>
  const K* get() const noexcept {
    return std::get_if<K>(&detail_);
  }
  template <class K>
  K* get() noexcept {
    return std::get_if<K>(&detail_);
  }

  // The message text people see (the kind's template, placeholders filled).
  std::string message() const;
  // The diagnostic text: kind name with its fields.
  std::string debug() const;
  // The wrapped error's message for Io, Csv and Json; empty for other kinds.
  bool has_cause() const noexcept;
  std::string cause_message() const;

 private:
  Detail detail_;
};

std::string_view converter_error_kind_name(ConverterError::Kind kind) noexcept;
std::string fmt_converter_error(const ConverterError& error);
std::string debug_converter_error(const ConverterError& error);

// A path as text for messages: its bytes as UTF-8, ill-formed parts as U+FFFD.
std::string path_display(const std::filesystem::path& path);

template <class T>
using Result = Expected<T, ConverterError>;
using Status = Expected<void, ConverterError>;

}  // namespace mirok::core
