/*
 * Starts a D-Bus session bus and a gnome-keyring-daemon as child processes in a temporary folder,
 * and ends both on destruction. The order is fixed: the bus needs its configuration file, the
 * keyring needs the address that the bus reports through a pipe, and the constructor returns only
 * once the secrets name has an owner on that bus. The address is also put into this process's
 * environment, where GIO looks for the session bus. The helpers above the class start a child, end
 * and reap it, read the address and ask the bus about the name.
 */
#include "private_secret_service.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace kelvora::testing {
namespace {

using namespace std::chrono_literals;

// Starts argv[0], searched for in PATH, and returns its process id or throws. A descriptor of -1
// leaves that stream as inherited; keep_fd appears in the child as descriptor 3. The extra
// variables go ahead of the inherited ones, so a lookup that takes the first match, as getenv
// does, finds the HOME given here and not the user's.
pid_t spawn(std::vector<std::string> argv, std::vector<std::string> extra_env, int stdin_fd, int stdout_fd,
            int keep_fd) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> env_text(extra_env);
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  // The pointers are taken only when env_text is complete: a vector that grows moves its strings
  // and would leave earlier pointers dangling.
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The pipes are opened close-on-exec, but a duplicate made by dup2 does not inherit that flag,
  // so the child keeps just the ends it is given.
  if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdin_fd, STDIN_FILENO);
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
  if (keep_fd >= 0) posix_spawn_file_actions_adddup2(&actions, keep_fd, 3);
  pid_t pid = -1;
  // posix_spawnp returns the error number itself and does not report through errno.
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

// Asks the child to end, waits up to 100 x 50 ms = 5 s, then kills it; waitpid also reaps it, so
// no zombie stays behind. The check for pid <= 0 matters because kill(-1) would signal every
// process this user may signal, and kill(0) the whole process group.
void end(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(50ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// The first line the bus writes to the pipe: its address.
std::string read_address(int fd) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    // Polling in slices of 200 ms lets the loop look at its deadline even when the bus writes
    // nothing.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    // End of file means that the bus ended before it wrote a full line. It can be seen only
    // because the constructor has closed its own copy of the write end.
    if (n <= 0) break;
    if (c == '\n') return line;
    line += c;
  }
  throw std::runtime_error("the private session bus did not report its address");
}

// NameHasOwner only asks and does not start a service. A failed call or one that takes over 2 s
// counts as "not yet", and the constructor asks again.
bool secrets_on_bus(GDBusConnection* bus) {
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "NameHasOwner",
                                            g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"),
                                            G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (!r) return false;
  gboolean owned = FALSE;
  g_variant_get(r, "(b)", &owned);
  g_variant_unref(r);
  return owned;
}

}  // namespace

PrivateSecretService::PrivateSecretService() {
  char tmpl[] = "/tmp/kelvora-secrets-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("cannot make a folder for the private bus");
  dir_ = tmpl;
  std::filesystem::create_directories(dir_ + "/home/share");
  {
    // The block closes the stream, so the file is fully written before the bus reads it.
    std::ofstream conf(dir_ + "/bus.conf");
    conf << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
            "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         << "<busconfig><type>session</type><listen>unix:dir=" << dir_ << "</listen><auth>EXTERNAL</auth>"
         << "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
         << "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  }
  int address_pipe[2];
  if (::pipe2(address_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // The 3 in --print-address is the descriptor number under which spawn passes on the write end of
  // the pipe.
  bus_pid_ = spawn({"dbus-daemon", "--config-file=" + dir_ + "/bus.conf", "--nofork", "--print-address=3"}, {}, -1,
                   -1, address_pipe[1]);
  ::close(address_pipe[1]);
  try {
    bus_address_ = read_address(address_pipe[0]);
  } catch (...) {
    ::close(address_pipe[0]);
    // A constructor that throws gets no destructor call, so the bus has to be ended here.
    end(bus_pid_);
    throw;
  }
  ::close(address_pipe[0]);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_address_.c_str(), 1);

  // The keyring reads its unlock password from standard input until it ends; with one it makes
  // the "login" collection, unlocked, which then serves as the default collection.
  int password_pipe[2];
  if (::pipe2(password_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const std::string home = dir_ + "/home";
  // HOME and the data folder lie inside the temporary folder, which keeps the keyring files away
  // from the user's own.
  keyring_pid_ = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                       {"HOME=" + home, "XDG_DATA_HOME=" + home + "/share", "XDG_RUNTIME_DIR=" + dir_,
                        "DBUS_SESSION_BUS_ADDRESS=" + bus_address_},
                       password_pipe[0], -1, -1);
  ::close(password_pipe[0]);
  const std::string password = "kelvora-test";
  (void)!::write(password_pipe[1], password.data(), password.size());
  ::close(password_pipe[1]);

  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) throw std::runtime_error("cannot connect to the private session bus");
  // The bus goes away before the process ends; that must not end the process.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  bool ready = false;
  // Up to 300 rounds of 100 ms, about 30 s plus the time of the calls. The keyring takes the name
  // only some time after it was started.
  for (int i = 0; i < 300 && !ready; ++i) {
    ready = secrets_on_bus(bus);
    if (!ready) std::this_thread::sleep_for(100ms);
  }
  g_object_unref(bus);
  if (!ready) {
    end(keyring_pid_);
    end(bus_pid_);
    throw std::runtime_error("gnome-keyring-daemon did not serve secrets on the private bus");
  }
}

// The keyring goes first because it is a client of the bus. Removing the folder reports through an
// error code, so a leftover file cannot make the destructor throw.
PrivateSecretService::~PrivateSecretService() {
  end(keyring_pid_);
  end(bus_pid_);
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

}  // namespace kelvora::testing
