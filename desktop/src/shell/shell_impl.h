#pragma once
// The parts of a built shell, in the order they must be destroyed in reverse.

#include <QApplication>
#include <QObject>
#include <QTimer>
#include <QWebEngineProfile>

#include <memory>
#include <string>
#include <vector>

#include "app_core.h"
#include "byte_store.h"
#include "desktop/shell/shell.h"
#include "scheme_handler.h"
#include "shell_services.h"
#include "web_window.h"

namespace kelvora::shell {

struct Shell::Impl {
  AppContext context;
  Builder::Parts parts;
  std::string program_name = "kelvora";
  int argc = 1;
  char* argv[2] = {program_name.data(), nullptr};

  std::unique_ptr<QApplication> application;
  std::unique_ptr<QObject> anchor;  // receives the calls posted from other threads
  std::shared_ptr<detail::AppCore> core;
  ByteStore bytes;
  std::unique_ptr<QWebEngineProfile> profile;
  std::unique_ptr<AssetSchemeHandler> scheme_handler;
  std::unique_ptr<ShellServices> services;
  std::vector<std::unique_ptr<WebWindow>> windows;
  bool setup_ran = false;

  void ready();
  ~Impl();
};

}  // namespace kelvora::shell
