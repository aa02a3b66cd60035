#pragma once
// Blocks of memory for handing accepted sockets to their workers. The hand-over is allocated
// on the listener's thread and freed on the worker's; with the ordinary heap, a burst of
// connections would leave its blocks, and whatever came to lie between them, in the listener
// thread's heap long after the connections have gone. Kept here for the next hand-over, the
// listener's heap holds only as many blocks as were ever in flight at once. Internal to the net
// module.
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace korvel::net::detail {

class HandoverBlocks {
 public:
  static constexpr std::size_t kSize = 1024;

  HandoverBlocks() = default;
  HandoverBlocks(const HandoverBlocks&) = delete;
  HandoverBlocks& operator=(const HandoverBlocks&) = delete;
  ~HandoverBlocks();

  void* take();
  void give_back(void* block) noexcept;

 private:
  std::mutex mutex_;
  std::vector<void*> free_;
};

// Takes its blocks from HandoverBlocks; what does not fit one comes from the ordinary heap.
template <class T>
class HandoverAllocator {
 public:
  using value_type = T;

  explicit HandoverAllocator(std::shared_ptr<HandoverBlocks> blocks) : blocks_(std::move(blocks)) {}
  template <class U>
  HandoverAllocator(const HandoverAllocator<U>& other) : blocks_(other.blocks_) {}

  T* allocate(std::size_t n) {
    if (!fits(n)) return static_cast<T*>(::operator new(n * sizeof(T)));
    return static_cast<T*>(blocks_->take());
  }

  void deallocate(T* p, std::size_t n) noexcept {
    if (!fits(n)) {
      ::operator delete(p);
      return;
    }
    blocks_->give_back(p);
  }

  template <class U>
  bool operator==(const HandoverAllocator<U>& other) const noexcept {
    return blocks_ == other.blocks_;
  }

 private:
  template <class U>
  friend class HandoverAllocator;

  static bool fits(std::size_t n) {
    return n * sizeof(T) <= HandoverBlocks::kSize && alignof(T) <= alignof(std::max_align_t);
  }

  std::shared_ptr<HandoverBlocks> blocks_;
};

}  // namespace korvel::net::detail
