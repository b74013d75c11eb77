// The program with an update service of the test's own: the same start-up as `kelvora`, except
// that the updater's endpoint and public key, and the file an update replaces and a relaunch
// starts, come from the environment the test sets. The program itself reads none of these.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "desktop/startup/startup.h"

namespace {

std::string required(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) {
    std::fprintf(stderr, "%s must be set\n", name);
    std::exit(2);
  }
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  kelvora::shell::UpdaterConfig updater;
  updater.endpoints = {required("KELVORA_E2E_UPDATE_ENDPOINT")};
  updater.pubkey = required("KELVORA_E2E_UPDATE_PUBKEY");
  kelvora::StartupOverrides overrides;
  overrides.executable = required("KELVORA_E2E_UPDATE_TARGET");
  overrides.context = [updater](kelvora::shell::AppContext& context) {
    context.config.plugins["updater"] = updater.to_json();
  };
  return kelvora::run_main(argc, argv, overrides);
}
