#include "rc-net/cc/twcc_feedback.h"

#include <iterator>
#include <utility>

namespace rc_net {

std::vector<TwccResult> drain_twcc(TwccFeedback& feedback) {
  auto guard = feedback.results.lock();
  return std::exchange(*guard, {});
}

std::uint64_t twcc_total(const TwccFeedback& feedback) { return feedback.total.load(); }

// Called for every packet sent: only the first one writes the flag the rate control reads.
void twcc_note_media_sent(TwccFeedback& feedback) {
  if (!feedback.media_sent.load(std::memory_order_relaxed)) feedback.media_sent.store(true);
}

bool twcc_media_sent(const TwccFeedback& feedback) { return feedback.media_sent.load(); }

void twcc_publish(TwccFeedback& feedback, std::vector<TwccResult> results) {
  if (results.empty()) return;
  // Counted before the append: a reader of the total may see results that are not queued yet, never the
  // other way round.
  feedback.total.fetch_add(results.size());
  auto guard = feedback.results.lock();
  auto& queue = *guard;
  queue.insert(queue.end(), std::make_move_iterator(results.begin()), std::make_move_iterator(results.end()));
  if (queue.size() > twcc_results_cap) queue.erase(queue.begin(), queue.end() - twcc_results_cap);
}

}  // namespace rc_net
