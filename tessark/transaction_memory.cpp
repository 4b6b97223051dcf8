// The transaction's memory accounting: the bytes it holds for evaluation, counted against the
// instance's transaction memory limit, and evaluation stopped when the limit is reached.

#include "tessark/transaction.h"

namespace tessark {

int64_t Transaction::MemoryInUse() const {
  int64_t n = variables_.StoredBytes() + matched_bytes_ + pending_match_bytes_;
  if (scratch_) {
    n += scratch_->cache.Bytes() + scratch_->scans.bytes +
         static_cast<int64_t>(
             scratch_->transform_out.capacity() + scratch_->transform_spare.capacity() +
             scratch_->transform_scratch.capacity() + scratch_->selection_arena.Held() +
             scratch_->selection.capacity() * sizeof(collection::ValueRef));
  }
  return n;
}

void Transaction::AbortForMemory(int64_t more) {
  Abort(vigil::Error(fmt::format("transaction memory limit reached: {} bytes in use, limit {}",
                                 MemoryInUse() + more, memory_limit_),
                     vigil::ErrorKind::kResourceLimit),
        false);
}

}  // namespace tessark
