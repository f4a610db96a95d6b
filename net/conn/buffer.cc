/*
 * Keeps the bytes contiguous from the start of one block, so growth copies them and a partial
 * removal shifts them; pointers into the block last only until it grows or is released.
 */
#include "net/conn/buffer.h"

#include <algorithm>
#include <cstring>

#include "net/stack/exceptions.h"

namespace kestro {

void TIdBuffer::Reserve(std::size_t capacity) {
  if (capacity <= capacity_) return;
  // Growing by at least half keeps repeated small appends cheap: at capacity 100, a request for
  // 101 allocates 150.
  const std::size_t grown = std::max(capacity, capacity_ + capacity_ / 2);
  std::unique_ptr<char[]> block(new char[grown]);  // left uninitialised on purpose
  if (size_ > 0) std::memcpy(block.get(), data_.get(), size_);
  data_ = std::move(block);
  capacity_ = grown;
}

void TIdBuffer::Append(const void* bytes, std::size_t count) {
  if (count == 0) return;
  // The source must lie outside this buffer, since AppendSpace may free the old block before the
  // copy.
  std::memcpy(AppendSpace(count), bytes, count);
  Commit(count);
}

char* TIdBuffer::AppendSpace(std::size_t count) {
  Reserve(size_ + count);
  return data_.get() + size_;
}

void TIdBuffer::Resize(std::size_t size) {
  Reserve(size);
  size_ = size;
}

void TIdBuffer::RemoveFront(std::int32_t count) {
  if (count < 0 || static_cast<std::size_t>(count) > size_) throw EIdNotEnoughDataInBuffer();
  const auto n = static_cast<std::size_t>(count);
  if (n == size_) {
    Clear();
    return;
  }
  // Source and destination may overlap, which memcpy does not allow.
  std::memmove(data_.get(), data_.get() + n, size_ - n);
  size_ -= n;
}

void TIdBuffer::Clear() {
  data_.reset();
  size_ = 0;
  capacity_ = 0;
}

}  // namespace kestro
