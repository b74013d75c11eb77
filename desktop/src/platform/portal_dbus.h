// What the portal code shares of GDBus: the portal's names, owned GLib values, and property
// reads.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace kelvora::platform::portal {

inline constexpr const char* kBusName = "org.freedesktop.portal.Desktop";
inline constexpr const char* kObjectPath = "/org/freedesktop/portal/desktop";
inline constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
inline constexpr const char* kRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";
inline constexpr const char* kRequest = "org.freedesktop.portal.Request";
inline constexpr const char* kSession = "org.freedesktop.portal.Session";

struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

struct ObjectUnref {
  void operator()(void* o) const { g_object_unref(o); }
};
template <class T>
using Object = std::unique_ptr<T, ObjectUnref>;

// The text of a GError, which is freed.
inline std::string take_error_text(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// An unsigned property of `iface` from GetAll's dictionary; 0 when it is missing or of
// another type.
inline std::uint32_t uint_entry(GVariant* properties, const char* name) {
  std::uint32_t value = 0;
  if (properties && g_variant_lookup(properties, name, "u", &value)) return value;
  return 0;
}

// Closes a connection of our own that was made under `context` (the thread-default main context
// when it was made) and lets it go: its last signal and the release of what it holds are queued
// to that context, some of it only after the close has returned, so the context is run until the
// connection is gone (bounded), and whatever else is queued there runs too.
inline void close_connection(GDBusConnection* bus, GMainContext* context) {
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  // A weak reference safe across threads: GDBus's worker thread may drop the last reference.
  GWeakRef weak;
  g_weak_ref_init(&weak, bus);
  g_object_unref(bus);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < until) {
    gpointer still = g_weak_ref_get(&weak);
    if (!still) break;
    g_object_unref(still);
    if (!g_main_context_iteration(context, FALSE)) g_usleep(1000);
  }
  g_weak_ref_clear(&weak);
  while (g_main_context_iteration(context, FALSE)) {
  }
}

}  // namespace kelvora::platform::portal
