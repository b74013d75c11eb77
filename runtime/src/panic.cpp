#include "runtime/panic.h"

#include <pthread.h>
#include <unistd.h>

#include <mutex>
#include <utility>

namespace runtime {

namespace {

// The process-wide hook. The hook is process-wide by nature (there is one standard error and
// one log per process); the slot lives inside a function so that it is initialised on first use.
struct HookSlot {
  std::mutex mutex;
  PanicHook hook;  // empty means the default hook
};

HookSlot& hook_slot() {
  static HookSlot slot;
  return slot;
}

std::string current_thread_name() {
  char name[32] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0') {
    return "<unnamed>";
  }
  return name;
}

}  // namespace

Panic::Panic(std::string message, std::source_location where)
    : message_(std::move(message)), where_(where) {}

const char* Panic::what() const noexcept { return message_.c_str(); }

void panic(std::string message, std::source_location where) {
  throw Panic(std::move(message), where);
}

PanicHook take_panic_hook() {
  auto& slot = hook_slot();
  std::lock_guard lock(slot.mutex);
  PanicHook taken = std::exchange(slot.hook, PanicHook{});
  if (!taken) {
    return &default_panic_hook;
  }
  return taken;
}

void set_panic_hook(PanicHook hook) {
  auto& slot = hook_slot();
  std::lock_guard lock(slot.mutex);
  slot.hook = std::move(hook);
}

void report_panic(const std::string& description) {
  PanicHook hook;
  {
    auto& slot = hook_slot();
    std::lock_guard lock(slot.mutex);
    hook = slot.hook;
  }
  try {
    if (hook) {
      hook(description);
    } else {
      default_panic_hook(description);
    }
  } catch (...) {
    // A failing hook must not take the reporting thread down with it.
  }
}

void default_panic_hook(const std::string& description) {
  const std::string text = "thread '" + current_thread_name() + "' panicked at " + description + "\n";
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + written, text.size() - written);
    if (n <= 0) {
      break;
    }
    written += static_cast<std::size_t>(n);
  }
}

std::string format_location(const std::source_location& where) {
  return std::string(where.file_name()) + ":" + std::to_string(where.line()) + ":" +
         std::to_string(where.column());
}

std::string describe_panic(const std::exception_ptr& error, const std::source_location& fallback) {
  if (!error) {
    return format_location(fallback) + "\nunknown exception";
  }
  try {
    std::rethrow_exception(error);
  } catch (const Panic& p) {
    return format_location(p.where()) + "\n" + p.message();
  } catch (const std::exception& e) {
    return format_location(fallback) + "\n" + e.what();
  } catch (...) {
    return format_location(fallback) + "\nunknown exception";
  }
}

}  // namespace runtime
