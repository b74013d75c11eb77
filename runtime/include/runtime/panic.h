#pragma once
// Panics: failures of a task or thread that end only that task or thread.
//
// A task spawned with `spawn` or a thread started with `spawn_thread` that lets an exception
// escape is said to panic. The runtime catches the exception, turns it into a description and
// passes it to the process-wide panic hook; then only that task or thread ends.
//
// The description is where it happened, "file:line:column", then a line feed, then the message.
// A `runtime::Panic` (thrown by `panic()`) carries the place where `panic()` was called; any
// other exception is described with the place where the task or thread was spawned.

#include <exception>
#include <functional>
#include <source_location>
#include <string>

namespace runtime {

// The exception thrown by `panic()`: a message and the place it was raised.
class Panic : public std::exception {
public:
  Panic(std::string message, std::source_location where);
  const char* what() const noexcept override;
  const std::string& message() const noexcept { return message_; }
  const std::source_location& where() const noexcept { return where_; }

private:
  std::string message_;
  std::source_location where_;
};

// Throws a `Panic` carrying `message` and the caller's location.
[[noreturn]] void panic(std::string message,
                        std::source_location where = std::source_location::current());

// Called with the description of every panic, on the thread that panicked. It must not throw;
// an exception thrown by a hook is swallowed.
using PanicHook = std::function<void(const std::string& description)>;

// Removes the installed hook and returns it; the default hook is installed in its place.
// A program that installs a hook of its own takes the previous one first and calls it from
// its own hook, so that both reports are made.
PanicHook take_panic_hook();

// Installs `hook` as the process-wide panic hook (an empty function installs the default).
void set_panic_hook(PanicHook hook);

// Calls the installed hook with `description`. The hook is called without any lock of the
// runtime held, so concurrent panics are reported concurrently.
void report_panic(const std::string& description);

// The default hook: writes "thread '<name>' panicked at <description>" and a line feed to
// standard error in one write.
void default_panic_hook(const std::string& description);

// "file:line:column".
std::string format_location(const std::source_location& where);

// The description of a caught exception: a `Panic` gives its own place and message; any other
// exception gives `fallback` as the place and its what() text (or "unknown exception") as the
// message.
std::string describe_panic(const std::exception_ptr& error, const std::source_location& fallback);

}  // namespace runtime
