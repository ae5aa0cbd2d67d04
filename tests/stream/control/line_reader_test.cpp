#include "stream/control/line_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kx::stream {
namespace {

// Every line the reader gives until it says false.
std::vector<std::string> Drain(ControlLineReader& r) {
  std::vector<std::string> lines;
  std::string line;
  for (int guard = 0; guard < 100 && r.readLine(line); ++guard) lines.push_back(line);
  return lines;
}

using Lines = std::vector<std::string>;

TEST(ControlLineReader, TakesTheFirstMessageWhole) {
  const struct {
    std::string text;
    Lines open;    // what comes while input is open
    Lines closed;  // what comes after closeInput
    const char* fault;
  } cases[] = {
      {"{\n  \"role\": \"host\",\n  \"a\": [\n    1\n  ]\n}\n{\"c\":\"list\"}\n",
       {"{\n  \"role\": \"host\",\n  \"a\": [\n    1\n  ]\n}", "{\"c\":\"list\"}"},
       {},
       "an indented first object must be one message"},
      {"\n\r\n  {\"c\":\"list\"}  \r\n", {"{\"c\":\"list\"}"}, {}, "blank lines before"},
      {"hello\n{\"c\":\"list\"}\n", {}, {"hello\n{\"c\":\"list\"}"},
       "text before the object is no object, even with one after it"},
      {"{\"c\":\"list\"}", {}, {"{\"c\":\"list\"}"}, "unterminated object waits for close"},
      {"[1,2]\n", {}, {"[1,2]"}, "an array is not a first message"},
      {" \n\t\n", {}, {}, "only blanks give nothing"},
      {"", {}, {}, "empty buffer"},
  };
  for (const auto& c : cases) {
    ControlLineReader r;
    r.buffer = c.text;
    EXPECT_EQ(Drain(r), c.open) << c.fault;
    r.closeInput();
    EXPECT_EQ(Drain(r), c.closed) << c.fault;
    EXPECT_TRUE(r.buffer.empty()) << c.fault;
  }
}

TEST(ControlLineReader, SplitsLinesAfterTheFirst) {
  ControlLineReader r;
  r.buffer = "{}\nfirst\n\n  second \r\nthird";
  EXPECT_EQ(Drain(r), (Lines{"{}", "first", "second"}));
  EXPECT_TRUE(r.synced);
  EXPECT_EQ(r.buffer, "third") << "an unterminated line waits";
  r.buffer += "  ";
  r.closeInput();
  EXPECT_EQ(Drain(r), (Lines{"third"}));

  // Lines after the first are not checked for JSON; blank rests give nothing.
  ControlLineReader s;
  s.buffer = "{}\n{not json\n \r\n";
  EXPECT_EQ(Drain(s), (Lines{"{}", "{not json"}));
  s.buffer = "   ";
  s.closeInput();
  EXPECT_EQ(Drain(s), Lines{});
  EXPECT_TRUE(s.buffer.empty());
}

TEST(ControlLineReader, WaitsForTheNewlineAcrossArrivals) {
  // The same text arriving in every split of two pieces gives the same lines.
  const std::string text = "{\n \"a\": 1\n}\n{\"c\":\"list\"}\r\n{\"c\":\"dropPeer\",\"id\":2}\n";
  const Lines expected = {"{\n \"a\": 1\n}", "{\"c\":\"list\"}", "{\"c\":\"dropPeer\",\"id\":2}"};
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    ControlLineReader r;
    r.buffer = text.substr(0, cut);
    Lines got = Drain(r);
    r.buffer += text.substr(cut);
    const Lines rest = Drain(r);
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(got, expected) << "cut at " << cut;
  }

  // A complete-looking object is not taken before its "\n".
  ControlLineReader r;
  r.buffer = "{\"c\":";
  EXPECT_EQ(Drain(r), Lines{});
  r.buffer += "\"list\"}";
  EXPECT_EQ(Drain(r), Lines{});
  EXPECT_FALSE(r.synced);
  r.buffer += "\n";
  EXPECT_EQ(Drain(r), (Lines{"{\"c\":\"list\"}"}));
}

}  // namespace
}  // namespace kx::stream
