#include "mirok/desktop/update_commands.h"

namespace mirok::desktop {
namespace {

template <class T, class ToJson>
CommandAnswer answer(UpdateResult<T> result, ToJson to_json) {
  if (!result) return std::move(result).error();
  return to_json(*result);
}

}  // namespace

CommandAnswer converter_check_update(const std::optional<UpdateCheckRequest>& request,
                                     const UpdateEnvironment& env) {
  return answer(check_for_update(request, env), update_check_result_to_json);
}

CommandAnswer converter_download_update(const UpdatePackage& package, const UpdateEnvironment& env,
                                        UpdateState& state) {
  return answer(download_update_package(env, state, package), downloaded_update_to_json);
}

CommandAnswer converter_install_update_command(const DownloadedUpdate& downloaded,
                                               UpdateState& state, const UpdateEnvironment& env,
                                               const UpdateInstallContext& context) {
  return answer(converter_install_update(downloaded, state, env, context),
                update_install_result_to_json);
}

CommandAnswer converter_finish_update_exit_command(std::string_view handoff_id,
                                                   const UpdateState& state,
                                                   const std::function<bool()>& work_running,
                                                   const std::function<void()>& exit_application) {
  auto finished = converter_finish_update_exit(handoff_id, state, work_running, exit_application);
  if (!finished) return std::move(finished).error();
  return core::JsonValue();
}

CommandAnswer converter_get_update_handoff_status_command(
    const std::optional<std::string>& handoff_id, const UpdateState& state,
    const UpdateEnvironment& env) {
  return answer(converter_get_update_handoff_status(handoff_id, state, env),
                [](const std::optional<UpdateHandoffStatus>& status) {
                  return status ? update_handoff_status_to_json(*status) : core::JsonValue();
                });
}

}  // namespace mirok::desktop
