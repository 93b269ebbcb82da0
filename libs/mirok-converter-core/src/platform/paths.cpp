// Path comparison, canonical paths and the per-user folders on Linux.
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mirok/core/platform.h"

namespace mirok::core::platform {

namespace {

// The parts are views into the string given to split_components, so that string must outlive them.
struct Components {
  bool absolute = false;
  std::vector<std::string_view> parts;
};

// Splits on '/', dropping empty and "." components so "/a//b/./" equals "/a/b".
Components split_components(const std::string& text) {
  Components out;
  out.absolute = !text.empty() && text.front() == '/';
  std::string_view rest(text);
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (!part.empty() && part != ".") out.parts.push_back(part);
    // The last part has no slash after it. Without this break, npos + 1 would wrap to 0, nothing
    // would be removed and the loop would never end.
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

// An environment folder counts only when it is set and absolute (the XDG rule).
std::optional<fs::path> absolute_env_dir(const char* name) {
  const char* value = std::getenv(name);
  // An empty value fails here too, since its first character is the terminator.
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return fs::path(value);
}

Result<fs::path> home_dir() {
  if (auto home = absolute_env_dir("HOME")) return *home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it knows no limit, hence the fallback size.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
  // A user without an entry gives rc 0 with found left null, so both are checked. The strings of
  // pw live in buf and are copied into the path before buf goes.
  if (rc == 0 && found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return fs::path(found->pw_dir);
  }
  return ConverterError::io(fs::path("~"), IoError::custom("home directory not found"));
}

// With XDG_DATA_HOME=/data the result is /data/<app>; with it unset and a home of /home/u it is
// /home/u/.local/share/<app>. The identifier must be relative, since an absolute one would replace
// everything before it. No folder is created.
Result<fs::path> user_dir(const char* env_name, const char* home_relative,
                          std::string_view app_identifier) {
  if (auto dir = absolute_env_dir(env_name)) return *dir / std::string(app_identifier);
  MIROK_TRY_ASSIGN(fs::path home, home_dir());
  return home / home_relative / std::string(app_identifier);
}

}  // namespace

Result<fs::path> canonical_path(const fs::path& path) {
  // realpath allocates the result with malloc, so it is released with free. A path that does not
  // exist is an error.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return ConverterError::io_errno(path, errno);
  return fs::path(resolved.get());
}

bool paths_equal(const fs::path& a, const fs::path& b) {
  Components ca = split_components(a.native());
  Components cb = split_components(b.native());
  return ca.absolute == cb.absolute && ca.parts == cb.parts;
}

// Whole components are compared, so /a/bc is not within /a/b, while a path is within itself. The
// test is on text alone: links and ".." are not resolved.
bool path_is_within(const fs::path& path, const fs::path& base) {
  Components cp = split_components(path.native());
  Components cb = split_components(base.native());
  if (cp.absolute != cb.absolute || cp.parts.size() < cb.parts.size()) return false;
  for (std::size_t i = 0; i < cb.parts.size(); ++i) {
    if (cp.parts[i] != cb.parts[i]) return false;
  }
  return true;
}

Result<fs::path> app_data_dir(std::string_view app_identifier) {
  return user_dir("XDG_DATA_HOME", ".local/share", app_identifier);
}

Result<fs::path> local_app_data_dir(std::string_view app_identifier) {
  return user_dir("XDG_STATE_HOME", ".local/state", app_identifier);
}

Result<fs::path> current_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return ConverterError::io_errno("/proc/self/exe", ec.value());
  return exe;
}

}  // namespace mirok::core::platform
