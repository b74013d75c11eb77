// What the desktop portal on the session bus offers for sharing the screen and for remote input.
#include <desktop/platform/desktop_session.h>

#include <cstring>

#include "portal_dbus.h"

namespace kelvora::platform {
namespace {

using portal::Variant;

// A call answered within a few seconds (the first one may start the portal).
constexpr int kProbeTimeoutMs = 10'000;

Variant call(GDBusConnection* bus, const char* name, const char* path, const char* iface, const char* method,
             GVariant* args, const GVariantType* reply) {
  GVariant* result = g_dbus_connection_call_sync(bus, name, path, iface, method, args, reply, G_DBUS_CALL_FLAGS_NONE,
                                                 kProbeTimeoutMs, nullptr, nullptr);
  return Variant(result);
}

bool name_present(GDBusConnection* bus, const char* wanted) {
  Variant owned = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                       g_variant_new("(s)", wanted), G_VARIANT_TYPE("(b)"));
  gboolean has_owner = FALSE;
  if (owned) g_variant_get(owned.get(), "(b)", &has_owner);
  if (has_owner) return true;
  Variant names = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                       "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"));
  if (!names) return false;
  GVariantIter* iter = nullptr;
  const char* name = nullptr;
  bool found = false;
  g_variant_get(names.get(), "(as)", &iter);
  while (g_variant_iter_next(iter, "&s", &name)) found = found || std::strcmp(name, wanted) == 0;
  g_variant_iter_free(iter);
  return found;
}

// The properties of one portal interface; empty when the portal lacks it.
Variant all_properties(GDBusConnection* bus, const char* iface) {
  Variant reply = call(bus, portal::kBusName, portal::kObjectPath, "org.freedesktop.DBus.Properties", "GetAll",
                       g_variant_new("(s)", iface), G_VARIANT_TYPE("(a{sv})"));
  if (!reply) return nullptr;
  return Variant(g_variant_get_child_value(reply.get(), 0));
}

// What the portal on `bus` offers.
PortalProbe probe_on(GDBusConnection* bus) {
  PortalProbe probe;
  probe.present = name_present(bus, portal::kBusName);
  if (probe.present) {
    // Asking for the properties starts a portal that is only activatable.
    if (Variant cast = all_properties(bus, portal::kScreenCast)) {
      probe.screencast_version = portal::uint_entry(cast.get(), "version");
      probe.source_types = portal::uint_entry(cast.get(), "AvailableSourceTypes");
      probe.cursor_modes = portal::uint_entry(cast.get(), "AvailableCursorModes");
    }
    if (Variant remote = all_properties(bus, portal::kRemoteDesktop)) {
      probe.remote_desktop_version = portal::uint_entry(remote.get(), "version");
      probe.device_types = portal::uint_entry(remote.get(), "AvailableDeviceTypes");
    }
  }
  return probe;
}

}  // namespace

PortalProbe probe_portal() {
  // A connection of its own, to the bus the environment names now (the shared one is kept for
  // the life of the process), made under a main context of its own, which runs its release here
  // rather than leaving it to whichever loop runs this thread's default context, or to none.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  PortalProbe probe;
  if (gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    if (bus) {
      probe = probe_on(bus);
      portal::close_connection(bus, context);
    }
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return probe;
}

}  // namespace kelvora::platform
