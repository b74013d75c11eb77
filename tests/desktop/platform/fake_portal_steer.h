// Steering the tests' fake screen-sharing portal (tests/fixtures/wayland/fake_portal) through its
// own D-Bus interface: closing its sessions, changing its source's size, and the like.
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>

namespace kelvora::testing {

// Calls a method of the fake portal's own interface.
inline void steer_fake_portal(const char* method, GVariant* args = nullptr) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  ASSERT_TRUE(bus) << error->message;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.portal.Desktop", "/org/kelvora/FakePortal",
                                                "org.kelvora.FakePortal", method, args, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  g_object_unref(bus);
  ASSERT_TRUE(reply) << method << ": " << error->message;
  g_variant_unref(reply);
}

}  // namespace kelvora::testing
