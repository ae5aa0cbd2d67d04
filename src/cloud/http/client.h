// The program's one HTTP client: a blocking call that sends one HTTP/1.1
// request over a fresh TCP connection (TLS for "https://"), reads the reply
// until the server closes, and returns its status and body. No connection
// reuse, redirects, proxies, cookies or compression.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kx {

struct HttpFetchResult {
  int32_t status = 0;  // from the reply's status line; 0 until a reply was read
  std::string body;    // the reply body, de-chunked when it was chunked
  std::string error;   // the transport error text; empty on success
};

// Extra request headers, written in the order given.
using HttpHeaderList = std::vector<std::pair<std::string, std::string>>;

// Sends method to url ("http://" or "https://", the host (an IPv6 literal in
// brackets), an optional ":port" (1 to 65535), an optional path with query)
// with "Connection: close", the extra headers and body, and reads the whole
// reply (at most a little over 4 MiB; the rest is cut). A POST, PATCH or PUT,
// or any request with a body, carries Content-Length and, unless a
// Content-Type header was given, "Content-Type: application/json".
//
// https verifies the server's certificate against the default trust store
// (SSL_CERT_FILE and SSL_CERT_DIR are honoured) and its name against the
// host, or its address when the host is an IP literal; TLS 1.2 at least.
//
// timeoutMs bounds each blocking step (connecting to one address, the TLS
// handshake, each send and each receive); a value below 1 counts as 1. A
// time-out while reading the reply ends the reply. Name resolution has no
// time limit of its own.
//
// Returns true when a reply with a status line was read, whatever its
// status; false on every transport failure with result.error set:
// "malformed URL <url>", "cannot resolve <host>", "cannot connect to
// <host>:<port>", "SSL_CTX_new", "SSL_new", "TLS to <host>: <reason>",
// "send to <host> failed", "no HTTP response from <host>". result is reset
// first. Reentrant: each call owns its socket and TLS objects.
bool HttpFetch(std::string_view url, std::string_view method, const HttpHeaderList& headers,
               std::string_view body, HttpFetchResult& result, int32_t timeoutMs);

}  // namespace kx
