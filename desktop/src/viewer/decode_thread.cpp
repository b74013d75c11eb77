/*
 * Turns received VP8 samples into JPEG pictures for the page, in a loop that runs on the calling
 * thread until the sample channel ends. Each wake takes one sample, decodes it and those already
 * queued behind it, writes any log line that is due, then compresses the newest picture and
 * publishes it to the frame slot. A decode failure asks the host for a keyframe. The time each
 * compression takes is fed to a quality ladder, which sets the quality and width limit of later
 * pictures. Decoder and compressor are created beforehand, so a failure to set them up is known
 * before the loop starts.
 */
#include "desktop/viewer/decode_thread.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include <rc-codec/codec_error.h>
#include <rc-codec/vp8_decoder.h>

#include "desktop/viewer/jpegctl.h"
#include "jpeg_compressor.h"

namespace kelvora {

namespace {

using runtime::Clock;

// Whole milliseconds from a to b, 0 when b is not later.
std::uint64_t ms_between(Clock::time_point a, Clock::time_point b) {
  // The early return also keeps a negative difference from turning into a huge unsigned number.
  if (b <= a) {
    return 0;
  }
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count());
}

// Failures 1, 31, 61, ... are logged; the others only counted.
bool logged_failure(std::uint64_t errs) { return (errs - 1) % 30 == 0; }

// The counters of the one-second diagnostics line.
struct SecondWindow {
  std::uint32_t decodes = 0;
  std::uint32_t publishes = 0;
  // The most samples handled in one wake, counting the one that caused it.
  std::uint32_t drain_max = 0;
  // The longest single wait for a sample.
  std::uint64_t starve_max_ms = 0;
  // The longest time between two published pictures, the first one being measured from the start
  // of the loop.
  std::uint64_t gap_max_ms = 0;
};

// The counters of the five-second throughput line.
struct ReportWindow {
  std::uint32_t decodes = 0;
  std::uint32_t publishes = 0;
  std::uint32_t drain_max = 0;
  std::uint32_t jpegs = 0;
  // Sum over the published pictures of the time spent on scaling and compressing; divided by jpegs
  // it gives the average of the line.
  std::uint64_t hop_sum_ms = 0;
  std::uint64_t hop_max_ms = 0;
  std::uint64_t starve_max_ms = 0;
  std::uint64_t gap_max_ms = 0;
};

// All state belongs to the one thread inside run(), so the counters need no lock. Only the
// channels and the frame slot are shared with others.
class DecodeLoop {
 public:
  DecodeLoop(SampleReceiver samples, KeyframeSender keyframes, std::shared_ptr<FrameSlot> slot,
             DecodeThreadOptions options, rc_codec::Vp8Decoder decoder, std::unique_ptr<JpegCompressor> compressor)
      : samples_(std::move(samples)),
        keyframes_(std::move(keyframes)),
        slot_(std::move(slot)),
        opt_(std::move(options)),
        decoder_(std::move(decoder)),
        compressor_(std::move(compressor)),
        ladder_(opt_.ladder) {}

  // Ends only when recv() returns nothing. While it waits there no log line can be written, so a
  // window may last longer than its nominal length.
  void run() {
    diag_ = opt_.diag ? *opt_.diag : diag_enabled();
    start_ = opt_.now();
    last_publish_ = second_start_ = report_start_ = start_;
    for (;;) {
      const Clock::time_point t0 = opt_.now();
      std::optional<VideoSample> sample = samples_.recv();
      if (!sample) {
        return;
      }
      // The time spent blocked in recv(), which tells a lack of samples apart from slow decoding.
      const std::uint64_t starve = ms_between(t0, opt_.now());
      second_.starve_max_ms = std::max(second_.starve_max_ms, starve);
      report_.starve_max_ms = std::max(report_.starve_max_ms, starve);

      std::optional<rc_codec::DecodedPicture> picture = drain(std::move(*sample));
      // Both lines are written before the picture is published, so a window that closes here
      // counts this wake's decodes, while its publish falls into the next window.
      diag_line();
      report_line();
      // There is no picture when every sample of the wake failed to decode; the slot is then left
      // alone.
      if (picture) {
        encode_and_publish(std::move(*picture));
      }
    }
  }

 private:
  // Decodes the sample and the ones queued behind it when the wake began; keeps the newest
  // picture. Samples that arrive during the drain wait for the next wake: were they taken too,
  // a decoder slower than the arriving frames would never leave the drain, and not one picture
  // would be shown.
  std::optional<rc_codec::DecodedPicture> drain(VideoSample first) {
    std::optional<rc_codec::DecodedPicture> picture;
    std::uint32_t count = 0;
    // Read once, before decoding. With 3 samples queued behind the first, the loop decodes 4 and
    // stops, however many arrive meanwhile.
    std::size_t behind = samples_.queued();
    std::optional<VideoSample> sample(std::move(first));
    while (sample) {
      ++second_.decodes;
      try {
        // Every sample has to be decoded even though one picture is kept, because VP8 frames build
        // on earlier ones. When decode throws, the assignment does not happen, so an earlier
        // picture of the same wake survives.
        picture = decoder_.decode(*sample, MAX_DECODE_DIM, MAX_DECODE_DIM);
        if (opt_.on_picture) {
          opt_.on_picture(
              PictureSeen{PictureSeen::Stage::decoded, picture->i420, picture->width, picture->height, opt_.now()});
        }
      } catch (const rc_codec::CodecError&) {
        // Compression failures add to this counter too, so the thinning of the log runs over both
        // kinds together. The keyframe request below is tried on each decode failure, logged or
        // not.
        ++errs_;
        if (logged_failure(errs_)) {
          opt_.log(fmt::format("[viewer] VP8 decode error #{} -> keyframe requested", errs_));
        }
        // A closed channel means nobody asks the host any more: nothing to do.
        (void)keyframes_.try_send(KeyframeRequest{});
      }
      // Failed samples count as well: the number shows how much was waiting, not how much
      // succeeded.
      ++count;
      ++report_.decodes;
      if (behind == 0) break;
      --behind;
      sample = samples_.try_recv();
    }
    second_.drain_max = std::max(second_.drain_max, count);
    report_.drain_max = std::max(report_.drain_max, count);
    return picture;
  }

  void diag_line() {
    if (!diag_) {
      return;
    }
    // Unlike the report line, this one prints plain counts, not rates, so a window stretched by a
    // long wait shows larger numbers.
    const Clock::time_point now = opt_.now();
    if (now - second_start_ < opt_.diag_window) {
      return;
    }
    opt_.log(fmt::format("[diag1s] viewer dec={} disp={} backlog={} starve={}ms gap={}ms", second_.decodes,
                         second_.publishes, second_.drain_max, second_.starve_max_ms, second_.gap_max_ms));
    second_ = {};
    second_start_ = now;
  }

  void report_line() {
    const Clock::time_point now = opt_.now();
    if (now - report_start_ < opt_.report_window) {
      return;
    }
    // Rates use the time that really passed: 150 decodes in a window that lasted 6 seconds give
    // 25.0/s.
    const double secs = std::chrono::duration<double>(now - report_start_).count();
    // True on the last rung of the ladder, which the line marks with an "s" behind the quality.
    const bool shrinking = ladder_.rung() == JPEG_LADDER.size() - 1;
    // The average is a whole number, so 40 ms over 3 pictures shows as 13, and the divisor is at
    // least 1 so that a window without pictures gives 0 and no division by zero.
    opt_.log(fmt::format(
        "[viewer] pump/5s: dec={:.1f}/s disp={:.1f}/s errs={} backlog_max={} q={}{} jpeg_avg={}ms jpeg_max={}ms "
        "starve_max={}ms disp_gap_max={}ms",
        report_.decodes / secs, report_.publishes / secs, errs_ - errs_reported_, report_.drain_max,
        static_cast<unsigned>(ladder_.current().quality), shrinking ? "s" : "",
        report_.hop_sum_ms / std::max<std::uint64_t>(report_.jpegs, 1), report_.hop_max_ms, report_.starve_max_ms,
        report_.gap_max_ms));
    // errs_ itself is never reset, because the thinning of the log depends on the running total;
    // the line shows the difference from this mark.
    errs_reported_ = errs_;
    report_ = {};
    report_start_ = now;
  }

  void encode_and_publish(rc_codec::DecodedPicture picture) {
    const Clock::time_point t_enc = opt_.now();
    // A copy, so that this picture is handled by one rung throughout, although step() may change
    // the ladder below.
    const JpegRung rung = ladder_.current();
    // A limit of 0 means no limit, and a picture exactly as wide as the limit is not scaled.
    if (rung.max_width != 0 && picture.width > rung.max_width) {
      picture = downscale_i420(picture.i420, picture.width, picture.height, rung.max_width);
    }
    std::vector<std::uint8_t> jpeg;
    try {
      jpeg = compressor_->compress(picture, rung.quality);
    } catch (const JpegError& e) {
      // A failed compression drops this picture only. No keyframe is requested, since the decoder
      // is not affected, and neither the ladder nor the publish times are touched.
      ++errs_;
      if (logged_failure(errs_)) {
        opt_.log(fmt::format("[viewer] jpeg compress failed: {}", e.what()));
      }
      return;
    }
    const Clock::time_point t_done = opt_.now();
    // Scaling is included, so the ladder judges the whole cost of a picture at the current rung.
    const std::uint64_t hop = ms_between(t_enc, t_done);
    // The change applies from the next picture on; this one is already compressed.
    if (ladder_.step(hop, ms_between(start_, t_done))) {
      opt_.log(jpeg_ladder_line(ladder_));
    }
    report_.hop_max_ms = std::max(report_.hop_max_ms, hop);
    report_.hop_sum_ms += hop;

    // Only the JPEG is moved away. The picture stays here for the callback, which sees it after
    // any scaling.
    slot_->publish(std::move(jpeg));
    if (opt_.on_picture) {
      opt_.on_picture(
          PictureSeen{PictureSeen::Stage::published, picture.i420, picture.width, picture.height, opt_.now()});
    }

    ++second_.publishes;
    ++report_.publishes;
    const Clock::time_point now = opt_.now();
    const std::uint64_t gap = ms_between(last_publish_, now);
    second_.gap_max_ms = std::max(second_.gap_max_ms, gap);
    report_.gap_max_ms = std::max(report_.gap_max_ms, gap);
    last_publish_ = now;
    ++report_.jpegs;
  }

  SampleReceiver samples_;
  KeyframeSender keyframes_;
  std::shared_ptr<FrameSlot> slot_;
  // Must be declared before ladder_: members are initialised in declaration order, and the ladder
  // is built from opt_.ladder after the options have been moved in here.
  DecodeThreadOptions opt_;
  rc_codec::Vp8Decoder decoder_;
  std::unique_ptr<JpegCompressor> compressor_;
  JpegLadder ladder_;
  bool diag_ = false;
  Clock::time_point start_, last_publish_, second_start_, report_start_;
  std::uint64_t errs_ = 0;
  std::uint64_t errs_reported_ = 0;
  SecondWindow second_;
  ReportWindow report_;
};

}  // namespace

// Defined here so that users of the header do not need the codec types.
struct DecodeTools::Parts {
  rc_codec::Vp8Decoder decoder;
  std::unique_ptr<JpegCompressor> compressor;
};

DecodeTools::DecodeTools(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
// The moves and the destructor are defaulted here and not in the header, because destroying the
// owned Parts needs its full definition.
DecodeTools::DecodeTools(DecodeTools&&) noexcept = default;
DecodeTools& DecodeTools::operator=(DecodeTools&&) noexcept = default;
DecodeTools::~DecodeTools() = default;

// Reports a setup failure as a result in place of an exception. The decoder is made first, so its
// error is the one reported if both would fail.
runtime::Result<DecodeTools> DecodeTools::create() {
  std::optional<rc_codec::Vp8Decoder> decoder;
  try {
    decoder.emplace();
  } catch (const std::exception& e) {
    return runtime::error(fmt::format("VP8 decoder init failed: {}", e.what()));
  }
  std::unique_ptr<JpegCompressor> compressor;
  try {
    compressor = std::make_unique<JpegCompressor>();
  } catch (const JpegError& e) {
    return runtime::error(fmt::format("turbojpeg init failed: {}", e.what()));
  }
  return DecodeTools(std::make_unique<Parts>(Parts{std::move(*decoder), std::move(compressor)}));
}

// Blocks its caller until the samples end. The tools are used up: decoder and compressor move into
// the loop and are destroyed with it.
void viewer_decode_thread(DecodeTools tools, SampleReceiver samples, KeyframeSender keyframes,
                          std::shared_ptr<FrameSlot> slot, DecodeThreadOptions options) {
  DecodeLoop loop(std::move(samples), std::move(keyframes), std::move(slot), std::move(options),
                  std::move(tools.parts().decoder), std::move(tools.parts().compressor));
  loop.run();
}

// Creates the tools on the calling thread. If that fails, the reason is logged and the call
// returns without having taken a sample or published anything.
void viewer_decode_thread(SampleReceiver samples, KeyframeSender keyframes, std::shared_ptr<FrameSlot> slot,
                          DecodeThreadOptions options) {
  auto tools = DecodeTools::create();
  if (!tools) {
    options.log(fmt::format("[viewer] {}", tools.error()));
    return;
  }
  viewer_decode_thread(std::move(*tools), std::move(samples), std::move(keyframes), std::move(slot),
                       std::move(options));
}

}  // namespace kelvora
