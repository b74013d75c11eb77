// The command dispatcher: every invocation of the page reaches the back end here.
#pragma once

#include <functional>
#include <memory>

#include <runtime/task.h>

#include <desktop/shell/autostart.h>
#include <desktop/shell/invocation.h>

#include "desktop/account/google_sign_in.h"
#include "desktop/app/app_state.h"
#include "desktop/app/log.h"
#include "desktop/viewer/input_forwarder.h"

namespace kelvora {

// What the commands work on: the shared state and the shell's launch-at-login service.
struct Dispatcher {
  std::shared_ptr<App> app;
  std::shared_ptr<shell::AutostartService> autostart;
  // Where the asynchronous commands run; when empty, the shell's runtime (the invocation's app).
  runtime::Executor executor = {};
  // The in-order sender of the viewer's input commands, one per session.
  std::shared_ptr<InputForwarder> input_forwarder = std::make_shared<InputForwarder>();
  // The Google sign-in's provider endpoints and browser; when empty, Google's and the desktop's.
  std::shared_ptr<const GoogleSignIn> google_sign_in = {};
  // The page's lines that carry the host's texts ("hi", "abr", "cc") are limited per kind, so
  // that a host cannot fill this side's log; `clock` gives their time.
  std::shared_ptr<PeerLineLimit> host_text_lines = std::make_shared<PeerLineLimit>("[viewer]");
  std::function<PeerLineLimit::Clock::time_point()> clock = [] { return PeerLineLimit::Clock::now(); };

  // Handles the program's commands; false for any other name (the shell then answers
  // "Command {} not found"). Inline commands have answered when this returns; the others run
  // as tasks of their own and answer when they end.
  bool operator()(shell::Invocation& invocation) const;
};

}  // namespace kelvora
