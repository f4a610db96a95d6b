#pragma once
// TIdBuffer: a contiguous, growable block of bytes. Bytes are added at the
// end and taken from the front. Receives land directly in the free space at
// the end (AppendSpace/Commit), so a relayed chunk is not copied on its way
// into the buffer.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace kestro {

class TIdBuffer {
 public:
  TIdBuffer() = default;
  TIdBuffer(const TIdBuffer&) = delete;
  TIdBuffer& operator=(const TIdBuffer&) = delete;

  std::size_t Size() const { return size_; }
  std::size_t Capacity() const { return capacity_; }
  const char* Data() const { return data_.get(); }
  char* Data() { return data_.get(); }
  std::string_view View() const { return {data_.get(), size_}; }

  void Append(const void* bytes, std::size_t count);
  // Room for at least `count` more bytes after the current end; the caller
  // writes into it and then commits what it wrote.
  char* AppendSpace(std::size_t count);
  void Commit(std::size_t count) { size_ += count; }

  // Sets the size, keeping the bytes that fit (new bytes are unspecified).
  void Resize(std::size_t size);

  // Removes the first `count` bytes. More than Size() raises
  // EIdNotEnoughDataInBuffer and changes nothing; exactly Size() empties the
  // buffer and releases its block.
  void RemoveFront(std::int32_t count);

  // Empties the buffer and releases its block.
  void Clear();

 private:
  void Reserve(std::size_t capacity);

  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace kestro
