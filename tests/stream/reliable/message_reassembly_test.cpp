/*
 * Tests MessageReassembly, which joins fragments into messages. Each fragment starts with a flag
 * byte, kFragmentMore when more follow, and add returns kMessage with the joined bytes once a
 * fragment without that flag ends a non-empty message. A message growing past 1 MiB (1048576
 * bytes) is reported once as kOversized, and its remaining fragments up to its final one are
 * dropped; the next message is then built whole. Reassemble feeds a list of pieces to one instance
 * and records each result, and the table of cases covers joining, empty input and the limit.
 */
#include "stream/reliable/message_reassembly.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kx::stream {
namespace {

using Result = MessageReassembly::Result;

// A fragment: the flag byte (more follow or not), then `n` copies of `fill`.
struct Piece {
  bool more;
  size_t n;
  char fill;
  bool empty = false;  // no flag byte at all
};

// What came out of one run: each message as its first byte and length, and
// how many oversized drops were reported.
struct Outcome {
  std::vector<std::string> messages;  // "<first byte>:<length>"
  int oversized = 0;
};

Outcome Reassemble(const std::vector<Piece>& pieces) {
  MessageReassembly reassembly;
  Outcome outcome;
  for (const Piece& p : pieces) {
    std::vector<uint8_t> fragment;
    if (!p.empty) {
      // The flag is kFragmentMore or zero; no other flag value is tried.
      fragment.push_back(p.more ? kFragmentMore : 0);
      fragment.insert(fragment.end(), p.n, static_cast<uint8_t>(p.fill));
    }
    // A fresh output vector for each fragment, so a message seen here came from this add call.
    std::vector<uint8_t> message;
    switch (reassembly.add(fragment.data(), fragment.size(), message)) {
      case Result::kMessage: {
        // Every piece of one message uses one fill byte, so a differing byte means fragments of
        // two messages were joined.
        for (uint8_t b : message) EXPECT_EQ(b, message[0]) << "bytes of two messages mixed";
        outcome.messages.push_back(std::string(1, static_cast<char>(message[0])) + ":" +
                                   std::to_string(message.size()));
        break;
      }
      case Result::kOversized: ++outcome.oversized; break;
      case Result::kNone: break;
    }
  }
  return outcome;
}

// 1 MiB in 1100-byte fragments is 953 full ones and 276 bytes.
std::vector<Piece> Message(size_t bytes, char fill) {
  std::vector<Piece> pieces;
  // Full fragments are 1100 bytes with the more flag; the remainder, possibly 0 bytes, goes in a
  // final fragment without it.
  while (bytes > 1100) {
    pieces.push_back({true, 1100, fill});
    bytes -= 1100;
  }
  pieces.push_back({false, bytes, fill});
  return pieces;
}

std::vector<Piece> Fulls(size_t count, char fill) {
  // Full fragments only, with no final fragment to end the message.
  return std::vector<Piece>(count, Piece{true, 1100, fill});
}

std::vector<Piece> Join(std::initializer_list<std::vector<Piece>> parts) {
  std::vector<Piece> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

TEST(MessageReassembly, JoinsFragmentsAndKeepsTheLimit) {
  struct Case {
    std::vector<Piece> pieces;
    std::vector<std::string> messages;
    int oversized;
    const char* fault;
  };
  // Worked sizes: 1048577 is 953 full fragments and a 277-byte last one, which crosses the limit;
  // 1 MiB + 2200 is 955 full and 276, crossing on the 954th; Fulls(954) holds 1049400 bytes, so
  // its last fragment crosses and the later 10-byte final fragment only ends the dropped message.
  const Case cases[] = {
      {{{false, 5, 'a'}}, {"a:5"}, 0, "one fragment, one message"},
      {{{true, 1100, 'a'}, {false, 1, 'a'}}, {"a:1101"}, 0, "fragments joined"},
      {{{true, 3, 'a'}, {false, 0, 0, true}, {false, 2, 'a'}}, {"a:5"}, 0,
       "a fragment without a flag byte is skipped"},
      {{{false, 0, 'a'}, {true, 0, 'a'}, {false, 0, 'a'}, {false, 1, 'b'}}, {"b:1"}, 0,
       "empty messages are not delivered"},
      {Message(1048576, 'a'), {"a:1048576"}, 0, "exactly 1 MiB passes"},
      {Join({Message(1048577, 'a'), {{false, 4, 'b'}}}), {"b:4"}, 1,
       "crossing on the last fragment drops only it"},
      {Join({Message(1048576 + 2200, 'a'), {{false, 4, 'b'}}}), {"b:4"}, 1,
       "the tail after the crossing fragment is not a message of its own"},
      {Join({{{true, 1100, 'a'}}, Message(1048576, 'a'), Message(7, 'b')}), {"b:7"}, 1,
       "the message after an oversized one is kept whole"},
      {Join({Fulls(954, 'a'), {{false, 0, 0, true}, {false, 10, 'a'}}, Message(3, 'b')}), {"b:3"}, 1,
       "an empty fragment does not end the discarding"},
      {Join({Message(2 * 1048576, 'a'), Message(1048577, 'b'), Message(9, 'c')}), {"c:9"}, 2,
       "one warning per oversized message"},
  };
  // Each case runs on a fresh MessageReassembly inside Reassemble, so no state carries between
  // cases.
  for (const Case& c : cases) {
    const Outcome outcome = Reassemble(c.pieces);
    EXPECT_EQ(outcome.messages, c.messages) << c.fault;
    EXPECT_EQ(outcome.oversized, c.oversized) << c.fault;
  }
}

}  // namespace
}  // namespace kx::stream
