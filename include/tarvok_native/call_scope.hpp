// The per-call state scope: a module's bound functions run with their own
// import's state made current on the calling thread, and the previous one
// restored after, so calls between two imports of a module nest correctly.
// Nothing here outlives the call; the state itself is the module's own.
#pragma once

namespace tarvok_native {

// One current-state slot per thread and per State type (each module has its
// own State type, so modules never share a slot).
template <typename State>
class CallScope {
  public:
    explicit CallScope(State* state) : slot_(&current_), saved_(*slot_) { *slot_ = state; }
    ~CallScope() { *slot_ = saved_; }
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

    // The state of the innermost scope on this thread, or null outside any.
    static State* current() { return current_; }

  private:
    // The slot's address is taken once: each thread-local access from a
    // loaded module is a call.
    State** slot_;
    State* saved_;
    inline static thread_local State* current_ = nullptr;
};

}  // namespace tarvok_native
