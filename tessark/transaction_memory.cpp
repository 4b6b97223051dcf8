// The transaction's memory accounting: the bytes it holds for evaluation, counted against the
// instance's transaction memory limit, and evaluation stopped when the limit is reached. Every
// store that grows with the request counts its records and indexes as well as its texts.

#include "tessark/transaction.h"

namespace tessark {

int64_t Transaction::MemoryInUse() const {
  int64_t n = variables_.StoredBytes() + matched_bytes_ + pending_match_bytes_ + lists_bytes_ +
              removed_target_bytes_ +
              static_cast<int64_t>(rule_remove_by_id_.capacity() * sizeof(int));
  if (scratch_) {
    const EvalScratch& s = *scratch_;
    constexpr size_t kIndexEntry = sizeof(uint32_t);
    n += s.cache.Bytes() + s.scans.bytes +
         static_cast<int64_t>(s.transform_out.capacity() + s.transform_spare.capacity() +
                              s.transform_scratch.capacity() + s.selection_arena.Held() +
                              (s.selection.capacity() + s.prefilter_selection.capacity()) *
                                  sizeof(collection::ValueRef) +
                              s.cache.texts.used * sizeof(TextStore::Text) +
                              (s.cache.table.capacity() + s.cache.texts.table.capacity() +
                               s.scans.table.capacity()) *
                                  kIndexEntry);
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
