#include "gui_post.h"

#include <QMetaObject>
#include <QObject>
#include <QThread>

namespace kelvora::shell {

GuiPost::GuiPost(QObject* target) : target_(target), thread_(target->thread()) {}

bool GuiPost::post(std::function<void()> task) {
  // The lock keeps the target alive while the call is queued; once it is destroyed, Qt drops
  // the calls still queued for it.
  std::lock_guard lock(mutex_);
  if (!target_) return false;
  return QMetaObject::invokeMethod(target_, std::move(task), Qt::QueuedConnection);
}

void GuiPost::detach() {
  std::lock_guard lock(mutex_);
  target_ = nullptr;
}

bool GuiPost::on_gui_thread() const { return QThread::currentThread() == thread_; }

}  // namespace kelvora::shell
