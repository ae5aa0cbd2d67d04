/*
 * Tests ParseHttpRequestHead with a body limit of kMaxBody on five points: how it splits the
 * request line and headers, how it stops at the blank line, how it waits for more input, how it
 * enforces the head and body limits, and which verdict each malformed head gets. Each test builds
 * raw bytes, parses them into an HttpRequestHead, and checks the status before the fields.
 */
#include "cloud/http/request_parser.h"

#include <gtest/gtest.h>

#include <string>

namespace kx {
namespace {

// Set so that the "body equal to limit" case (Content-Length 100) parses and the case one over it
// (101) is refused.
constexpr uint64_t kMaxBody = 100;

// Fixes the body limit for most tests; only the cut test calls the four-argument form with a
// resume offset.
HttpHeadStatus Parse(const std::string& bytes, HttpRequestHead& head) {
  return ParseHttpRequestHead(bytes, kMaxBody, head);
}

TEST(HttpRequestParser, SplitsRequestLineAndHeaders) {
  const std::string text =
      "POST /a%20b/c?x=1 HTTP/1.1\r\n"
      "Host: example\r\n"
      "X-Mixed-Case:   spaced value \t\r\n"
      "no colon here\r\n"
      "X-Twice: first\r\n"
      "x-twice: second\r\n"
      "Content-Length: 5\r\n"
      "\r\n"
      "hello";
  HttpRequestHead head;
  ASSERT_EQ(Parse(text, head), HttpHeadStatus::Parsed);
  EXPECT_EQ(head.method, "POST");
  EXPECT_EQ(head.target, "/a%20b/c?x=1");
  EXPECT_EQ(head.version, "HTTP/1.1");
  // headBytes runs through the blank line but stops before the body, so the five bytes of "hello"
  // are left out.
  EXPECT_EQ(head.headBytes, text.size() - 5);
  EXPECT_EQ(head.contentLength, 5u);
  // Header names are lowercased and values lose their surrounding spaces and tab. The line without
  // a colon is dropped, and of the two x-twice lines the later one wins.
  const std::map<std::string, std::string> expected = {
      {"host", "example"},
      {"x-mixed-case", "spaced value"},
      {"x-twice", "second"},
      {"content-length", "5"},
  };
  EXPECT_EQ(head.headers, expected);
}

TEST(HttpRequestParser, RequestLineWithoutHeadersGivesNoHeaders) {
  HttpRequestHead head;
  ASSERT_EQ(Parse("GET / HTTP/1.1\r\n\r\n", head), HttpHeadStatus::Parsed);
  EXPECT_TRUE(head.headers.empty());
  EXPECT_EQ(head.contentLength, 0u);
}

TEST(HttpRequestParser, LeavesAFollowingRequestUntouched) {
  const std::string first = "GET /1 HTTP/1.1\r\nContent-Length: 2\r\n\r\nab";
  const std::string second = "GET /2 HTTP/1.1\r\n\r\n";
  HttpRequestHead head;
  ASSERT_EQ(Parse(first + second, head), HttpHeadStatus::Parsed);
  EXPECT_EQ(head.target, "/1");
  // headBytes plus contentLength marks where the next pipelined request starts, so slicing there
  // and parsing again gives "/2".
  EXPECT_EQ(head.headBytes + head.contentLength, first.size());
  ASSERT_EQ(Parse((first + second).substr(first.size()), head), HttpHeadStatus::Parsed);
  EXPECT_EQ(head.target, "/2");
}

TEST(HttpRequestParser, NeedsMoreUntilTheBlankLineAtEveryCut) {
  const std::string text = "GET /x HTTP/1.1\r\nA: b\r\n\r\n";
  size_t searched = 0;
  for (size_t cut = 0; cut < text.size(); ++cut) {
    HttpRequestHead head;
    const std::string prefix = text.substr(0, cut);
    // The last argument is where the search may resume. It steps back three bytes from the
    // previous prefix end, because a "\r\n\r\n" cut across that end can have up to three of its
    // four bytes already searched. For example, after a 20-byte prefix the next call searches from
    // byte 17.
    EXPECT_EQ(ParseHttpRequestHead(prefix, kMaxBody, head, searched > 3 ? searched - 3 : 0),
              HttpHeadStatus::NeedMore)
        << "cut at " << cut;
    searched = prefix.size();
  }
  HttpRequestHead head;
  // Here searched is text.size() - 1, so the search resumes four bytes before the end and finds
  // the terminator.
  ASSERT_EQ(ParseHttpRequestHead(text, kMaxBody, head, searched - 3), HttpHeadStatus::Parsed);
  EXPECT_EQ(head.headers.at("a"), "b");
}

TEST(HttpRequestParser, HeadLimit) {
  const std::string start = "GET / HTTP/1.1\r\nX: ";
  HttpRequestHead head;
  // Without a blank line, the limit itself is still waited on; one byte more
  // is refused.
  EXPECT_EQ(Parse(start + std::string(kHttpMaxHeadBytes - start.size(), 'a'), head),
            HttpHeadStatus::NeedMore);
  EXPECT_EQ(Parse(start + std::string(kHttpMaxHeadBytes - start.size() + 1, 'a'), head),
            HttpHeadStatus::Refused);
  // A head that ends in the read that crossed the limit is accepted.
  EXPECT_EQ(Parse(start + std::string(kHttpMaxHeadBytes, 'a') + "\r\n\r\n", head),
            HttpHeadStatus::Parsed);
}

TEST(HttpRequestParser, Verdicts) {
  struct Case {
    const char* fault;
    std::string bytes;
    HttpHeadStatus status;
  };
  // The table separates two verdicts. A broken request line, or a length over kMaxBody or beyond
  // 64 bits, is Refused. Any Transfer-Encoding header, a blank before a colon, or a Content-Length
  // that is not one plain decimal value is BadRequest. The same length repeated is still accepted.
  const Case cases[] = {
      {"empty request line", "\r\n\r\n", HttpHeadStatus::Refused},
      {"no blank", "GET\r\n\r\n", HttpHeadStatus::Refused},
      {"one blank", "GET /x\r\n\r\n", HttpHeadStatus::Refused},
      {"blank is last character", "GET \r\n\r\n", HttpHeadStatus::Refused},
      {"no second blank after target", "GET /x\r\nHost: a b\r\n\r\n", HttpHeadStatus::Refused},
      {"body equal to limit", "PUT / HTTP/1.1\r\nContent-Length: 100\r\n\r\n",
       HttpHeadStatus::Parsed},
      {"body one over limit", "PUT / HTTP/1.1\r\nContent-Length: 101\r\n\r\n",
       HttpHeadStatus::Refused},
      {"length beyond 64 bits", "PUT / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n",
       HttpHeadStatus::Refused},
      {"leading zeros are still decimal", "PUT / HTTP/1.1\r\nContent-Length: 007\r\n\r\n",
       HttpHeadStatus::Parsed},
      {"same length twice", "PUT / HTTP/1.1\r\nContent-Length: 3\r\ncontent-length: 3\r\n\r\n",
       HttpHeadStatus::Parsed},
      {"chunked body", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
       HttpHeadStatus::BadRequest},
      {"any transfer coding", "POST / HTTP/1.1\r\ntransfer-encoding: identity\r\n\r\n",
       HttpHeadStatus::BadRequest},
      {"transfer coding beside a length",
       "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       HttpHeadStatus::BadRequest},
      {"blank before the colon", "POST / HTTP/1.1\r\nTransfer-Encoding : chunked\r\n\r\n",
       HttpHeadStatus::BadRequest},
      {"length with a blank before the colon", "POST / HTTP/1.1\r\nContent-Length : 3\r\n\r\n",
       HttpHeadStatus::BadRequest},
      {"length not a number", "POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n",
       HttpHeadStatus::BadRequest},
      {"length with trailing text", "POST / HTTP/1.1\r\nContent-Length: 3x\r\n\r\n",
       HttpHeadStatus::BadRequest},
      {"negative length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
       HttpHeadStatus::BadRequest},
      {"signed length", "POST / HTTP/1.1\r\nContent-Length: +3\r\n\r\n",
       HttpHeadStatus::BadRequest},
      {"empty length", "POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", HttpHeadStatus::BadRequest},
      {"list of lengths", "POST / HTTP/1.1\r\nContent-Length: 3, 3\r\n\r\n",
       HttpHeadStatus::BadRequest},
      {"two different lengths", "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n",
       HttpHeadStatus::BadRequest},
  };
  for (const Case& c : cases) {
    HttpRequestHead head;
    EXPECT_EQ(Parse(c.bytes, head), c.status) << c.fault;
  }
}

TEST(HttpRequestParser, KeepAlive) {
  struct Case {
    const char* version;
    const char* connection;  // nullptr: no header
    bool keepAlive;
  };
  // HTTP/1.1 keeps the connection alive unless the whole Connection value is "close", in any case,
  // so the list "keep-alive, close" still keeps it open. HTTP/1.0 keeps it open only when the
  // whole value is "keep-alive". Any version other than HTTP/1.0, such as "xHTTP/1.1y", is treated
  // like HTTP/1.1.
  const Case cases[] = {
      {"HTTP/1.1", nullptr, true},
      {"HTTP/1.1", "Close", false},
      {"HTTP/1.1", "keep-alive, close", true},
      {"HTTP/1.0", nullptr, false},
      {"HTTP/1.0", "Keep-Alive", true},
      {"HTTP/1.0", "keep-alive, x", false},
      {"xHTTP/1.1y", nullptr, true},
  };
  for (const Case& c : cases) {
    // Builds the request line from the case's version; no Host header is added, and none is needed
    // for the head to parse.
    std::string text = std::string("GET / ") + c.version + "\r\n";
    if (c.connection != nullptr) text += std::string("Connection: ") + c.connection + "\r\n";
    text += "\r\n";
    HttpRequestHead head;
    ASSERT_EQ(Parse(text, head), HttpHeadStatus::Parsed) << text;
    EXPECT_EQ(head.keepAlive, c.keepAlive) << text;
  }
}

}  // namespace
}  // namespace kx
