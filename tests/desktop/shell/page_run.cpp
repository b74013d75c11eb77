/*
 * Runs the real shell once with the test page and a handler whose commands exercise replies,
 * worker threads, events and channels. The page's "report" stores its first results and starts a
 * worker that inspects the window and then navigates to the same address; the reloaded page sends
 * "reloaded", which ends the run with 0. Exit code 3 means the time limit struck and 4 that the
 * reload could not be started. Commands and workers write the shared results under one mutex, and
 * the workers are joined before the results are returned.
 */
#include "page_run.h"

#include <boost/asio/io_context.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "arg_cases.h"
#include "desktop/shell/shell.h"

kelvora::shell::AssetTable test_page_assets();

namespace kelvora::shell::testing {
namespace {

using nlohmann::json;

std::string command_output(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    std::array<char, 512> buffer{};
    while (std::fgets(buffer.data(), buffer.size(), pipe)) out += buffer.data();
    pclose(pipe);
  }
  return out;
}

// The X id of this process's shown window named Kelvora, or "" (Qt also names its hidden
// client-leader window after the application, and other test processes may show theirs on the
// same display). A search can fail when another process's window vanishes meanwhile: retried.
std::string own_window_id() {
  for (int attempt = 0; attempt < 10; ++attempt) {
    // With --all a window must match both the pid and the name; without it either would do. The
    // timeout keeps a stuck X client from blocking the run.
    std::string id = command_output("timeout 10 xdotool search --all --onlyvisible --pid " + std::to_string(getpid()) +
                                    " --name '^Kelvora$' 2>/dev/null | head -n 1");
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    // Only a plain decimal id is accepted, since it goes into further shell commands.
    if (!id.empty() && id.find_first_not_of("0123456789") == std::string::npos) return id;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return "";
}

// Managed state for the lookup test, which compares the shared pointer and not the number.
struct Counter {
  int value = 41;
};

// Reports success and changes nothing; the run only checks that the app handle can reach a
// service.
class RecordingAutostart : public AutostartService {
 public:
  runtime::Result<void> enable() override { return {}; }
  runtime::Result<void> disable() override { return {}; }
};

// Worker threads started by commands; joined before the run ends.
class Workers {
 public:
  template <class F>
  void start(F task) {
    std::lock_guard lock(mutex_);
    threads_.emplace_back(std::move(task));
  }
  // The lock is held while joining, so a task must not call start itself.
  ~Workers() {
    std::lock_guard lock(mutex_);
    for (auto& t : threads_) t.join();
  }

 private:
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};

PageRun run_page() {
  PageRun run;
  boost::asio::io_context io;
  auto counter = std::make_shared<Counter>();
  std::mutex mutex;  // guards run and held while commands and workers write them
  std::vector<Responder> held;
  int visits = 0;
  // Lets the time-limit worker leave within about 100 ms of the run's end.
  std::atomic<bool> finished{false};
  auto main_thread = std::this_thread::get_id();

  {
    // Declared before the builder and the shell, so it is destroyed after them. What the tasks
    // capture by reference lives outside this block and outlasts the join.
    Workers workers;
    Builder builder;
    builder.service("updater").service("process").service("autostart");
    builder.autostart(std::make_shared<RecordingAutostart>());
    builder.manage(counter);
    builder.executor(io.get_executor());
    builder.setup([&](AppHandle app) {
      std::lock_guard lock(mutex);
      ++run.setup_runs;
      run.setup_on_main_thread = std::this_thread::get_id() == main_thread;
      run.services = app.services();
      run.autostart_reachable = app.autostart() != nullptr;
      run.state_found = app.state<Counter>() == counter;
      // Nothing of this type was given to manage, so the lookup is expected to throw.
      try {
        app.state<std::string>();
      } catch (const ShellError& e) {
        run.missing_state_error = e.what();
      }
      run.executor_kept = app.executor() == boost::asio::any_io_executor(io.get_executor());
      // However the page goes, the run ends within two minutes.
      workers.start([app, &finished] {
        // 1200 naps of 100 ms make the two minutes; short naps let it notice an earlier end.
        for (int i = 0; i < 1200 && !finished; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!finished) app.exit(3);
      });
    });
    builder.invoke_handler([&](Invocation& inv) -> bool {
      {
        // Released before the command is chosen, because several branches lock the same
        // non-recursive mutex again.
        std::lock_guard lock(mutex);
        run.invoked_labels.push_back(inv.window_label);
      }
      const std::string& name = inv.command;
      if (name == "echo") {
        inv.responder.json(inv.args.dump());
      } else if (name == "null") {
        inv.responder.json("null");
      } else if (name == "bytes") {
        auto n = arg<std::uint32_t>(inv, "n");
        if (!n) return true;
        std::vector<std::uint8_t> data(*n);
        // The byte pattern wraps modulo 256: index 36 gives 255 and index 37 gives 6. It repeats
        // only every 256 bytes, so shifted or lost bytes show.
        for (std::uint32_t i = 0; i < *n; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 3);
        inv.responder.bytes(std::move(data));
      } else if (name == "fail") {
        auto why = arg<std::string>(inv, "why");
        if (why) inv.responder.error("deliberate failure: " + *why);
      } else if (name == "from_worker") {
        // The worker takes its own copy of the responder, as inv is only a reference into the
        // current call.
        workers.start([responder = inv.responder, main_thread] {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          bool off_main = std::this_thread::get_id() != main_thread;
          responder.json(json{{"off_main_thread", off_main}}.dump());
        });
      } else if (name == "drop") {
        // handled, but nobody keeps the responder
      } else if (name == "arg_cases") {
        json cases = json::array();
        for (const auto& c : bridge_arg_cases()) cases.push_back(c.args);
        inv.responder.json(cases.dump());
      } else if (name == "typed") {
        answer_typed(inv);
      } else if (name == "emit_from_worker") {
        std::string event = inv.args.value("event", "");
        // An absent payload becomes an empty string, while an explicit null becomes the text
        // "null".
        std::string payload = inv.args.contains("payload") ? inv.args["payload"].dump() : "";
        workers.start([app = inv.app, responder = inv.responder, event, payload] {
          app.emit(event, payload);
          responder.json("null");
        });
      } else if (name == "channel_count") {
        auto channel = channel_arg(inv, "onEvent");
        if (!channel) return true;
        auto n = arg<std::uint32_t>(inv, "n");
        if (!n) return true;
        workers.start([channel = *channel, n = *n, responder = inv.responder] {
          // One worker sends all the values in rising order, and replies with the count only after
          // the last send.
          for (std::uint32_t i = 0; i < n; ++i) channel.send(json{{"i", i}}.dump());
          responder.json(std::to_string(n));
        });
      } else if (name == "hold") {
        std::lock_guard lock(mutex);
        held.push_back(inv.responder);
      } else if (name == "visit") {
        std::lock_guard lock(mutex);
        ++visits;
        // On the second visit the oldest held responder is answered before the visit itself, so a
        // reply to an earlier request arrives late. "release" answers the newest one instead.
        if (visits == 2 && !held.empty()) held.front().json("\"stale\"");
        inv.responder.json(std::to_string(visits));
      } else if (name == "release") {
        std::lock_guard lock(mutex);
        if (!held.empty()) held.back().json("\"fresh\"");
        inv.responder.json("null");
      } else if (name == "report") {
        {
          std::lock_guard lock(mutex);
          run.first = inv.args;
        }
        inv.responder.json("null");
        // The X tools and their retries can take many seconds, so they run off the handler's
        // thread, after the page has its reply.
        workers.start([&, app = inv.app] {
          std::string id = own_window_id();
          std::string win = id.empty() ? "no window found" : command_output("timeout 10 xwininfo -id " + id + " 2>&1");
          std::string prop = id.empty() ? "no window found" : command_output("timeout 10 xprop -id " + id + " 2>&1");
          auto url = app.window_url("main");
          // Each call has one wrong part: here an unknown label with the page's own address, next
          // the right label with an empty address. Both come before the real navigation, which
          // reloads the page.
          auto unknown = app.navigate("nosuch", url.value_or(""));
          auto bad = app.navigate("main", "");
          {
            std::lock_guard lock(mutex);
            run.xwininfo = win;
            run.xprop = prop;
            run.url_from_worker = url.value_or("<none>");
            run.navigate_unknown_window = unknown.ok() ? "<ok>" : unknown.error();
            run.navigate_bad_address = bad.ok() ? "<ok>" : bad.error();
          }
          if (!url || !app.navigate("main", *url)) app.exit(4);
        });
      } else if (name == "reloaded") {
        {
          std::lock_guard lock(mutex);
          run.second = inv.args;
        }
        inv.responder.json("null");
        inv.app.exit(0);
      } else {
        return false;
      }
      return true;
    });

    auto shell = builder.build(create_app_context(test_page_assets()));
    run.exit_code = shell->run();
    // Must be set before the block ends, or joining the time-limit worker could wait out the two
    // minutes.
    finished = true;
  }  // workers joined here
  return run;
}

}  // namespace

const PageRun& page_run() {
  // The first caller runs the page and its thread counts as the main thread; later callers get the
  // same stored result.
  static const PageRun run = run_page();
  return run;
}

}  // namespace kelvora::shell::testing
