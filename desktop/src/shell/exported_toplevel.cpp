#include "exported_toplevel.h"

#include <wayland-client.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "xdg-foreign-unstable-v1-client-protocol.h"
#include "xdg-foreign-unstable-v2-client-protocol.h"

namespace kelvora::shell {
namespace {

// The registry's names of the exporters; 0 for one the compositor does not have.
struct Globals {
  std::uint32_t v2 = 0;
  std::uint32_t v1 = 0;
};

void global(void* data, wl_registry*, std::uint32_t name, const char* interface, std::uint32_t) {
  auto* globals = static_cast<Globals*>(data);
  if (std::strcmp(interface, zxdg_exporter_v2_interface.name) == 0) globals->v2 = name;
  else if (std::strcmp(interface, zxdg_exporter_v1_interface.name) == 0) globals->v1 = name;
}

void global_remove(void*, wl_registry*, std::uint32_t) {}

const wl_registry_listener kRegistryListener = {global, global_remove};

// The handle event of either version, which carries the same argument.
void handle_v2(void* data, zxdg_exported_v2*, const char* handle) { ExportedToplevel::handle_event(data, handle); }
void handle_v1(void* data, zxdg_exported_v1*, const char* handle) { ExportedToplevel::handle_event(data, handle); }
const zxdg_exported_v2_listener kExportedV2Listener = {handle_v2};
const zxdg_exported_v1_listener kExportedV1Listener = {handle_v1};

}  // namespace

std::unique_ptr<ExportedToplevel> ExportedToplevel::start(wl_display* display, wl_surface* surface,
                                                          std::function<void(const std::string&)> on_handle) {
  if (!display || !surface) return nullptr;
  // The globals are read on a queue of our own, so that the round trip dispatches nothing of Qt's.
  wl_event_queue* queue = wl_display_create_queue(display);
  if (!queue) return nullptr;
  auto* wrapped = static_cast<wl_display*>(wl_proxy_create_wrapper(display));
  if (!wrapped) {
    wl_event_queue_destroy(queue);
    return nullptr;
  }
  wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapped), queue);
  wl_registry* registry = wl_display_get_registry(wrapped);
  wl_proxy_wrapper_destroy(wrapped);
  Globals globals;
  wl_registry_add_listener(registry, &kRegistryListener, &globals);
  const bool listed = wl_display_roundtrip_queue(display, queue) >= 0;

  std::unique_ptr<ExportedToplevel> self;
  if (listed && (globals.v2 != 0 || globals.v1 != 0)) {
    self.reset(new ExportedToplevel);
    self->on_handle_ = std::move(on_handle);
    // The handle comes as an event of the exported object, which is made by the exporter: the
    // exporter goes to the display's default queue, which Qt dispatches on the GUI thread, before
    // any request is sent that could be answered.
    if (globals.v2 != 0) {
      self->version_ = 2;
      auto* exporter = static_cast<zxdg_exporter_v2*>(wl_registry_bind(registry, globals.v2, &zxdg_exporter_v2_interface, 1));
      wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(exporter), nullptr);
      zxdg_exported_v2* exported = zxdg_exporter_v2_export_toplevel(exporter, surface);
      zxdg_exported_v2_add_listener(exported, &kExportedV2Listener, self.get());
      self->exporter_ = reinterpret_cast<wl_proxy*>(exporter);
      self->exported_ = reinterpret_cast<wl_proxy*>(exported);
    } else {
      self->version_ = 1;
      auto* exporter = static_cast<zxdg_exporter_v1*>(wl_registry_bind(registry, globals.v1, &zxdg_exporter_v1_interface, 1));
      wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(exporter), nullptr);
      zxdg_exported_v1* exported = zxdg_exporter_v1_export(exporter, surface);
      zxdg_exported_v1_add_listener(exported, &kExportedV1Listener, self.get());
      self->exporter_ = reinterpret_cast<wl_proxy*>(exporter);
      self->exported_ = reinterpret_cast<wl_proxy*>(exported);
    }
  }
  wl_registry_destroy(registry);
  wl_event_queue_destroy(queue);
  if (self) wl_display_flush(display);
  else if (!listed) std::fprintf(stderr, "[shell] the Wayland display failed while its globals were read\n");
  return self;
}

ExportedToplevel::~ExportedToplevel() {
  if (version_ == 2) {
    zxdg_exported_v2_destroy(reinterpret_cast<zxdg_exported_v2*>(exported_));
    zxdg_exporter_v2_destroy(reinterpret_cast<zxdg_exporter_v2*>(exporter_));
  } else if (version_ == 1) {
    zxdg_exported_v1_destroy(reinterpret_cast<zxdg_exported_v1*>(exported_));
    zxdg_exporter_v1_destroy(reinterpret_cast<zxdg_exporter_v1*>(exporter_));
  }
}

void ExportedToplevel::handle_event(void* data, const char* handle) {
  auto* self = static_cast<ExportedToplevel*>(data);
  if (self->on_handle_) self->on_handle_(handle);
}

}  // namespace kelvora::shell
