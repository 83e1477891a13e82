// Work that must be done however a scope ends: a halt or a run-time error leaves a function by
// unwinding, and what the function holds (a cache, a handle, a lock) must not outlive it.
#pragma once

#include <utility>

namespace tambix {

// Runs `action` when the guard leaves its scope, by return or by unwinding:
//
//   ScopeExit close_at_end([&] { CloseFile(f.File); });
//
// Dismiss() cancels the action once the scope has no more need of it (the work it would undo has
// been finished or handed on). The action runs inside a destructor, so it must not end the
// program itself.
template <typename Action>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(Action action) : action_(std::move(action)) {}
  ~ScopeExit() {
    if (armed_) action_();
  }
  void Dismiss() { armed_ = false; }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ScopeExit(ScopeExit&&) = delete;
  ScopeExit& operator=(ScopeExit&&) = delete;

 private:
  Action action_;
  bool armed_ = true;
};

}  // namespace tambix
