/*
 * Recycles fixed-size blocks through a mutex-guarded free list: take reuses the block given back
 * last or allocates kSize fresh bytes, and the destructor frees every block still kept.
 */
#include "net/handover_allocator.hpp"

namespace korvel::net::detail {

HandoverBlocks::~HandoverBlocks() {
  for (void* block : free_) ::operator delete(block);
}

void* HandoverBlocks::take() {
  {
    std::lock_guard lock(mutex_);
    if (!free_.empty()) {
      void* block = free_.back();
      free_.pop_back();
      return block;
    }
  }
  return ::operator new(kSize);
}

void HandoverBlocks::give_back(void* block) noexcept {
  // If push_back throws while growing the list, the block goes straight back to the heap instead
  // of escaping noexcept.
  try {
    std::lock_guard lock(mutex_);
    free_.push_back(block);
    return;
  } catch (...) {
  }
  ::operator delete(block);
}

}  // namespace korvel::net::detail
