#include "desktop/ratectl/rate_control_telemetry.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kelvora::ratectl {
namespace {

// Rounded to one decimal, halves away from zero; a value that is not finite stays so and is
// written as null.
double one_decimal(double x) { return std::round(x * 10.0) / 10.0; }

// Nearest whole number, halves away from zero; 0 for a value that is not a number, the
// nearest bound beyond the range.
std::int64_t whole(double x) {
  if (std::isnan(x)) return 0;
  const double r = std::round(x);
  if (r >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

}  // namespace

std::string capture_event_json(const GccReport& r, std::string_view event) {
  nlohmann::json j = nlohmann::json::object();  // key-ordered: written in byte order
  j["cap"] = r.cap_kbps;
  j["cc"] = "gcc";
  j["cpu_ms"] = one_decimal(r.cpu_ms);
  j["enc_fps"] = one_decimal(r.enc_fps);
  j["ev"] = std::string(event);
  j["fps"] = r.fps;
  j["jb"] = r.jb;
  j["kbps"] = r.kbps;
  j["lossPct"] = one_decimal(r.loss_pct);
  j["lost"] = r.lost;
  j["meas"] = whole(r.meas_kbps);
  j["prio"] = r.prio;
  j["pulled"] = one_decimal(r.pulled_fps);
  j["px"] = fmt::format("{}x{}", r.width, r.height);
  j["q"] = r.q;
  j["reason"] = r.reason;
  j["refine"] = r.refine;
  j["rx_fps"] = one_decimal(r.rx_fps);
  j["t"] = "abr";
  j["usage"] = r.usage;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string abr_event_text(const AbrEvent& e) {
  return fmt::format(
      R"({{"t":"abr","ev":"{}","kbps":{},"fps":{},"reason":"{}","lost":{},"rx_fps":{:.1f},"enc_fps":{:.1f},"jb":{},"cap":{}}})",
      e.ev, e.kbps, e.fps, e.reason, e.lost, e.rx_fps, e.enc_fps, e.jb, e.cap_kbps);
}

}  // namespace kelvora::ratectl
