#pragma once
// The shell's commands that are not bound to one window: the update service and the process
// service. The window's own commands (events, fullscreen) are the bridge's.

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "desktop/shell/app_handle.h"
#include "desktop/shell/invocation.h"
#include "desktop/shell/updater.h"

namespace kelvora::shell {

struct ProcessSettings {
  std::filesystem::path executable;  // started again by relaunch
  std::vector<std::string> args;     // its arguments after the program name
};

class ShellServices {
 public:
  ShellServices(std::vector<std::string> registered, std::optional<UpdaterSettings> updater, ProcessSettings process,
                boost::asio::any_io_executor executor);

  // Answers a granted shell command of the updater or process namespace; false for one it
  // does not build (the bridge then says the command is not available).
  bool handle(const std::string& ns, const std::string& command, Invocation& invocation);

 private:
  bool registered(const std::string& service) const;
  void check(Invocation& invocation);
  void download_and_install(Invocation& invocation);
  void relaunch(Invocation& invocation);

  const std::vector<std::string> registered_;
  const std::optional<UpdaterSettings> updater_;
  const ProcessSettings process_;
  const boost::asio::any_io_executor executor_;

  std::mutex mutex_;
  std::uint32_t next_rid_ = 1;
  std::map<std::uint32_t, ReleaseInfo> releases_;  // found by check, kept for download-and-install
};

}  // namespace kelvora::shell
