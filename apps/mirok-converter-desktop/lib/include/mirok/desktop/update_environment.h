// What the update commands work with besides their arguments: the service's manifest
// location, the trusted signing key, the update directory, the HTTP client and the
// event outlet to the pages. The application builds one from its build settings; tests
// build their own (a loopback server, a test key, a scratch directory).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "mirok/desktop/job_notification_delivery.h"
#include "mirok/desktop/update_http_client.h"
#include "mirok/desktop/update_rules.h"

namespace mirok::desktop {

// What the update commands answer in a build without an update service: no signing key
// (the default build), so no package could ever be installed, or no host to ask.
inline constexpr std::string_view kUpdateServiceMissingText =
    "UPDATE.SERVICE_UNAVAILABLE: 此版本未配置更新服务，无法检查或安装更新。";

// "https://{host}/mirok-converter/desktop/latest.json" for the configured host; empty
// when the build names no host.
std::string default_update_manifest_url();
// The configured Base64 key (a build setting; empty when none was given).
std::string configured_update_public_key();

// The local application-data folder of `app_identifier` joined with "updates"; not
// created here. Fails with "UPDATE.APP_DATA_DIR: …".
UpdateResult<std::filesystem::path> update_download_dir(std::string_view app_identifier);

struct UpdateEnvironment {
  std::string manifest_url;
  std::string public_key_base64;
  std::function<UpdateResult<std::filesystem::path>()> update_dir;
  std::function<UpdateResult<std::shared_ptr<UpdateHttpClient>>()> http_client;
  // Emits "mirok-converter-update-progress"; may be null (no pages listen).
  std::shared_ptr<JobNotificationShell> events;

  // A key to trust and a service to ask; without them no check goes out.
  bool has_update_service() const { return !public_key_base64.empty() && !manifest_url.empty(); }
};

// A manifest location and a signing key that replace the build settings for the
// commands when registered in the state registry. Only a host that serves its own
// update service (the browser test host) registers one; the application never does.
struct UpdateServiceOverride {
  std::string manifest_url;
  std::string public_key_base64;
};

// The environment of the application: build settings, the process's client.
UpdateEnvironment application_update_environment(std::string app_identifier,
                                                 std::shared_ptr<JobNotificationShell> events);

}  // namespace mirok::desktop
