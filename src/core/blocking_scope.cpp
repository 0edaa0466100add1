#include "core/blocking_scope.h"

namespace tavolet::core {
namespace {

thread_local detail::BlockingObserver* thread_observer = nullptr;
// Nested scopes (a reply awaited while a lock is awaited) count once.
thread_local int scope_depth = 0;

}  // namespace

void detail::set_thread_blocking_observer(BlockingObserver* observer) {
  thread_observer = observer;
}

BlockingScope::BlockingScope() : observer_(scope_depth++ == 0 ? thread_observer : nullptr) {
  if (observer_) observer_->blocking_started();
}

BlockingScope::~BlockingScope() {
  --scope_depth;
  if (observer_) observer_->blocking_ended();
}

}  // namespace tavolet::core
