#include "shim/launcher.h"

#include <optional>
#include <string>
#include <vector>

#include "shim/platform.h"
#include "shim/settings.h"

namespace shim {

void start_corvane() {
  Platform& os = platform();
  if (os.application_running(BUNDLE_ID)) return;
  const std::optional<std::string> app = os.info("CorvaneApp");
  std::vector<std::string> args;
  if (app && !app->empty() && os.file_exists(*app)) {
    args = {"-a", *app};
  } else {
    args = {"-b", std::string(BUNDLE_ID)};
  }
  // Nothing is retried or reported: the watchdog gives up if the browser never answers.
  os.run_and_wait(std::string(OPENER), args);
}

}  // namespace shim
