// What the tests of Wayland sessions use of the desktop that tests/fixtures/wayland/wayland-session
// started around them: whether they run inside it, its Wayland-native test window, and the
// stand-in who answers the portal's dialog. Outside that desktop the tests skip.
#pragma once

#include <gio/gio.h>
#include <signal.h>
#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "peer_connection_process.h"
#include "wait_until.h"

namespace kelvora::testing {

// Empty inside wayland-session, else why the test cannot run.
inline std::string wayland_desktop_missing() {
  for (const char* name : {"KELVORA_SCREENCAST_TOKEN_FILE", "KELVORA_WAYLAND_TEST_WINDOW", "KELVORA_ANSWER_DIALOG"})
    if (!std::getenv(name))
      return std::string(name) + " is not set: this test runs inside tests/fixtures/wayland/wayland-session (ctest -R Wayland)";
  return {};
}

inline std::vector<std::string> file_lines(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The test window (fixtures/wayland/test_window.c): fullscreen red | green over blue | white with
// a black square in the middle; every event it gets is a line of its log.
class WaylandTestWindow {
 public:
  explicit WaylandTestWindow(const std::filesystem::path& dir)
      : log_(dir / "test-window.log"), process_({std::getenv("KELVORA_WAYLAND_TEST_WINDOW")}, log_.string()) {}

  bool wait_ready(std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    return wait_line([](const std::string& l) { return l.starts_with("ready "); }, limit).has_value();
  }
  std::vector<std::string> lines() const { return file_lines(log_); }
  // The first line from `from` on that `accept` takes, waiting up to `limit`.
  std::optional<std::string> wait_line(const std::function<bool(const std::string&)>& accept,
                                       std::chrono::milliseconds limit, std::size_t from = 0) const {
    std::optional<std::string> found;
    wait_until([&] {
      const auto all = lines();
      for (std::size_t i = from; i < all.size(); ++i)
        if (accept(all[i])) {
          found = all[i];
          return true;
        }
      return false;
    }, limit);
    return found;
  }
  std::optional<std::string> wait_exact(const std::string& line, std::size_t from = 0,
                                        std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    return wait_line([&](const std::string& l) { return l == line; }, limit, from);
  }
  void toggle_animation() { ::kill(process_.pid(), SIGUSR1); }
  std::string log() const {
    std::string all;
    for (const auto& l : lines()) all += l + "\n";
    return all;
  }

 private:
  std::filesystem::path log_;
  rtc::testing::ChildProcess process_;
};

// fixtures/wayland/answer_dialog with "allow", "view" or "refuse", started now: it waits for the
// portal's dialog (at most `within`) and answers it; with "seen" or "gone" it only waits until
// the dialog is on the screen, or off it.
class DialogAnswer {
 public:
  DialogAnswer(const std::string& how, const std::filesystem::path& dir, std::chrono::seconds within = std::chrono::seconds(60))
      : log_(dir / ("answer-" + how + "-" + std::to_string(++count_) + ".log")),
        process_({std::getenv("KELVORA_ANSWER_DIALOG"), how, "--within", std::to_string(within.count())}, log_.string()) {}
  // True once it has answered (clicked and seen the dialog go, or seen nothing new after).
  bool answered(std::chrono::milliseconds limit = std::chrono::seconds(180)) {
    wait_until([&] { return !process_.running(); }, limit);
    return output().find("answer_dialog: answered") != std::string::npos;
  }
  std::string output() const {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  static inline int count_ = 0;  // each its own log, also for the same answer twice
  std::filesystem::path log_;
  rtc::testing::ChildProcess process_;
};

// The portal's session objects now open (of every program), by their object paths.
inline std::vector<std::string> portal_sessions() {
  std::vector<std::string> found;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return found;
  std::function<void(const std::string&)> look = [&](const std::string& path) {
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.portal.Desktop", path.c_str(),
                                                  "org.freedesktop.DBus.Introspectable", "Introspect", nullptr,
                                                  G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!reply) return;
    const char* xml = nullptr;
    g_variant_get(reply, "(&s)", &xml);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
    g_variant_unref(reply);
    if (!node) return;
    bool has_children = false;
    for (GDBusNodeInfo** child = node->nodes; child && *child; ++child) {
      has_children = true;
      look(path + "/" + (*child)->path);
    }
    if (!has_children && path.size() > std::string_view("/org/freedesktop/portal/desktop/session").size() + 1 &&
        std::count(path.begin(), path.end(), '/') == 7)
      found.push_back(path);
    g_dbus_node_info_unref(node);
  };
  look("/org/freedesktop/portal/desktop/session");
  g_object_unref(bus);
  return found;
}

// The screen casts PipeWire carries now: the compositor's video sources and the streams that read
// them, by node name (pw-dump of the session's daemon).
inline std::vector<std::string> screen_cast_nodes() {
  std::vector<std::string> found;
  FILE* dump = ::popen("pw-dump 2>/dev/null", "r");
  if (!dump) return found;
  std::string text;
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, dump)) > 0;) text.append(chunk, n);
  ::pclose(dump);
  const nlohmann::json all = nlohmann::json::parse(text, nullptr, false);
  if (!all.is_array()) return found;
  for (const auto& object : all) {
    if (object.value("type", "") != "PipeWire:Interface:Node") continue;
    const nlohmann::json props = object.contains("info") ? object["info"].value("props", nlohmann::json::object())
                                                         : nlohmann::json::object();
    const std::string media_class = props.value("media.class", "");
    if (media_class == "Video/Source" || media_class == "Stream/Input/Video")
      found.push_back(props.value("node.name", media_class));
  }
  return found;
}

}  // namespace kelvora::testing
