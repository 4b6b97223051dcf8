#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

// A value that one writer replaces as a whole and many threads read, such as a compiled rule set.
namespace vigil::base {

// Readers keep a per-thread copy of the current reference, refreshed only after a Store, so they
// never contend with one another on a lock or a reference count.
template <class T>
class Published {
 public:
  Published() : id_(NextId()) {}
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

  // The current value, or null before the first Store. The pointer stays valid until this
  // thread's next Load of any Published<T>.
  const T* Load() const {
    const uint64_t version = version_.load(std::memory_order_acquire);
    Cache& c = cache_;
    if (c.owner != id_ || c.version != version) {
      std::lock_guard lock(mu_);
      c.value = value_;
      c.version = version_.load(std::memory_order_relaxed);
      c.owner = id_;
    }
    return c.value.get();
  }

  // The current value, held for as long as the caller keeps it.
  std::shared_ptr<const T> Get() const {
    std::lock_guard lock(mu_);
    return value_;
  }

  void Store(std::shared_ptr<const T> value) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
    version_.fetch_add(1, std::memory_order_release);
  }

 private:
  struct Cache {
    uint64_t owner = 0;
    uint64_t version = 0;
    std::shared_ptr<const T> value;
  };
  static uint64_t NextId() {
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
  }

  static inline thread_local Cache cache_;
  const uint64_t id_;
  mutable std::mutex mu_;
  std::shared_ptr<const T> value_;  // guarded by mu_
  std::atomic<uint64_t> version_{0};
};

}  // namespace vigil::base
