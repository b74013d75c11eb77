// rtc_media_bench: the send path (packetise, interceptor chain, SRTP) in packets per second on one core,
// and the one-way latency of a 60 KB frame from write_sample to the assembled frame on the other side,
// between two of our connections on loopback (median and 99th percentile).
// Usage: unshare --net bash -c 'ip link set lo up; taskset -c 4 rtc_media_bench [frames]'
#include "peer_connection_harness.h"

#include "rtc/header_extension.h"
#include "rtc/interceptor_defaults.h"
#include "rtc/sample_builder.h"
#include "rtc/srtp_session.h"
#include "rtc/vp8_depacketizer.h"

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <random>
#include <thread>

using namespace rtc;
using namespace rtc::testing;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kFrameSize = 60 * 1024;

// Counts only the calling thread's processor time, so waiting and the work of other threads do not
// enter the rate.
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The same index gives the same bytes on every run. The index itself is then written over the
// first four bytes, lowest byte first: 300 becomes 2C 01 00 00, which frame_index turns back into
// 300.
std::vector<uint8_t> frame_bytes(uint32_t index) {
  std::vector<uint8_t> data(kFrameSize);
  std::mt19937 rng(index);
  for (auto& b : data) b = uint8_t(rng());
  for (int i = 0; i < 4; ++i) data[size_t(i)] = uint8_t(index >> (8 * i));
  return data;
}

uint32_t frame_index(const std::vector<uint8_t>& data) {
  uint32_t index = 0;
  for (int i = 0; i < 4; ++i) index |= uint32_t(data[size_t(i)]) << (8 * i);
  return index;
}

// The feedback type and the header extension are registered together, because transport-wide
// numbers travel in that extension and have to be negotiated with it.
std::shared_ptr<MediaEngine> engine() {
  auto engine = std::make_shared<MediaEngine>();
  engine->register_default_codecs();
  engine->register_feedback({"transport-cc", ""}, MediaKind::video);
  engine->register_header_extension(std::string(transport_cc_extension_uri), MediaKind::video);
  return engine;
}

std::shared_ptr<InterceptorRegistry> registry() {
  auto registry = std::make_shared<InterceptorRegistry>();
  add_default_interceptors(*registry);
  add_transport_sequence_numbering(*registry);
  return registry;
}

// The default chain with transport-wide numbering, ending in marshal and SRTP protect (nothing is sent).
void send_path() {
  boost::asio::io_context idle;  // the chain's periodic work never runs here
  auto chain = registry()->build({"bench", idle.get_executor()}).value();
  (void)chain->bind_rtcp_writer(make_rtcp_writer([](const std::vector<RtcpPacket>&, const Attributes&) {
    return RtpResult<size_t>(size_t(0));
  }));
  // Filled in by hand because no negotiation takes place here. The payload type, clock rate and
  // codec name are repeated in the track's binding below and have to agree with these.
  StreamInfo info;
  info.id = "video";
  info.ssrc = 0x1234;
  info.payload_type = 96;
  info.mime_type = "video/VP8";
  info.clock_rate = 90000;
  info.rtp_header_extensions = {{std::string(transport_cc_extension_uri), 1}};
  info.rtcp_feedback = {{"nack", ""}, {"nack", "pli"}, {"transport-cc", ""}};
  // Fixed keys of 16 bytes and salts of 14, the sizes SRTP uses with AES-128.
  SrtpKeyingMaterial keys{std::vector<uint8_t>(16, 1), std::vector<uint8_t>(14, 2), std::vector<uint8_t>(16, 3),
                          std::vector<uint8_t>(14, 4)};
  auto srtp = SrtpSession::create(keys);
  if (!srtp) throw std::runtime_error(srtp.error());
  std::shared_ptr<SrtpSession> session(std::move(srtp.value()));
  size_t packets = 0, bytes = 0;
  // The last link of the chain. A packet is counted only once it has been protected, and since the
  // results of write_sample are dropped, failures would show only as a lower rate. The size
  // returned is the plain packet's, whereas bytes adds up the protected size.
  auto end = make_rtp_writer([&](RtpPacket packet, const Attributes&) -> RtpResult<size_t> {
    auto plain = marshal_rtp(packet);
    if (!plain) return RtpError{plain.error()};
    auto protected_packet = session->protect_rtp(*plain);
    if (!protected_packet) return RtpError{protected_packet.error()};
    ++packets;
    bytes += protected_packet->size();
    return plain->size();
  });
  SampleTrack track("video", "bench", "video/VP8");
  if (!track.bind({info.ssrc, 96, 90000, "video/VP8", chain->bind_local_stream(info, end)}))
    throw std::runtime_error("bind");
  Sample sample;
  sample.data = frame_bytes(1);
  sample.duration = 33ms;
  for (int i = 0; i < 50; ++i) (void)track.write_sample(sample);  // warm-up
  // Clears what the warm-up counted, before either clock is read.
  packets = bytes = 0;
  const double cpu0 = thread_cpu_seconds();
  const auto wall0 = Clock::now();
  while (thread_cpu_seconds() - cpu0 < 3.0) (void)track.write_sample(sample);
  // Read again because the loop checks its limit only between frames and so runs slightly past 3
  // seconds; the divisor has to cover that last frame too.
  const double cpu = thread_cpu_seconds() - cpu0;
  const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
  std::printf("send path (VP8 packetise, default chain + transport-wide numbers, SRTP), 60 KB frames: "
              "%.0f packets/s per CPU second (%.0f per wall second), %.0f MB/s protected\n",
              double(packets) / cpu, double(packets) / wall, double(bytes) / cpu / 1e6);
  (void)chain->close();
}

// Both ends share one process and one clock, so latency is a plain difference: the sending loop
// notes the time under the frame's index, and the reader finds it again through the index carried
// in the frame.
void latency(int frames) {
  boost::asio::thread_pool pool{4};
  auto a = PeerConnection::create(pool.get_executor(), {}, engine(), registry());
  auto b = PeerConnection::create(pool.get_executor(), {}, engine(), registry());
  auto track = std::make_shared<SampleTrack>("video", "bench", "video/VP8");
  auto sender = run(pool, a->add_track(track));
  // Guards written and ms, which this thread and the pool's reader both use.
  std::mutex mutex;
  // One entry more than there are frames, because index 0 marks the warm-up frames and measured
  // ones run from 1 to frames.
  std::vector<Clock::time_point> written(size_t(frames) + 1);
  std::vector<double> ms;
  std::atomic<bool> have_track{false};
  b->on_track([&](std::shared_ptr<TrackRemote> remote) -> boost::asio::awaitable<void> {
    have_track = true;
    // The reader runs as a coroutine of its own so that the track handler can return at once. It
    // holds the remote track by value but this function's locals by reference, and ends when
    // read_rtp gives no packet.
    boost::asio::co_spawn(pool, [&, remote]() -> boost::asio::awaitable<void> {
      SampleBuilder builder(2048, 90000, std::make_unique<Vp8Depacketizer>());
      for (;;) {
        auto r = co_await remote->read_rtp();
        if (!r) co_return;
        builder.push(r->packet);
        // Takes out every frame that is ready after each packet, not just one.
        while (auto s = builder.pop()) {
          // Read before the lock, so waiting for the mutex does not count as latency.
          const auto now = Clock::now();
          const uint32_t index = frame_index(s->data);
          std::lock_guard lock(mutex);
          // Leaves out the warm-up frames and keeps the lookup in written within its bounds.
          if (index >= 1 && index <= uint32_t(frames))
            ms.push_back(std::chrono::duration<double, std::milli>(now - written[index]).count());
        }
      }
    }, boost::asio::detached);
    co_return;
  });
  boost::asio::co_spawn(pool, [sender]() -> boost::asio::awaitable<void> {
    while (co_await sender->read_rtcp()) {
    }
  }, boost::asio::detached);
  std::string offer = run(pool, complete_offer(a));
  std::string answer = run(pool, complete_answer(b, offer));
  run(pool, a->set_remote_description(SessionDescription::parse(answer, SdpType::answer)));
  if (!eventually([&] { return b->connection_state() == PeerConnectionState::connected; }, 30000ms))
    throw std::runtime_error("not connected");
  Sample warm;
  warm.data = frame_bytes(0);
  warm.duration = 33ms;
  // Sends frames until the other side's track handler has run, for at most about 3.3 seconds (100
  // times 33 ms). Otherwise the first measured frames could leave before anything reads them.
  for (int i = 0; i < 100 && !have_track; ++i) {
    (void)track->write_sample(warm);
    std::this_thread::sleep_for(33ms);
  }
  for (int i = 1; i <= frames; ++i) {
    Sample s;
    s.data = frame_bytes(uint32_t(i));
    s.duration = 33ms;
    {
      // The time is stored before the frame is sent, so the reader cannot look up an empty entry,
      // and the lock is released before write_sample so that sending does not hold up the reader.
      std::lock_guard lock(mutex);
      written[size_t(i)] = Clock::now();
    }
    (void)track->write_sample(s);
    std::this_thread::sleep_for(33ms);
  }
  // Gives late frames up to 5 seconds. The outcome is ignored: lost frames just lower the count in
  // the printed line.
  eventually([&] {
    std::lock_guard lock(mutex);
    return ms.size() == size_t(frames);
  }, 5000ms);
  run(pool, a->close());
  run(pool, b->close());
  std::lock_guard lock(mutex);
  std::sort(ms.begin(), ms.end());
  // Must come before the printing, which takes the last element and computes size minus one.
  if (ms.empty()) throw std::runtime_error("no frame arrived");
  // With 300 frames the sorted indices are 150 for the median, 297 for p99 and 299 for the
  // maximum; with only 10, p99 is index 9, the maximum itself.
  std::printf("one-way latency of a 60 KB frame, write_sample to assembled frame, %zu of %d frames at 30 fps: "
              "median %.2f ms, p99 %.2f ms, max %.2f ms\n",
              ms.size(), frames, ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)], ms.back());
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  int frames = argc > 1 ? std::atoi(argv[1]) : 300;
  // Runs on the main thread before latency starts its pool, so those threads do not compete with
  // it for the core.
  send_path();
  latency(frames);
  return 0;
}
