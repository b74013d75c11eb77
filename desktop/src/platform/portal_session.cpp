// The portal session of one hosting session: the Request/Response exchanges with the portal over
// a D-Bus connection of its own (so that the portal ends the session should this process go),
// the PipeWire stream of the monitor, and the remote input calls.
#include <desktop/platform/portal_session.h>

#include <gio/gunixfdlist.h>
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "portal_dbus.h"

namespace kelvora::platform {
namespace {

using Clock = std::chrono::steady_clock;
using portal::Variant;

constexpr int kCallTimeoutMs = 25'000;
constexpr int kCloseTimeoutMs = 2'000;
constexpr int kNotifyReplyLimitMs = 2'000;

GVariant* vardict(std::initializer_list<std::pair<const char*, GVariant*>> entries) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  for (const auto& [key, value] : entries) g_variant_builder_add(&builder, "{sv}", key, value);
  return g_variant_builder_end(&builder);
}

GVariant* empty_vardict() { return g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0); }

}  // namespace

struct PortalSession::State {
  PortalSessionOptions options;
  Done done;

  // What the readers see.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  mutable runtime::Notify desktop_ended;  // woken when the desktop ends the sharing
  std::shared_ptr<const PortalFrame> latest;
  std::shared_ptr<PortalFrame> recycled;  // a taken-over frame nobody reads any more, reused
  std::uint64_t frame_count = 0;
  std::optional<std::string> ended_reason;
  bool ended_by_desktop = false;  // set with ended_reason when the desktop ended it
  std::string restore_token;
  bool control = false;
  // The monitor's size in the portal's coordinates ("size" of the Start's stream), and the
  // stream's first and current sizes in pixels: the pointer's space follows the stream's size.
  int stream_width = 0;
  int stream_height = 0;
  int first_pixel_width = 0;
  int first_pixel_height = 0;
  int pixel_width = 0;
  int pixel_height = 0;
  int readers = 0;  // capture runs reading the pictures (start_reading)

  // Set on the session's thread before `done` reports success; the input calls use the
  // connection under `bus_mutex` while `open` holds.
  std::mutex bus_mutex;
  bool open = false;
  GDBusConnection* bus = nullptr;
  std::string session_handle;
  std::uint32_t node = 0;

  GCancellable* cancellable = g_cancellable_new();  // cancelled by close(): wakes the session's thread
  GMainContext* context = nullptr;
  guint closed_subscription = 0;

  // PipeWire, touched on its own thread (and here while it is locked or stopped).
  pw_thread_loop* pw_loop = nullptr;
  pw_context* pw_ctx = nullptr;
  pw_core* core = nullptr;
  pw_stream* stream = nullptr;
  pw_registry* registry = nullptr;  // tells when the stream's node goes away
  spa_hook core_listener{};
  spa_hook registry_listener{};
  spa_hook stream_listener{};
  spa_video_info_raw format{};
  bool have_format = false;
  bool streamed = false;
  // The newest buffer, kept back from the compositor while no capture run reads: a run that
  // starts takes its picture from it, so nothing is copied for nobody (on PipeWire's thread, or
  // under its lock).
  pw_buffer* held = nullptr;
  // Guards pw_loop's lifetime for the readers' start against the teardown.
  std::mutex pw_mutex;

  // The user-facing text of a failed start when it is not kSharingFailed (the user's cancel, a
  // dialog left unanswered, a close() here); set on the session's thread before `done`.
  std::optional<std::string> start_text;

  ~State() { g_object_unref(cancellable); }

  // Ends the session once; `by_desktop` when the desktop ended it rather than this process.
  void end(std::string reason, bool by_desktop = false) {
    {
      std::lock_guard lock(mutex);
      if (ended_reason) return;
      ended_reason = std::move(reason);
      ended_by_desktop = by_desktop;
    }
    changed.notify_all();
    if (by_desktop) desktop_ended.notify_waiters();
  }
  void end_by_desktop(std::string reason) { end(std::move(reason), true); }

  void log(std::string_view line) const {
    if (options.log) options.log(line);
  }

  // The error of a request the portal answered with `code` (not 0): the user's cancel (1), or
  // the portal ending it another way (2), which is the desktop's failure.
  runtime::Error unanswered(const char* what, std::uint32_t code) {
    if (code == 1) {
      start_text = std::string(kSharingNotAllowed);
      return runtime::Error{std::string(kSharingNotAllowed)};
    }
    return runtime::Error{fmt::format("the screen-sharing portal ended {} without success (response {})", what, code)};
  }

  void run();
  runtime::Result<void> start_portal_session();
  runtime::Result<void> start_stream(int fd);
  void teardown();

  struct Answer {
    std::uint32_t code = 0;  // 0 success, 1 cancelled by the user, 2 ended otherwise
    Variant results;
  };
  runtime::Result<Answer> request(const char* iface, const char* method, GVariant* args, const std::string& token,
                                  std::chrono::milliseconds limit);
  // Sends one remote input call, with the arguments `make` builds, while the session is open.
  template <class Make>
  void notify(const char* method, Make make);
  std::string next_token() { return fmt::format("kelvora{}", ++tokens); }
  unsigned tokens = 0;
  std::string sender_path;  // the bus name as a request path element
};

namespace {

struct Waiter {
  bool answered = false;
  bool timed_out = false;
  std::uint32_t code = 2;
  GVariant* results = nullptr;
};

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                 gpointer user) {
  auto* w = static_cast<Waiter*>(user);
  if (w->answered) return;
  g_variant_get(parameters, "(u@a{sv})", &w->code, &w->results);
  w->answered = true;
}

gboolean on_deadline(gpointer user) {
  static_cast<Waiter*>(user)->timed_out = true;
  return G_SOURCE_REMOVE;
}

gboolean on_cancelled(GCancellable*, gpointer) { return G_SOURCE_REMOVE; }

void on_session_closed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                       gpointer user) {
  static_cast<PortalSession::State*>(user)->end_by_desktop("the desktop ended the screen-sharing session");
}

void on_connection_closed(GDBusConnection*, gboolean, GError*, gpointer user) {
  static_cast<PortalSession::State*>(user)->end_by_desktop("the connection to the screen-sharing portal was lost");
}

// A GLib source attached to the session's context for one wait, removed at the end of the scope.
struct ScopedSource {
  GSource* source;
  ~ScopedSource() {
    g_source_destroy(source);
    g_source_unref(source);
  }
};

}  // namespace

runtime::Result<PortalSession::State::Answer> PortalSession::State::request(const char* iface, const char* method,
                                                                            GVariant* args, const std::string& token,
                                                                            std::chrono::milliseconds limit) {
  g_variant_ref_sink(args);
  Variant owned_args(args);
  // The answer comes as a signal on a path known beforehand: listened to before the call, so
  // that a quick answer is not missed.
  std::string path = fmt::format("{}/request/{}/{}", portal::kObjectPath, sender_path, token);
  Waiter waiter;
  guint subscription = g_dbus_connection_signal_subscribe(bus, portal::kBusName, portal::kRequest, "Response",
                                                          path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                          on_response, &waiter, nullptr);
  GError* error = nullptr;
  Variant reply(g_dbus_connection_call_sync(bus, portal::kBusName, portal::kObjectPath, iface, method, args,
                                            G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, cancellable,
                                            &error));
  if (!reply) {
    g_dbus_connection_signal_unsubscribe(bus, subscription);
    return runtime::error(fmt::format("the screen-sharing portal failed {}: {}", method, portal::take_error_text(error)));
  }
  const char* handle = nullptr;
  g_variant_get(reply.get(), "(&o)", &handle);
  if (path != handle) {  // a portal that does not name its requests by the token
    g_dbus_connection_signal_unsubscribe(bus, subscription);
    path = handle;
    subscription = g_dbus_connection_signal_subscribe(bus, portal::kBusName, portal::kRequest, "Response",
                                                      path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_response,
                                                      &waiter, nullptr);
  }
  {
    ScopedSource deadline{g_timeout_source_new(static_cast<guint>(limit.count()))};
    g_source_set_callback(deadline.source, on_deadline, &waiter, nullptr);
    g_source_attach(deadline.source, context);
    ScopedSource woken{g_cancellable_source_new(cancellable)};
    g_source_set_callback(woken.source, G_SOURCE_FUNC(on_cancelled), nullptr, nullptr);
    g_source_attach(woken.source, context);
    while (!waiter.answered && !waiter.timed_out && !g_cancellable_is_cancelled(cancellable))
      g_main_context_iteration(context, TRUE);
  }
  g_dbus_connection_signal_unsubscribe(bus, subscription);
  if (!waiter.answered) {
    // Nobody waits for this request any more: the portal may take its dialog down.
    g_dbus_connection_call_sync(bus, portal::kBusName, path.c_str(), portal::kRequest, "Close", nullptr, nullptr,
                                G_DBUS_CALL_FLAGS_NONE, kCloseTimeoutMs, nullptr, nullptr);
    start_text = waiter.timed_out ? "timed out waiting for the answer to the screen-sharing dialog"
                                  : "the screen-sharing session was closed";
    return runtime::Error{*start_text};
  }
  return Answer{waiter.code, Variant(waiter.results)};
}

runtime::Result<void> PortalSession::State::start_portal_session() {
  const PortalProbe& probe = options.portal;
  // One RemoteDesktop session with a monitor selected for it: one dialog covers picture and
  // control. Without remote control, a ScreenCast session alone.
  const char* kind = control ? portal::kRemoteDesktop : portal::kScreenCast;
  const std::string created_token = next_token();
  auto created = request(kind, "CreateSession",
                         g_variant_new("(@a{sv})", vardict({{"handle_token", g_variant_new_string(created_token.c_str())},
                                                            {"session_handle_token", g_variant_new_string("kelvora")}})),
                         created_token, std::chrono::milliseconds(kCallTimeoutMs));
  if (!created) return std::move(created).take_error();
  if (created->code != 0) return unanswered("the session's creation", created->code);
  const char* handle = nullptr;
  if (!created->results || !g_variant_lookup(created->results.get(), "session_handle", "&s", &handle))
    return runtime::error("the screen-sharing portal gave no session");
  session_handle = handle;
  closed_subscription = g_dbus_connection_signal_subscribe(bus, portal::kBusName, portal::kSession, "Closed",
                                                           session_handle.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                           on_session_closed, this, nullptr);

  // The restore token goes with whichever interface can keep a grant: RemoteDesktop from its
  // version 2; a ScreenCast session from its version 4 (a RemoteDesktop session's sources are
  // restored with its devices, never on their own).
  const bool restorable_remote = control && probe.remote_desktop_version >= 2;
  const bool restorable_cast = !control && probe.screencast_version >= 4;
  auto persist = [&](GVariantBuilder& b) {
    g_variant_builder_add(&b, "{sv}", "persist_mode", g_variant_new_uint32(2));  // until revoked
    if (!options.restore_token.empty())
      g_variant_builder_add(&b, "{sv}", "restore_token", g_variant_new_string(options.restore_token.c_str()));
  };

  if (control) {
    const std::string token = next_token();
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&b, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&b, "{sv}", "types", g_variant_new_uint32(kPortalDeviceKeyboard | kPortalDevicePointer));
    if (restorable_remote) persist(b);
    auto selected = request(portal::kRemoteDesktop, "SelectDevices",
                            g_variant_new("(oa{sv})", session_handle.c_str(), &b), token,
                            std::chrono::milliseconds(kCallTimeoutMs));
    if (!selected) return std::move(selected).take_error();
    if (selected->code != 0) return unanswered("the choice of the devices", selected->code);
  }
  {
    const std::string token = next_token();
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&b, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&b, "{sv}", "types", g_variant_new_uint32(kPortalSourceMonitor));
    g_variant_builder_add(&b, "{sv}", "multiple", g_variant_new_boolean(FALSE));
    // The viewer must see the pointer: drawn into the picture where the portal can.
    if (probe.screencast_version >= 2 && (probe.cursor_modes & kPortalCursorEmbedded))
      g_variant_builder_add(&b, "{sv}", "cursor_mode", g_variant_new_uint32(kPortalCursorEmbedded));
    if (restorable_cast) persist(b);
    auto selected = request(portal::kScreenCast, "SelectSources", g_variant_new("(oa{sv})", session_handle.c_str(), &b),
                            token, std::chrono::milliseconds(kCallTimeoutMs));
    if (!selected) return std::move(selected).take_error();
    if (selected->code != 0) return unanswered("the choice of the screen", selected->code);
  }

  // Now the portal asks the user.
  const std::string token = next_token();
  // The dialog belongs to the program's window, where the portal can tell which one that is.
  auto started = request(kind, "Start",
                         g_variant_new("(os@a{sv})", session_handle.c_str(), options.parent_window.c_str(),
                                       vardict({{"handle_token", g_variant_new_string(token.c_str())}})),
                         token, options.answer_limit);
  if (!started) return std::move(started).take_error();
  if (started->code != 0) return unanswered("the start", started->code);
  GVariant* results = started->results.get();
  std::uint32_t devices = 0;
  if (control) g_variant_lookup(results, "devices", "u", &devices);
  Variant streams(g_variant_lookup_value(results, "streams", G_VARIANT_TYPE("a(ua{sv})")));
  if (!streams || g_variant_n_children(streams.get()) == 0) return runtime::error("the screen-sharing portal gave no screen");
  GVariant* properties = nullptr;
  g_variant_get_child(streams.get(), 0, "(u@a{sv})", &node, &properties);
  Variant owned_properties(properties);
  gint32 width = 0;
  gint32 height = 0;
  const bool sized = g_variant_lookup(properties, "size", "(ii)", &width, &height) && width > 0 && height > 0;
  constexpr std::uint32_t needed = kPortalDeviceKeyboard | kPortalDevicePointer;
  const bool controlled = control && (devices & needed) == needed;
  // The pointer's positions are in the monitor's coordinates, which only its size tells.
  if (controlled && !sized) return runtime::error("the screen-sharing portal gave no size of the screen");
  const char* restore = nullptr;
  std::lock_guard lock(mutex);
  if (g_variant_lookup(results, "restore_token", "&s", &restore)) restore_token = restore;
  control = controlled;
  stream_width = sized ? width : 0;
  stream_height = sized ? height : 0;
  return {};
}

namespace {

void on_core_error(void* user, std::uint32_t id, int, int res, const char* message) {
  if (id == PW_ID_CORE)
    static_cast<PortalSession::State*>(user)->end_by_desktop(
        fmt::format("the screen stream failed: {}", message ? message : spa_strerror(res)));
}

// The compositor stopping its cast removes the stream's node; the stream itself only pauses.
void on_global_remove(void* user, std::uint32_t id) {
  auto* s = static_cast<PortalSession::State*>(user);
  if (id == s->node) s->end_by_desktop("the screen stream ended");
}

void on_stream_state(void* user, pw_stream_state, pw_stream_state state, const char* error) {
  auto* s = static_cast<PortalSession::State*>(user);
  if (state == PW_STREAM_STATE_STREAMING) s->streamed = true;
  if (state == PW_STREAM_STATE_ERROR)
    s->end_by_desktop(fmt::format("the screen stream failed: {}", error ? error : "unknown error"));
  else if (state == PW_STREAM_STATE_UNCONNECTED && s->streamed) s->end_by_desktop("the screen stream ended");
}

void on_param_changed(void* user, std::uint32_t id, const spa_pod* param) {
  auto* s = static_cast<PortalSession::State*>(user);
  if (!param || id != SPA_PARAM_Format) return;
  std::uint32_t media_type = 0;
  std::uint32_t media_subtype = 0;
  if (spa_format_parse(param, &media_type, &media_subtype) < 0 || media_type != SPA_MEDIA_TYPE_video ||
      media_subtype != SPA_MEDIA_SUBTYPE_raw)
    return;
  spa_video_info_raw format{};
  if (spa_format_video_raw_parse(param, &format) < 0) return;
  s->have_format = (format.format == SPA_VIDEO_FORMAT_BGRx || format.format == SPA_VIDEO_FORMAT_BGRA) &&
                   format.size.width >= 2 && format.size.height >= 2;
  s->format = format;
  if (!s->have_format) return;
  {
    std::lock_guard lock(s->mutex);
    if (s->first_pixel_width == 0) {
      s->first_pixel_width = static_cast<int>(format.size.width);
      s->first_pixel_height = static_cast<int>(format.size.height);
    }
    s->pixel_width = static_cast<int>(format.size.width);
    s->pixel_height = static_cast<int>(format.size.height);
  }
  const std::int32_t stride = static_cast<std::int32_t>(format.size.width * 4);
  std::uint8_t buffer[512];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  const spa_pod* params[2];
  // Memory the process can read: a memfd or plain memory, never a GPU buffer.
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers, SPA_POD_CHOICE_RANGE_Int(4, 2, 16),
      SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
      SPA_POD_Int(stride * static_cast<std::int32_t>(format.size.height)), SPA_PARAM_BUFFERS_stride, SPA_POD_Int(stride),
      SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
  params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
      SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
  pw_stream_update_params(s->stream, params, 2);
}

// The first row of the picture `buffer` holds, and the distance between its rows; none when it
// holds none (empty, corrupted, or too short for its rows, which is never read past).
const std::uint8_t* picture_rows(const PortalSession::State* s, const pw_buffer* buffer, std::size_t& stride) {
  const spa_buffer* b = buffer->buffer;
  const spa_data& d = b->datas[0];
  const auto* header = static_cast<const spa_meta_header*>(spa_buffer_find_meta_data(b, SPA_META_Header, sizeof(spa_meta_header)));
  const bool corrupted = (header && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED)) ||
                         (d.chunk && (d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED));
  if (!s->have_format || !d.data || !d.chunk || d.chunk->size == 0 || corrupted) return nullptr;
  const std::size_t width = s->format.size.width;
  const std::size_t height = s->format.size.height;
  stride = d.chunk->stride > 0 ? static_cast<std::size_t>(d.chunk->stride) : width * 4;
  const std::size_t offset = d.chunk->offset;
  const std::size_t needed = stride * (height - 1) + width * 4;
  if (stride < width * 4 || offset > d.maxsize || d.maxsize - offset < needed) return nullptr;
  return static_cast<const std::uint8_t*>(d.data) + offset;
}

// Copies the picture of `buffer` into the newest frame; false when the buffer holds none.
bool take_picture(PortalSession::State* s, const pw_buffer* buffer) {
  std::size_t stride = 0;
  const std::uint8_t* src = picture_rows(s, buffer, stride);
  if (!src) return false;
  const std::size_t width = s->format.size.width;
  const std::size_t height = s->format.size.height;
  std::shared_ptr<PortalFrame> frame;
  {
    std::lock_guard lock(s->mutex);
    frame = std::move(s->recycled);
  }
  if (!frame) frame = std::make_shared<PortalFrame>();
  frame->width = width;
  frame->height = height;
  frame->stride = width * 4;
  frame->pixels.resize(width * height * 4);
  for (std::size_t y = 0; y < height; ++y)
    std::memcpy(frame->pixels.data() + y * width * 4, src + y * stride, width * 4);
  {
    std::lock_guard lock(s->mutex);
    std::shared_ptr<const PortalFrame> previous = std::exchange(s->latest, std::move(frame));
    s->frame_count += 1;
    if (previous && previous.use_count() == 1) s->recycled = std::const_pointer_cast<PortalFrame>(previous);
  }
  s->changed.notify_all();
  return true;
}

bool holds_picture(const PortalSession::State* s, const pw_buffer* buffer) {
  std::size_t stride = 0;
  return picture_rows(s, buffer, stride) != nullptr;
}

// Only the newest of the buffers that came is looked at; the others go back at once. While a
// capture run reads, its picture is copied and the buffer goes back; while none does, it is kept
// (the one kept before goes back) for the next run to start from.
void on_process(void* user) {
  auto* s = static_cast<PortalSession::State*>(user);
  pw_buffer* newest = nullptr;
  while (pw_buffer* next = pw_stream_dequeue_buffer(s->stream)) {
    if (newest) pw_stream_queue_buffer(s->stream, newest);
    newest = next;
  }
  if (!newest) return;
  if (!holds_picture(s, newest)) {
    pw_stream_queue_buffer(s->stream, newest);
    return;
  }
  bool reading = false;
  {
    std::lock_guard lock(s->mutex);
    reading = s->readers > 0;
  }
  if (s->held) pw_stream_queue_buffer(s->stream, std::exchange(s->held, nullptr));
  if (reading) {
    take_picture(s, newest);
    pw_stream_queue_buffer(s->stream, newest);
  } else {
    s->held = newest;
  }
}

// A buffer PipeWire takes away (the format changed, the stream ends) is no longer kept.
void on_remove_buffer(void* user, pw_buffer* buffer) {
  auto* s = static_cast<PortalSession::State*>(user);
  if (s->held == buffer) s->held = nullptr;
}

const pw_registry_events kRegistryEvents = [] {
  pw_registry_events e{};
  e.version = PW_VERSION_REGISTRY_EVENTS;
  e.global_remove = on_global_remove;
  return e;
}();

const pw_core_events kCoreEvents = [] {
  pw_core_events e{};
  e.version = PW_VERSION_CORE_EVENTS;
  e.error = on_core_error;
  return e;
}();

const pw_stream_events kStreamEvents = [] {
  pw_stream_events e{};
  e.version = PW_VERSION_STREAM_EVENTS;
  e.state_changed = on_stream_state;
  e.param_changed = on_param_changed;
  e.remove_buffer = on_remove_buffer;
  e.process = on_process;
  return e;
}();

}  // namespace

runtime::Result<void> PortalSession::State::start_stream(int fd) {
  static std::once_flag pipewire_once;
  std::call_once(pipewire_once, [] { pw_init(nullptr, nullptr); });
  pw_loop = pw_thread_loop_new("kelvora-screen", nullptr);
  if (!pw_loop) {
    ::close(fd);
    return runtime::error("cannot start PipeWire's loop");
  }
  pw_ctx = pw_context_new(pw_thread_loop_get_loop(pw_loop), nullptr, 0);
  if (!pw_ctx || pw_thread_loop_start(pw_loop) < 0) {
    ::close(fd);
    return runtime::error("cannot start PipeWire's loop");
  }
  pw_thread_loop_lock(pw_loop);
  core = pw_context_connect_fd(pw_ctx, fd, nullptr, 0);  // takes the descriptor
  if (!core) {
    pw_thread_loop_unlock(pw_loop);
    return runtime::error("cannot connect to the screen's PipeWire stream");
  }
  pw_core_add_listener(core, &core_listener, &kCoreEvents, this);
  registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
  if (registry) pw_registry_add_listener(registry, &registry_listener, &kRegistryEvents, this);
  stream = pw_stream_new(core, "kelvora-screen",
                         pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE,
                                           "Screen", nullptr));
  if (!stream) {
    pw_thread_loop_unlock(pw_loop);
    return runtime::error("cannot make a PipeWire stream for the screen");
  }
  pw_stream_add_listener(stream, &stream_listener, &kStreamEvents, this);
  std::uint8_t buffer[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  const std::uint32_t w = stream_width > 1 ? static_cast<std::uint32_t>(stream_width) : 1920;
  const std::uint32_t h = stream_height > 1 ? static_cast<std::uint32_t>(stream_height) : 1080;
  spa_rectangle size_default{w, h};
  spa_rectangle size_min{1, 1};
  spa_rectangle size_max{16384, 16384};
  // The rate capture asks, and no more: the compositor need not make pictures nobody takes.
  const std::uint32_t rate = std::max<std::uint32_t>(options.frame_rate, 1);
  spa_fraction rate_default{rate, 1};
  spa_fraction rate_min{0, 1};
  spa_fraction rate_max{rate, 1};
  // No modifier is offered: that asks for memory buffers instead of GPU ones.
  const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
      SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA),
      SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size_default, &size_min, &size_max),
      SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&rate_default, &rate_min, &rate_max)))};
  const int connected = pw_stream_connect(stream, PW_DIRECTION_INPUT, node,
                                          static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
                                          params, 1);
  pw_thread_loop_unlock(pw_loop);
  if (connected < 0) return runtime::error(fmt::format("cannot connect to the screen's stream: {}", spa_strerror(connected)));
  return {};
}

void PortalSession::State::run() {
  context = g_main_context_new();
  g_main_context_push_thread_default(context);
  {
  ScopedSource woken{g_cancellable_source_new(cancellable)};
  g_source_set_callback(woken.source, G_SOURCE_FUNC(on_cancelled), nullptr, nullptr);
  g_source_attach(woken.source, context);

  runtime::Result<void> opened = [&]() -> runtime::Result<void> {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, cancellable, &error);
    if (!address) return runtime::error(fmt::format("no session bus: {}", portal::take_error_text(error)));
    bus = g_dbus_connection_new_for_address_sync(
        address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancellable, &error);
    g_free(address);
    if (!bus) return runtime::error(fmt::format("cannot reach the session bus: {}", portal::take_error_text(error)));
    g_signal_connect(bus, "closed", G_CALLBACK(on_connection_closed), this);
    sender_path = g_dbus_connection_get_unique_name(bus) + 1;  // ":1.42" -> "1_42"
    for (char& c : sender_path)
      if (c == '.') c = '_';
    {
      std::lock_guard lock(mutex);
      control = options.control;
    }
    if (auto started = start_portal_session(); !started) return started;
    GUnixFDList* fds = nullptr;
    Variant reply(g_dbus_connection_call_with_unix_fd_list_sync(
        bus, portal::kBusName, portal::kObjectPath, portal::kScreenCast, "OpenPipeWireRemote",
        g_variant_new("(o@a{sv})", session_handle.c_str(), empty_vardict()), G_VARIANT_TYPE("(h)"),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &fds, cancellable, &error));
    if (!reply) return runtime::error(fmt::format("the screen-sharing portal gave no stream: {}", portal::take_error_text(error)));
    gint32 index = -1;
    g_variant_get(reply.get(), "(h)", &index);
    const int fd = fds ? g_unix_fd_list_get(fds, index, &error) : -1;  // a duplicate of ours
    if (fds) g_object_unref(fds);
    if (fd < 0) return runtime::error(fmt::format("the screen-sharing portal gave no stream: {}", portal::take_error_text(error)));
    return start_stream(fd);
  }();

  if (opened && !g_cancellable_is_cancelled(cancellable)) {
    {
      std::lock_guard lock(bus_mutex);
      open = true;
    }
    done(runtime::Result<void>());
    // Until close(): the portal's signals (the session closed under us) come here.
    while (!g_cancellable_is_cancelled(cancellable)) g_main_context_iteration(context, TRUE);
  } else if (g_cancellable_is_cancelled(cancellable)) {
    done(runtime::error("the screen-sharing session was closed"));  // given up here, whatever the portal said
  } else if (start_text) {
    done(runtime::error(*start_text));
  } else {
    log(fmt::format("[capture] the desktop could not start the screen sharing: {}", opened.error()));
    done(runtime::error(std::string(kSharingFailed)));
  }
  end("the screen-sharing session was closed");
  teardown();
  }
  // What the closed connection and the ended subscriptions still queued here (their last
  // signals, the release of what they hold) runs now, so none of it is left behind.
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

void PortalSession::State::teardown() {
  std::unique_lock pw_lock(pw_mutex);
  if (pw_loop) {
    pw_thread_loop_lock(pw_loop);
    if (held) pw_stream_queue_buffer(stream, std::exchange(held, nullptr));
    if (stream) pw_stream_disconnect(stream);
    pw_thread_loop_unlock(pw_loop);
    pw_thread_loop_stop(pw_loop);
    if (stream) {
      spa_hook_remove(&stream_listener);
      pw_stream_destroy(stream);
    }
    if (registry) {
      spa_hook_remove(&registry_listener);
      pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
      registry = nullptr;
    }
    if (core) {
      spa_hook_remove(&core_listener);
      pw_core_disconnect(core);
    }
    if (pw_ctx) pw_context_destroy(pw_ctx);
    pw_thread_loop_destroy(pw_loop);
    stream = nullptr;
    core = nullptr;
    pw_ctx = nullptr;
    pw_loop = nullptr;
  }
  pw_lock.unlock();
  // Once no input call is under way and none can start, the connection is this thread's alone:
  // the closing calls below run without the lock, so an input thread is not held up by them.
  GDBusConnection* closing = nullptr;
  {
    std::lock_guard bus_lock(bus_mutex);
    open = false;
    closing = std::exchange(bus, nullptr);
  }
  if (closing) {
    if (!session_handle.empty())
      g_dbus_connection_call_sync(closing, portal::kBusName, session_handle.c_str(), portal::kSession, "Close",
                                  nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, kCloseTimeoutMs, nullptr, nullptr);
    if (closed_subscription) g_dbus_connection_signal_unsubscribe(closing, closed_subscription);
    g_signal_handlers_disconnect_by_data(closing, this);
    portal::close_connection(closing, context);
  }
  // What is left of the pictures goes with the last reader.
  std::lock_guard lock(mutex);
  recycled.reset();
}

template <class Make>
void PortalSession::State::notify(const char* method, Make make) {
  std::lock_guard lock(bus_mutex);
  if (!open) return;
  // Each call waits for its reply before the next goes out: the portal handles its method calls
  // on worker threads, so calls sent without waiting reach the compositor out of order (a
  // release before its press, a key that stays down). A call that fails is dropped.
  Variant reply(g_dbus_connection_call_sync(bus, portal::kBusName, portal::kObjectPath, portal::kRemoteDesktop, method,
                                            make(session_handle.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                            kNotifyReplyLimitMs, nullptr, nullptr));
}

std::shared_ptr<PortalSession> PortalSession::open(PortalSessionOptions options, Done done) {
  auto state = std::make_shared<State>();
  state->options = std::move(options);
  state->done = std::move(done);
  // The thread holds the state until it has torn everything down; the handle only asks it to.
  std::thread([state] { state->run(); }).detach();
  return std::shared_ptr<PortalSession>(new PortalSession(state));
}

PortalSession::~PortalSession() { close(); }

void PortalSession::close() { g_cancellable_cancel(state_->cancellable); }

std::optional<std::string> PortalSession::ended() const {
  std::lock_guard lock(state_->mutex);
  return state_->ended_reason;
}

std::optional<std::string> PortalSession::ended_by_desktop() const {
  std::lock_guard lock(state_->mutex);
  if (!state_->ended_by_desktop) return std::nullopt;
  return state_->ended_reason;
}

runtime::Notify& PortalSession::desktop_end_notify() const { return state_->desktop_ended; }

std::string PortalSession::restore_token() const {
  std::lock_guard lock(state_->mutex);
  return state_->restore_token;
}

bool PortalSession::can_control() const {
  std::lock_guard lock(state_->mutex);
  return state_->control;
}

std::pair<int, int> PortalSession::stream_size() const {
  std::lock_guard lock(state_->mutex);
  const State& s = *state_;
  return pointer_space({s.stream_width, s.stream_height}, {s.first_pixel_width, s.first_pixel_height},
                       {s.pixel_width, s.pixel_height});
}

std::pair<int, int> pointer_space(std::pair<int, int> given, std::pair<int, int> first_pixels,
                                  std::pair<int, int> pixels) {
  if (first_pixels.first <= 0 || first_pixels.second <= 0 || pixels.first <= 0 || pixels.second <= 0) return given;
  auto scaled = [](int size, int now, int first) {
    return static_cast<int>((static_cast<std::int64_t>(size) * now + first / 2) / first);
  };
  return {scaled(given.first, pixels.first, first_pixels.first), scaled(given.second, pixels.second, first_pixels.second)};
}

void PortalSession::start_reading() {
  State& s = *state_;
  std::lock_guard pw_lock(s.pw_mutex);
  if (!s.pw_loop) {
    std::lock_guard lock(s.mutex);
    s.readers += 1;
    return;
  }
  pw_thread_loop_lock(s.pw_loop);
  {
    std::lock_guard lock(s.mutex);
    s.readers += 1;
  }
  // The picture kept while nobody read is the newest there is: the run starts from it.
  if (s.held) {
    take_picture(&s, s.held);
    pw_stream_queue_buffer(s.stream, std::exchange(s.held, nullptr));
  }
  pw_thread_loop_unlock(s.pw_loop);
}

void PortalSession::stop_reading() {
  std::lock_guard lock(state_->mutex);
  if (state_->readers > 0) state_->readers -= 1;
}

PortalNext PortalSession::wait_frame(std::uint64_t after, Clock::time_point until) const {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait_until(lock, until, [&] { return state_->ended_reason || state_->frame_count > after; });
  if (state_->ended_reason) return PortalEnded{*state_->ended_reason};
  if (state_->frame_count > after && state_->latest) return PortalFrameArrived{state_->latest, state_->frame_count};
  return PortalNoFrame{};
}

void PortalSession::pointer_motion_absolute(double x, double y) {
  const std::uint32_t node = state_->node;
  state_->notify("NotifyPointerMotionAbsolute", [&](const char* session) {
    return g_variant_new("(o@a{sv}udd)", session, empty_vardict(), node, x, y);
  });
}

void PortalSession::pointer_motion(double dx, double dy) {
  state_->notify("NotifyPointerMotion", [&](const char* session) {
    return g_variant_new("(o@a{sv}dd)", session, empty_vardict(), dx, dy);
  });
}

void PortalSession::pointer_button(std::int32_t evdev_button, bool pressed) {
  state_->notify("NotifyPointerButton", [&](const char* session) {
    return g_variant_new("(o@a{sv}iu)", session, empty_vardict(), evdev_button, pressed ? 1u : 0u);
  });
}

void PortalSession::pointer_axis_discrete(std::uint32_t axis, std::int32_t steps) {
  state_->notify("NotifyPointerAxisDiscrete", [&](const char* session) {
    return g_variant_new("(o@a{sv}ui)", session, empty_vardict(), axis, steps);
  });
}

void PortalSession::keyboard_keycode(std::int32_t evdev_code, bool pressed) {
  state_->notify("NotifyKeyboardKeycode", [&](const char* session) {
    return g_variant_new("(o@a{sv}iu)", session, empty_vardict(), evdev_code, pressed ? 1u : 0u);
  });
}

void PortalSession::keyboard_keysym(std::uint32_t keysym, bool pressed) {
  state_->notify("NotifyKeyboardKeysym", [&](const char* session) {
    return g_variant_new("(o@a{sv}iu)", session, empty_vardict(), static_cast<std::int32_t>(keysym), pressed ? 1u : 0u);
  });
}

}  // namespace kelvora::platform
