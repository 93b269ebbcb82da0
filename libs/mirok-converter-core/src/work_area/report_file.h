// The shared file form of the run's JSON reports: pretty JSON, one line feed, written
// into a work file that the staged commit later publishes.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "json/path_json.h"
#include "mirok/core/error.h"
#include "mirok/core/json.h"
#include "mirok/core/text.h"
#include "work_area/work_file.h"

namespace mirok::core::report_file {

// Creates the work file, then serialises `build()` into it, then the line feed, then
// syncs and closes it. A failed write of the text is a failure of the serialisation
// (Json carrying the I/O error); a failed line feed is the work file's own Io error.
Result<ClosedWorkFile> write_work_file(const std::filesystem::path& published_path,
                                       const std::filesystem::path& work_path,
                                       const std::function<Result<JsonValue>()>& build);

}  // namespace mirok::core::report_file
