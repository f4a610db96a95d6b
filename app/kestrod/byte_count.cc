/*
 * Moves each direction's work count into `count` once it reaches 2^30, so that one further step of
 * up to 2^30 bytes still fits in 32 bits.
 */
#include "app/kestrod/byte_count.h"

namespace kestro {

void StartByteCount(TIdComponent& counted, const std::shared_ptr<ByteCount>& count) {
  counted.StartWork(TWorkMode::wkRead, 0);
  counted.StartWork(TWorkMode::wkWrite, 0);
  counted.OnWork = [count](TIdComponent& sender, TWorkMode mode, std::int32_t total) {
    if (total < ByteCountFoldAt) return;
    count->folded[static_cast<int>(mode)] += total;
    sender.FinishWork(mode);
    sender.StartWork(mode, 0);
  };
}

}  // namespace kestro
