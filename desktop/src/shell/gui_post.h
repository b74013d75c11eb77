#pragma once
// Runs functions on the event-loop thread from any thread, for as long as the shell lives.

#include <functional>
#include <mutex>

class QObject;
class QThread;

namespace kelvora::shell {

class GuiPost {
 public:
  explicit GuiPost(QObject* target);

  // Queues the task for the event-loop thread; false once the shell is gone.
  bool post(std::function<void()> task);
  // Called on the event-loop thread before the target is destroyed; later posts fail.
  void detach();
  bool on_gui_thread() const;

 private:
  std::mutex mutex_;
  QObject* target_;
  QThread* thread_;
};

}  // namespace kelvora::shell
