// The program in its update-helper start mode, for the hand-off tests: the helper with
// the test key and, when MIROK_TEST_PARENT_WAIT_MS is set, a shorter wait for the parent.
// Started as the application, it appends its arguments as one line to the file named by
// MIROK_TEST_APP_ARGS.
#include <cstdlib>
#include <fstream>
#include <string>

#include "mirok/desktop/update_helper.h"

int main(int argc, char** argv) {
  using namespace mirok::desktop;
  UpdateHelperSettings settings = default_update_helper_settings();
  if (const char* key = std::getenv("MIROK_TEST_UPDATE_KEY")) settings.public_key_base64 = key;
  if (const char* wait = std::getenv("MIROK_TEST_PARENT_WAIT_MS")) {
    settings.parent_wait = std::chrono::milliseconds(std::stoll(wait));
  }
  switch (run_update_helper(argc, argv, settings)) {
    case UpdateHelperOutcome::NotHelper:
      if (const char* path = std::getenv("MIROK_TEST_APP_ARGS")) {
        std::string line;
        for (int i = 1; i < argc; ++i) line += (i > 1 ? " " : "") + std::string(argv[i]);
        std::ofstream(path, std::ios::app) << line << "\n";
      }
      return 0;
    case UpdateHelperOutcome::Succeeded:
      return 0;
    case UpdateHelperOutcome::Failed:
      return 1;
  }
  return 1;
}
