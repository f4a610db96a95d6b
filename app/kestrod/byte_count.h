#pragma once
// Counting the bytes of one connection in each direction through its work
// counts, for the connection log. A work count is a 32-bit total, which a
// long connection would overflow after 2 GiB; the count is moved into a
// 64-bit total well before that and its phase started anew.

#include <cstdint>
#include <memory>

#include "net/conn/component.h"

namespace kestro {

struct ByteCount {
  std::int64_t folded[2] = {0, 0};  // per TWorkMode

  std::int64_t Total(const TIdComponent& counted, TWorkMode mode) const {
    return folded[static_cast<int>(mode)] + counted.Work(mode).WorkCount;
  }
};

// The work count at which it moves into the 64-bit total.
inline constexpr std::int32_t ByteCountFoldAt = 1 << 30;

// Opens a work phase in each direction on `counted` and sets its OnWork,
// which keeps `count` (held by the handler too) up to date. Only the
// thread that uses `counted` may call it.
void StartByteCount(TIdComponent& counted, const std::shared_ptr<ByteCount>& count);

}  // namespace kestro
