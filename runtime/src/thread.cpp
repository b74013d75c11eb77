#include "runtime/thread.h"

#include <cerrno>
#include <system_error>

namespace runtime::detail {

namespace {

struct Start {
  std::string name;
  std::unique_ptr<ThreadMain> main;
};

void* thread_entry(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  pthread_setname_np(pthread_self(), start->name.c_str());
  start->main->run();
  // The body (and what it captured) is destroyed here, on the thread, before it ends.
  start.reset();
  return nullptr;
}

[[noreturn]] void throw_os_error(int code, const char* what) {
  throw std::system_error(code, std::system_category(), what);
}

}  // namespace

std::string thread_name_for_system(const std::string& name) {
  constexpr std::size_t kMax = 15;  // the kernel keeps 16 bytes including the terminator
  std::string cut = name.substr(0, name.find('\0'));
  if (cut.size() <= kMax) {
    return cut;
  }
  std::size_t end = kMax;
  // Do not leave half of a UTF-8 sequence: back up over continuation bytes.
  while (end > 0 && (static_cast<unsigned char>(cut[end]) & 0xC0) == 0x80) {
    --end;
  }
  return cut.substr(0, end);
}

pthread_t start_thread(const std::string& name, std::size_t stack_size, std::unique_ptr<ThreadMain> main) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) {
    throw_os_error(rc, "cannot create thread attributes");
  }
  struct AttrGuard {
    pthread_attr_t* attr;
    ~AttrGuard() { pthread_attr_destroy(attr); }
  } guard{&attr};

  if (stack_size != 0) {
    if (int rc = pthread_attr_setstacksize(&attr, stack_size); rc != 0) {
      throw_os_error(rc, "cannot set the thread's stack size");
    }
  }
  auto start = std::make_unique<Start>(Start{thread_name_for_system(name), std::move(main)});
  pthread_t thread{};
  if (int rc = pthread_create(&thread, &attr, &thread_entry, start.get()); rc != 0) {
    throw_os_error(rc, "failed to spawn thread");
  }
  start.release();  // owned by the thread now
  return thread;
}

void join_thread(pthread_t thread) {
  if (int rc = pthread_join(thread, nullptr); rc != 0) {
    throw_os_error(rc, "cannot join thread");
  }
}

void detach_thread(pthread_t thread) { pthread_detach(thread); }

}  // namespace runtime::detail
