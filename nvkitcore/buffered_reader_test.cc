#include "nvkitcore/buffered_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace nvkitcore {
namespace {

// A stream of `total` numbered bytes that hands out at most `per_read` of them a read.
class CountingStream final : public ByteStream {
 public:
  CountingStream(std::size_t total, std::size_t per_read) : left_(total), per_read_(per_read) {}
  backup::utils::Result<std::size_t> Read(char* data, std::size_t size) override {
    if (left_ == 0) return ErrEndOfStream();
    const std::size_t n = std::min({size, per_read_, left_});
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<char>(next_++);
    left_ -= n;
    return n;
  }
  backup::utils::Error WriteAll(const char*, std::size_t) override { return {}; }
  backup::utils::Error Close() override { return {}; }
  std::string LocalAddr() const override { return "127.0.0.1:1"; }

 private:
  std::size_t left_;
  const std::size_t per_read_;
  unsigned char next_ = 0;
};

// A stream that brings little at a time keeps the small buffer; one that fills it each
// time has it doubled, up to the largest size. Either way the bytes come in order.
TEST(BufferedReaderTest, TheBufferGrowsOnlyOnAStreamThatKeepsItFull) {
  struct Case {
    std::size_t per_read;
    std::size_t capacity;
  };
  for (const Case& c : {Case{100, BufferedReader::kDefaultSize}, Case{1 << 20, 64 << 10}}) {
    SCOPED_TRACE(c.per_read);
    CountingStream stream(1 << 20, c.per_read);
    BufferedReader reader(&stream, 64 << 10);
    unsigned char expected = 0;
    for (int i = 0; i < 5000; ++i) {
      char piece[50];
      ASSERT_FALSE(reader.ReadFull(piece, sizeof piece));
      for (char byte : piece) ASSERT_EQ(static_cast<unsigned char>(byte), expected++);
    }
    EXPECT_EQ(reader.Capacity(), c.capacity);
  }
}

}  // namespace
}  // namespace nvkitcore
