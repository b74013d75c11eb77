#pragma once
// Runs the shell once per test process with the test page and its own command handler, and
// keeps what the page and the X server reported.

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace kelvora::shell::testing {

struct PageRun {
  int exit_code = -1;
  nlohmann::json first;   // the page's report on its first load
  nlohmann::json second;  // its report after the reload
  std::string xwininfo;   // xwininfo of the shown window named Kelvora
  std::string xprop;      // its xprop
  std::string url_from_worker;
  std::string navigate_unknown_window;
  std::string navigate_bad_address;
  std::vector<std::string> invoked_labels;
  bool setup_on_main_thread = false;
  int setup_runs = 0;
  std::vector<std::string> services;
  bool autostart_reachable = false;
  bool state_found = false;
  std::string missing_state_error;
  bool executor_kept = false;
};

const PageRun& page_run();

}  // namespace kelvora::shell::testing
