/*
 * Gathers what the updater needs from its surroundings: a manifest address and a public key fixed
 * at build time, a download folder and an HTTP client. application_update_environment puts these
 * into one value together with the caller's event receiver.
 */
#include "mirok/desktop/update_environment.h"

#include "mirok/core/platform.h"

#ifndef MIROK_UPDATE_HOST
#define MIROK_UPDATE_HOST "updates.mirok-converter.example"
#endif
#ifndef MIROK_UPDATE_PUBLIC_KEY
#define MIROK_UPDATE_PUBLIC_KEY ""
#endif

namespace mirok::desktop {

std::string default_update_manifest_url() {
  const std::string_view host = MIROK_UPDATE_HOST;
  if (host.empty()) return {};
  return std::string("https://") + std::string(host) + "/mirok-converter/desktop/latest.json";
}

std::string configured_update_public_key() { return MIROK_UPDATE_PUBLIC_KEY; }

UpdateResult<std::filesystem::path> update_download_dir(std::string_view app_identifier) {
  auto base = core::platform::local_app_data_dir(app_identifier);
  if (!base) return "UPDATE.APP_DATA_DIR: " + base.error().message();
  return *base / "updates";
}

UpdateEnvironment application_update_environment(std::string app_identifier,
                                                 std::shared_ptr<JobNotificationShell> events) {
  UpdateEnvironment env;
  env.manifest_url = default_update_manifest_url();
  env.public_key_base64 = configured_update_public_key();
  // The folder is looked up on each call, so a missing data directory fails the step that needs
  // it, not this setup.
  env.update_dir = [id = std::move(app_identifier)] { return update_download_dir(id); };
  env.http_client = update_http_client;
  env.events = std::move(events);
  return env;
}

}  // namespace mirok::desktop
