// The buffered file of file transfer: a reader never writes.
#include "stream/files/transfer_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "file_transfer_harness.h"

namespace kx::stream {
namespace {

using namespace testing;

// The sender's source is read through a large read-ahead; closing it must
// not write that read-ahead back, even where the descriptor would allow it.
TEST(BufferedFile, ClosingAReaderWritesNothing) {
  TempDir dir;
  const std::string content = Pattern(1000);
  const struct {
    const char* why;
    int flags;
  } cases[] = {
      {"read-only descriptor", O_RDONLY},
      {"read-write descriptor", O_RDWR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const fs::path p = dir / "source";
    WriteBytes(p, content);
    BufferedFile file(UniqueFd(::open(p.c_str(), c.flags | O_CLOEXEC)));
    ASSERT_TRUE(file.isOpen());
    uint8_t head[10];
    ASSERT_EQ(file.read(head, sizeof head), sizeof head);
    EXPECT_TRUE(file.flush());
    EXPECT_TRUE(file.close());
    EXPECT_FALSE(file.isOpen());
    EXPECT_EQ(ReadBytes(p), content);
  }
}

}  // namespace
}  // namespace kx::stream
