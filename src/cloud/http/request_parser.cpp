#include "cloud/http/request_parser.h"

#include <algorithm>
#include <limits>

#include "base/text.h"

namespace kx {
namespace {

constexpr std::string_view kBlankLine = "\r\n\r\n";
constexpr std::string_view kLineEnd = "\r\n";

// A plain decimal number: one or more ASCII digits and nothing else. A value
// beyond 64 bits saturates, which every body limit refuses.
bool ParsePlainDecimal(std::string_view text, uint64_t& value) {
  if (text.empty()) return false;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
  }
  return true;
}

}  // namespace

HttpHeadStatus ParseHttpRequestHead(std::string_view bytes, uint64_t maxBody,
                                    HttpRequestHead& out, size_t searchFrom) {
  const size_t end = bytes.find(kBlankLine, std::min(searchFrom, bytes.size()));
  if (end == std::string_view::npos) {
    // The limit is checked only while the blank line is missing, so a head
    // that ends within the read that crossed the limit is still accepted.
    return bytes.size() > kHttpMaxHeadBytes ? HttpHeadStatus::Refused
                                            : HttpHeadStatus::NeedMore;
  }
  const std::string_view block = bytes.substr(0, end);
  out = HttpRequestHead{};
  out.headBytes = end + kBlankLine.size();

  size_t lineEnd = block.find(kLineEnd);
  const std::string_view requestLine = block.substr(0, lineEnd);
  const size_t blank1 = requestLine.find(' ');
  if (blank1 == std::string_view::npos || blank1 + 1 >= requestLine.size()) {
    return HttpHeadStatus::Refused;
  }
  const size_t blank2 = requestLine.find(' ', blank1 + 1);
  if (blank2 == std::string_view::npos) return HttpHeadStatus::Refused;
  out.method = std::string(requestLine.substr(0, blank1));
  out.target = std::string(requestLine.substr(blank1 + 1, blank2 - blank1 - 1));
  out.version = std::string(requestLine.substr(blank2 + 1));

  bool sawTransferEncoding = false;
  bool sawContentLength = false;
  bool badContentLength = false;
  while (lineEnd != std::string_view::npos) {
    const size_t start = lineEnd + kLineEnd.size();
    lineEnd = block.find(kLineEnd, start);
    const std::string_view line = block.substr(start, lineEnd == std::string_view::npos
                                                          ? std::string_view::npos
                                                          : lineEnd - start);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = ToLower(std::string(line.substr(0, colon)));
    std::string value = Trim(line.substr(colon + 1));
    // Framing headers are recognised even with blanks around the name, since
    // a proxy in front may read them that way; disagreeing with it about where
    // a body ends would let one request hide inside another.
    const std::string bareName = Trim(name);
    if (bareName == "transfer-encoding") {
      sawTransferEncoding = true;
    } else if (bareName == "content-length") {
      uint64_t length = 0;
      if (bareName != name || !ParsePlainDecimal(value, length) ||
          (sawContentLength && length != out.contentLength)) {
        badContentLength = true;
      }
      sawContentLength = true;
      out.contentLength = length;
    }
    out.headers.insert_or_assign(std::move(name), std::move(value));
  }

  if (sawTransferEncoding || badContentLength) return HttpHeadStatus::BadRequest;
  if (out.contentLength > maxBody) return HttpHeadStatus::Refused;

  const auto connection = out.headers.find("connection");
  const std::string mode = connection == out.headers.end() ? std::string() : ToLower(connection->second);
  if (out.version.find("HTTP/1.1") != std::string::npos) {
    out.keepAlive = mode != "close";
  } else {
    out.keepAlive = mode == "keep-alive";
  }
  return HttpHeadStatus::Parsed;
}

}  // namespace kx
