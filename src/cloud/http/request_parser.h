// Reading the head of one HTTP/1.1 request from the bytes a connection has
// received so far. The server feeds it its receive buffer and acts on the
// verdict; no sockets, clocks or threads are involved, so every framing
// rule can be tested and fuzzed on plain bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace kx {

// A header block that has not ended within this many bytes is refused.
inline constexpr size_t kHttpMaxHeadBytes = 65536;

enum class HttpHeadStatus {
  NeedMore,    // no blank line yet and the limit not reached: read more bytes
  Parsed,      // the head is complete and acceptable; see HttpRequestHead
  Refused,     // malformed or too large: close the connection without a reply
  BadRequest,  // ambiguous body framing: answer 400, then close
};

// The parts of a request head the server needs.
struct HttpRequestHead {
  std::string method;   // as sent
  std::string target;   // as sent, query string included
  std::string version;  // the rest of the request line after the second blank
  // Names lower-cased (not trimmed), values trimmed; a repeated name keeps
  // its last value.
  std::map<std::string, std::string> headers;
  uint64_t contentLength = 0;  // 0 when absent
  bool keepAlive = false;      // whether the connection stays open after the reply
  size_t headBytes = 0;        // bytes of the head including the blank line
};

// Examines bytes, which begin at the start of a request. searchFrom is a
// hint: the caller already knows no blank line ("\r\n\r\n") starts before
// that offset (pass 0 when unsure). On Parsed, out holds the head and the
// body is the contentLength bytes after out.headBytes (not yet checked to be
// there). A Content-Length above maxBody gives Refused; a Transfer-Encoding
// header, a Content-Length that is not a plain decimal number, or two
// different Content-Length values give BadRequest. On every status other
// than Parsed, out is left in an unspecified state. Never throws except for
// an exhausted allocation.
HttpHeadStatus ParseHttpRequestHead(std::string_view bytes, uint64_t maxBody,
                                    HttpRequestHead& out, size_t searchFrom = 0);

}  // namespace kx
