// The record framing of a datagram: what the walk visits and where it ends.
#include "stream/session/record_walk.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kx::stream {
namespace {

// Each row gives a byte run, the expected visits as type digits, a colon and the body lengths, and
// how the walk ends; e.g. {3, 1, 9, 6, 0} is type 3 with the one body byte 9, then type 6 with
// none, giving 3,6:1,0.
TEST(WalkRecords, VisitsInOrderAndEndsAtMalformedLengths) {
  struct Row {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string visited;  // type digits, then ":" and the body lengths
    WalkEnd end;
  } rows[] = {
      {"empty", {}, "", WalkEnd::Done},
      {"two records", {3, 1, 9, 6, 0}, "3,6:1,0", WalkEnd::Done},
      {"two-byte length", [] {
         // 0x80 0x01 is LEB128 for 128: the low seven bits are 0 with the continuation bit set,
         // then 1 times 128.
         std::vector<uint8_t> v = {7, 0x80, 0x01};
         v.resize(3 + 128, 0);
         return v;
       }(), "7:128", WalkEnd::Done},
      {"body past the end", {3, 1, 9, 6, 2, 1}, "3:1", WalkEnd::Malformed},
      {"length cut off", {3, 1, 9, 6, 0x80}, "3:1", WalkEnd::Malformed},
      {"type without length", {3, 1, 9, 6}, "3:1", WalkEnd::Malformed},
      {"11-byte length", {6, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00},
       ":", WalkEnd::Malformed},
      {"length near 2^64", {6, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, ":",
       WalkEnd::Malformed},
      {"stop at close", {11, 1, 0, 6, 0}, "11:1", WalkEnd::Stopped},
  };
  for (const Row& row : rows) {
    std::string types, lengths;
    WalkEnd end = WalkRecords(row.bytes.data(), row.bytes.size(),
                              [&](uint8_t type, const uint8_t*, size_t len) {
                                types += (types.empty() ? "" : ",") + std::to_string(type);
                                lengths += (lengths.empty() ? "" : ",") + std::to_string(len);
                                // Returning false on kRecordClose is what ends the last row with
                                // Stopped after its single visit.
                                return type != kRecordClose;
                              });
    std::string visited = types + ":" + lengths;
    // With no visits the built string is just ":"; rows that expect "" accept that, while rows
    // that expect ":" still demand exactly no visits.
    if (row.visited.empty()) visited = types.empty() ? "" : visited;
    EXPECT_EQ(visited, row.visited) << row.name;
    EXPECT_EQ(end, row.end) << row.name;
  }
}

}  // namespace
}  // namespace kx::stream
