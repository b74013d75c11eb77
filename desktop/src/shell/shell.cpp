/*
 * Runs the event loop, opens the windows and runs the setup hook once from within it, and takes
 * everything down in a fixed order.
 */
#include "desktop/shell/shell.h"

#include <QTimer>

#include <cstdio>
#include <exception>

#include "shell_impl.h"

namespace kelvora::shell {

void Shell::Impl::ready() {
  for (auto& window : windows) window->open();
  if (setup_ran) return;
  setup_ran = true;
  if (!parts.setup) return;
  try {
    parts.setup(AppHandle(core));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[shell] the setup hook failed: %s\n", e.what());
    QCoreApplication::exit(1);
  }
}

Shell::Impl::~Impl() {
  if (core) {
    // Detached first, so that posts from other threads fail while the rest is destroyed.
    core->gui->detach();
    core->windows.clear();
  }
  windows.clear();  // the pages go before their profile
  services.reset();
  profile.reset();
  scheme_handler.reset();
  anchor.reset();
  application.reset();
}

Shell::Shell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Shell::~Shell() = default;

int Shell::run() {
  Impl* impl = impl_.get();
  // Queued so that ready runs inside the loop: QCoreApplication::exit, used when setup fails, has
  // no effect before exec.
  QTimer::singleShot(0, impl->anchor.get(), [impl] { impl->ready(); });
  return impl->application->exec();
}

AppHandle Shell::handle() const { return AppHandle(impl_->core); }

}  // namespace kelvora::shell
