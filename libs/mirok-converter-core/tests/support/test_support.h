// What the tests of every library need around the code they test: a scratch folder or
// file that goes away with everything in it, whole-file writes and reads, sorted listings
// of a folder, the Profile of the "Time,Bid,Ask,Volume" tick files most tests feed the
// converter, and a progress sink that records what it is given.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "mirok/core/csv_profile.h"
#include "mirok/core/job_progress.h"

namespace mirok::core::testing_support {

namespace fs = std::filesystem;

// Writes `bytes` as the whole file, creating the folders above it. A write that fails
// throws, so that a test stops at its set-up instead of failing somewhere later.
inline void write_file(const fs::path& path, std::string_view bytes) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// The whole file; empty when it cannot be read.
inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A new folder "<prefix>-XXXXXX" below `base`, removed with its contents at the end of
// the scope. Its path is canonical, so tests may compare it with paths the code resolves.
class ScratchDir {
 public:
  explicit ScratchDir(std::string_view prefix = "mirok-test",
                      const fs::path& base = fs::temp_directory_path()) {
    std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("cannot create a scratch folder " + pattern + ": " +
                               std::strerror(errno));
    }
    std::error_code ec;
    path_ = fs::canonical(pattern, ec);
    if (ec) path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& name) const { return path_ / name; }

  // Writes `bytes` as the file `name` below the folder and returns its path.
  fs::path write(const fs::path& name, std::string_view bytes) const {
    const fs::path file = path_ / name;
    write_file(file, bytes);
    return file;
  }

 private:
  fs::path path_;
};

// A file holding `bytes`, alone in a scratch folder of its own.
class ScratchFile {
 public:
  explicit ScratchFile(std::string_view bytes, std::string_view prefix = "mirok-test")
      : dir_(prefix), path_(dir_.write("input", bytes)) {}

  const fs::path& path() const { return path_; }

 private:
  ScratchDir dir_;
  fs::path path_;
};

// The names in `dir` itself, sorted.
inline std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Every name below `dir`, relative, sorted; hidden folders included.
inline std::vector<std::string> tree_of(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    names.push_back(fs::relative(it->path(), dir).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The Profile "ticks" of "Time,Bid,Ask,Volume" files: UTF-8 without BOM, ',' between
// fields, '.' in prices, ascending "yyyy.MM.dd HH:mm:ss.SSS" times in `source_timezone`.
inline CsvProfile tick_profile(std::string_view source_timezone = "UTC") {
  CsvProfile p;
  p.id = "ticks";
  p.encoding = "UTF-8";
  p.delimiter = ",";
  p.header = {"Time", "Bid", "Ask", "Volume"};
  p.mapping = {"Time", "Bid", "Ask", "Volume"};
  p.timestampFormat = "yyyy.MM.dd HH:mm:ss.SSS";
  p.sourceTimezone = std::string(source_timezone);
  p.ordering = "ascending";
  p.decimalSeparator = ".";
  return p;
}

// tick_profile() as a Profile file holds it.
inline constexpr std::string_view kTickProfileJson = R"({
  "profileVersion": 1,
  "id": "ticks",
  "encoding": "UTF-8",
  "bom": false,
  "delimiter": ",",
  "header": ["Time", "Bid", "Ask", "Volume"],
  "mapping": {"timestamp": "Time", "bid": "Bid", "ask": "Ask", "volume": "Volume"},
  "timestampFormat": "yyyy.MM.dd HH:mm:ss.SSS",
  "sourceTimezone": "UTC",
  "daylightSavingTime": false,
  "ordering": "ascending",
  "decimalSeparator": "."
})";

// Records every report; `on_report` may act on it (for instance raise a cancel flag).
class RecordingSink final : public JobProgressSink {
 public:
  void report_job_progress(const JobProgress& progress) override {
    reports.push_back(progress);
    if (on_report) on_report(progress);
  }
  std::vector<JobProgress> reports;
  std::function<void(const JobProgress&)> on_report;
};

}  // namespace mirok::core::testing_support
