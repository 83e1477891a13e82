// Work that must be done however a scope ends: a halt or a run-time error leaves a function by
// unwinding, and what the function holds (a cache, a handle, a lock) must not outlive it.
#pragma once

#include <utility>

namespace tambix {

// Runs `action` when the guard leaves its scope, by return or by unwinding:
//
//   ScopeExit close_at_end([&] { CloseFile(f.File); });
//
// The action runs inside a destructor, so it must not end the program itself.
template <typename Action>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(Action action) : action_(std::move(action)) {}
  ~ScopeExit() { action_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ScopeExit(ScopeExit&&) = delete;
  ScopeExit& operator=(ScopeExit&&) = delete;

 private:
  Action action_;
};

}  // namespace tambix
