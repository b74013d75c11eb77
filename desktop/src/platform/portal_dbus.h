// What the portal code shares of GDBus: the portal's names, owned GLib values, and property
// reads.
#pragma once

#include <gio/gio.h>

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

}  // namespace kelvora::platform::portal
