/*
 * Answers the page's updater and process commands. handle picks the command, and the updater ones
 * start a coroutine on the executor and return at once, so the answer comes later through the
 * Responder copied into the task. A check stores the release it found under a number, the rid, and
 * gives that to the page; a download must name the rid, so a check has to come first. releases_
 * and next_rid_ are shared with the running tasks and are touched under mutex_.
 */
#include "shell_services.h"

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

#include <runtime/spawn.h>

namespace kelvora::shell {
namespace {

using nlohmann::json;

// Releases that a page checked for and never installed are forgotten beyond this many.
constexpr std::size_t kKeptReleases = 8;

// The length field has two uses: the total size for a started event, null in the JSON when it is
// unknown, and the size of one chunk for a progress event.
json download_event_json(const DownloadEvent& e) {
  switch (e.kind) {
    case DownloadEvent::Kind::started:
      return {{"event", "Started"}, {"data", {{"contentLength", e.length ? json(*e.length) : json(nullptr)}}}};
    case DownloadEvent::Kind::progress:
      return {{"event", "Progress"}, {"data", {{"chunkLength", e.length.value_or(0)}}}};
    case DownloadEvent::Kind::finished:
      return {{"event", "Finished"}};
  }
  return nullptr;
}

// Parameters are taken by value because the coroutine outlives the call that spawned it. Its frame
// then owns them across the co_await.
runtime::Task<void> run_check(UpdaterSettings settings, Responder responder,
                              std::function<std::uint32_t(ReleaseInfo)> keep) {
  auto found = co_await check_for_update(settings);
  if (!found) {
    responder.error(found.error());
    co_return;
  }
  if (!*found) {
    responder.json("null");
    co_return;
  }
  const ReleaseInfo& release = **found;
  json metadata = {{"currentVersion", release.current_version},
                   {"version", release.version},
                   {"date", release.date.empty() ? json(nullptr) : json(release.date)},
                   {"body", release.body.empty() ? json(nullptr) : json(release.body)},
                   {"rawJson", release.raw_json}};
  metadata["rid"] = keep(release);
  // With replace, dump writes U+FFFD for invalid UTF-8 where the default handler would throw out
  // of the coroutine.
  responder.json(metadata.dump(-1, ' ', false, json::error_handler_t::replace));
}

runtime::Task<void> run_download_and_install(UpdaterSettings settings, ReleaseInfo release, PageChannel channel,
                                             Responder responder) {
  // The channel can be captured by reference, as it lives in this coroutine's frame until the
  // awaited download ends.
  auto data = co_await download_release(settings, release, [&channel](const DownloadEvent& e) {
    channel.send(download_event_json(e).dump());
  });
  if (!data) {
    responder.error(data.error());
    co_return;
  }
  auto installed = install_release(settings, release, *data);
  if (!installed) {
    std::fprintf(stderr, "[shell] %s\n", installed.error().c_str());
    responder.error(installed.error());
    co_return;
  }
  std::fprintf(stderr, "[shell] update %s installed over %s\n", release.version.c_str(),
               settings.executable.string().c_str());
  responder.json("null");
}

}  // namespace

ShellServices::ShellServices(std::vector<std::string> registered, std::optional<UpdaterSettings> updater,
                             ProcessSettings process, boost::asio::any_io_executor executor)
    : registered_(std::move(registered)), updater_(std::move(updater)), process_(std::move(process)),
      executor_(std::move(executor)) {}

bool ShellServices::registered(const std::string& service) const {
  return std::find(registered_.begin(), registered_.end(), service) != registered_.end();
}

// True means that the command was taken, not that it succeeded: the handlers report their failures
// through the responder.
bool ShellServices::handle(const std::string& ns, const std::string& command, Invocation& invocation) {
  if (ns == "updater" && registered("updater")) {
    if (command == "check") return check(invocation), true;
    if (command == "download_and_install") return download_and_install(invocation), true;
  } else if (ns == "process" && registered("process")) {
    if (command == "restart") return relaunch(invocation), true;
  }
  return false;
}

void ShellServices::check(Invocation& invocation) {
  if (!updater_) return invocation.responder.error("the updater has no configuration");
  if (!executor_) return invocation.responder.error("the updater cannot run: the asynchronous runtime is not running");
  // Runs inside the spawned task, hence the lock. It holds this, so the services must outlive a
  // running check.
  auto keep = [this](ReleaseInfo release) {
    std::lock_guard lock(mutex_);
    std::uint32_t rid = next_rid_++;
    // The map is ordered by rid and rids are handed out in rising order, so begin() is the oldest
    // release. With rids 1 to 8 stored, a ninth check adds 9 and drops 1; a later download of rid
    // 1 is told that it does not exist.
    releases_.emplace(rid, std::move(release));
    while (releases_.size() > kKeptReleases) releases_.erase(releases_.begin());
    return rid;
  };
  runtime::spawn(executor_, run_check(*updater_, invocation.responder, keep));
}

void ShellServices::download_and_install(Invocation& invocation) {
  auto rid = arg<std::uint32_t>(invocation, "rid");
  if (!rid) return;
  auto channel = channel_arg(invocation, "onEvent");
  if (!channel) return;
  if (!updater_) return invocation.responder.error("the updater has no configuration");
  if (!executor_) return invocation.responder.error("the updater cannot run: the asynchronous runtime is not running");
  ReleaseInfo release;
  {
    std::lock_guard lock(mutex_);
    auto found = releases_.find(*rid);
    if (found == releases_.end()) return invocation.responder.error("the update resource " + std::to_string(*rid) + " does not exist");
    // Copied under the lock, so a later check may drop the entry while the download runs. The
    // entry is not removed here, which lets the page retry the same rid after a failure.
    release = found->second;
  }
  runtime::spawn(executor_, run_download_and_install(*updater_, std::move(release), *channel, invocation.responder));
}

void ShellServices::relaunch(Invocation& invocation) {
  if (process_.executable.empty()) return invocation.responder.error("cannot relaunch: the program's path is unknown");
  // The new process starts before this one ends, so a failed start leaves the running instance in
  // place with an error for the page. The answer goes out before exit is asked for.
  auto started = spawn_program(process_.executable, process_.args);
  if (!started) return invocation.responder.error(started.error());
  std::fprintf(stderr, "[shell] relaunched %s; this instance ends\n", process_.executable.string().c_str());
  invocation.responder.json("null");
  invocation.app.exit(0);
}

}  // namespace kelvora::shell
