// Connecting to an own device: a second application state in this process plays the viewer of a
// device made available through presence, over the rendezvous test server.
#include <desktop/connect/device_connect.h>

#include <gtest/gtest.h>

#include <desktop/connect/active_session.h>
#include <desktop/viewer/viewer_connect.h>
#include <rc-net/peer_connection_factory.h>
#include <rc-net/session_setup.h>

#include "presence_rig.h"

namespace kelvora {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

class OwnDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host.go());
    ASSERT_TRUE(host.server.wait_for_line("registered dev-pc"));
    viewer->auth.lock()->session = "tok-a";
  }
  void TearDown() override { runtime::block_on(host.rt, net_stop(viewer)); }

  // The "connect" messages the server received, in order.
  std::vector<std::string> connects() {
    std::vector<std::string> out;
    for (const auto& l : host.server.lines()) {
      auto at = l.find(R"(text {"type":"connect")");
      if (at != std::string::npos) out.push_back(l.substr(at + 5));
    }
    return out;
  }

  testing::PresenceRig host{testing::with_devices()};
  std::shared_ptr<App> viewer = std::make_shared<App>();
};

TEST_F(OwnDevice, ThePagesConnectIsBegunAnsweredAndRedialledWithTheTicket) {
  auto& rt = host.rt;
  auto offer = runtime::block_on(rt, connect_my_device_begin(viewer, " dev-pc\n", "\t123456 "));
  ASSERT_TRUE(offer) << offer.error();
  EXPECT_NE(offer->offer.find("v=0"), std::string::npos);
  EXPECT_EQ(*viewer->last_ticket.lock(), std::optional<std::string>("tk-1"));
  {
    auto target = *viewer->reconnect_target.lock();
    ASSERT_TRUE(target && std::holds_alternative<ReconnectOwnDevice>(*target));
    EXPECT_EQ(std::get<ReconnectOwnDevice>(*target).device_id, "dev-pc");
    EXPECT_EQ(std::get<ReconnectOwnDevice>(*target).totp, "123456");
  }

  // The page answers with its own peer connection.
  std::vector<rtc::IceServer> servers;
  for (const auto& s : offer->ice_servers) servers.push_back(rc_net::to_rtc_ice_server(s));
  auto page = runtime::block_on(rt, rc_net::viewer_answer(std::move(servers), offer->offer));
  ASSERT_TRUE(page) << page.error();
  ASSERT_TRUE(runtime::block_on(rt, connect_my_device_answer(viewer, page->sdp)));
  EXPECT_EQ(runtime::block_on(rt, connect_my_device_answer(viewer, page->sdp)).error(), "no device connect in progress");
  ASSERT_TRUE(eventually([&] { return host.events().size() >= 2; }));
  EXPECT_EQ(host.events()[1], R"(being-controlled {"from":"a device"})");

  // The page's own redial sends the stored code and the ticket the first connect brought.
  auto again = runtime::block_on(rt, redial_my_device(viewer));
  ASSERT_TRUE(again) << again.error();
  const auto sent = connects();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], R"({"type":"connect","session":"tok-a","device":"alice's PC","target":"dev-pc","totp":"123456"})");
  EXPECT_EQ(sent[1],
            R"({"type":"connect","session":"tok-a","device":"alice's PC","target":"dev-pc","totp":"123456","ticket":"tk-1"})");
  (void)runtime::block_on(rt, page->session->close_session());

  runtime::block_on(rt, net_stop(viewer));
  EXPECT_EQ(runtime::block_on(rt, redial_my_device(viewer)).error(), "no reconnect target (disconnected on purpose?)");
  EXPECT_EQ(runtime::block_on(rt, connect_my_device_answer(viewer, "x")).error(), "no device connect in progress");

  viewer->auth.lock()->session.reset();
  EXPECT_EQ(runtime::block_on(rt, connect_my_device_begin(viewer, "dev-pc", "123456")).error(),
            "sign in and complete 2FA first");
}

TEST_F(OwnDevice, TheCanvasConnectPlaysTheHostAndReconnectsWithTheTicketAlone) {
  auto& rt = host.rt;
  std::vector<std::string> viewer_events;
  std::mutex mutex;
  auto supervision = [&] {
    return viewer_supervisor_env(viewer, [&](std::string_view event) {
      std::lock_guard lock(mutex);
      viewer_events.emplace_back(event);
    });
  };

  // Without a code or a ticket the server refuses, and its reason reaches the caller unchanged.
  EXPECT_EQ(runtime::block_on(rt, connect_my_device(viewer, supervision(), "dev-pc", "")).error(), "2FA code required");

  ASSERT_TRUE(runtime::block_on(rt, connect_my_device(viewer, supervision(), "dev-pc", "123456")));
  ASSERT_TRUE(eventually([&] { return viewer->frame_slot->last_frame_ms.load() > 0; }, 60s))
      << "the host's picture reaches the frame slot";
  EXPECT_EQ(*viewer->last_ticket.lock(), std::optional<std::string>("tk-1"));
  std::shared_ptr<rc_net::Session> first = current_session(*viewer);

  // Later, with the ticket and no code: the earlier session is displaced.
  viewer->frame_slot->last_frame_ms.store(0);
  ASSERT_TRUE(runtime::block_on(rt, connect_my_device(viewer, supervision(), "dev-pc", "")));
  EXPECT_TRUE(first->is_closed());
  ASSERT_TRUE(eventually([&] { return viewer->frame_slot->last_frame_ms.load() > 0; }, 60s));
  EXPECT_NE(connects().back().find(R"("totp":"","ticket":"tk-1")"), std::string::npos) << connects().back();

  // The viewer stops: the host hears that its viewer has gone and ends its side.
  host.env.set("RC_PEERGONE_VERIFY", "0");
  runtime::block_on(rt, net_stop(viewer));
  ASSERT_TRUE(eventually([&] {
    const auto e = host.events();
    return !e.empty() && e.back() == "control-ended null";
  }));
  EXPECT_FALSE(current_session(*host.app));
  std::lock_guard lock(mutex);
  EXPECT_TRUE(viewer_events.empty()) << "a stop is no lost link";
}

}  // namespace
}  // namespace kelvora
