/*
 * Tests the tunnel ticket helpers. DecodeKeyText turns hex or base64 text into exactly n bytes,
 * ParseTunnelTicket fills a TunnelTicket from parsed JSON, and TunnelClient::OptionsFor derives
 * connection timings from an expiry time. Each test walks a table of cases. Outputs are first
 * seeded with stale values, so every case also checks that the function overwrites or clears them
 * instead of keeping them. Counting builds byte runs that are easy to recognise for the tables to
 * compare against.
 */
#include "cloud/tunnel/ticket.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/codec.h"
#include "base/text.h"
#include "cloud/tunnel/client.h"

namespace kx::cloud {
namespace {

using Bytes = std::vector<uint8_t>;

// Fills n bytes with from, from+1, and so on; the uint8_t cast wraps past 255, so Counting(3, 254)
// gives 254, 255, 0.
Bytes Counting(size_t n, uint8_t from = 0) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = uint8_t(from + i);
  return out;
}

// The text counts only if it decodes to exactly n bytes. Thirty-two 'g' characters are not hex,
// but they are valid base64 of 24 bytes, so the result is refused for n = 16 rather than accepted.
TEST(DecodeKeyText, HexOrBase64OfExactlyN) {
  const Bytes sixteen = Counting(16);
  const std::string hex = kx::HexEncode(sixteen, false);
  const std::string url = kx::Base64UrlEncode(sixteen);  // 22 characters
  // 0xfb 0xff ... gives both alphabets' 62 and 63.
  const Bytes high(16, 0xfb);
  // The ok flag is DecodeKeyText's expected return, and expected is the output buffer afterwards;
  // every failing case expects an empty buffer.
  struct Case {
    const char* name;
    std::string text;
    size_t n;
    bool ok;
    Bytes expected;
  } cases[] = {
      {"32 hex digits", hex, 16, true, sixteen},
      {"upper-case hex", kx::HexEncode(sixteen, true), 16, true, sixteen},
      {"22 base64url characters", url, 16, true, sixteen},
      {"padded standard base64", kx::Base64Encode(high), 16, true, high},
      {"unpadded url base64", kx::Base64UrlEncode(high), 16, true, high},
      {"31 hex digits are neither", hex.substr(1), 16, false, {}},
      {"2n characters that are not hex fall back to base64 (24 bytes)", std::string(32, 'g'), 16, false, {}},
      {"hex of the wrong size", kx::HexEncode(Counting(15), false), 16, false, {}},
      {"base64 of the wrong size", kx::Base64UrlEncode(Counting(17)), 16, false, {}},
      {"a 32-byte secret as hex", kx::HexEncode(Counting(32, 9), false), 32, true, Counting(32, 9)},
      {"a 32-byte secret as base64", kx::Base64UrlEncode(Counting(32, 9)), 32, true, Counting(32, 9)},
      {"empty", "", 16, false, {}},
      {"foreign characters", std::string(22, '!'), 16, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Seeded with three bytes. A failing case must then show that out was emptied, and a passing
    // case must show that it was replaced rather than appended to.
    Bytes out = {1, 2, 3};
    EXPECT_EQ(DecodeKeyText(c.text, c.n, out), c.ok);
    EXPECT_EQ(out, c.expected);
  }
}

// A missing port must default to 443 and a missing expiry to 0. The port may be a number or
// numeric text, but 0 and 70000 are refused, as are an empty or absent host, an id that is not 16
// bytes and a secret that is not 32 bytes.
TEST(ParseTunnelTicket, Fields) {
  const std::string idHex = kx::HexEncode(Counting(16), false);
  const std::string secretHex = kx::HexEncode(Counting(32, 100), false);
  struct Case {
    const char* name;
    std::string json;
    bool ok;
    uint16_t port;
    int64_t expiresAt;
  } cases[] = {
      {"every field", R"({"id":")" + idHex + R"(","secret":")" + secretHex +
                          R"(","host":"hub.example.net","port":8443,"expiresAt":1900000000})",
       true, 8443, 1900000000},
      {"port and expiry left out",
       R"({"id":")" + idHex + R"(","secret":")" + secretHex + R"(","host":"hub.example.net"})", true,
       443, 0},
      {"base64 id and secret",
       R"({"id":")" + kx::Base64UrlEncode(Counting(16)) + R"(","secret":")" +
           kx::Base64Encode(Counting(32, 100)) + R"(","host":"hub.example.net"})",
       true, 443, 0},
      {"port as text", R"({"id":")" + idHex + R"(","secret":")" + secretHex +
                           R"(","host":"h","port":"7000"})",
       true, 7000, 0},
      {"port 70000", R"({"id":")" + idHex + R"(","secret":")" + secretHex +
                         R"(","host":"h","port":70000})",
       false, 0, 0},
      {"port 0", R"({"id":")" + idHex + R"(","secret":")" + secretHex + R"(","host":"h","port":0})",
       false, 0, 0},
      {"empty host", R"({"id":")" + idHex + R"(","secret":")" + secretHex + R"(","host":""})", false,
       0, 0},
      {"no host", R"({"id":")" + idHex + R"(","secret":")" + secretHex + R"("})", false, 0, 0},
      {"31-digit id", R"({"id":")" + idHex.substr(1) + R"(","secret":")" + secretHex +
                          R"(","host":"h"})",
       false, 0, 0},
      {"short secret", R"({"id":")" + idHex + R"(","secret":")" + secretHex.substr(2) +
                           R"(","host":"h"})",
       false, 0, 0},
      {"an array", "[1,2]", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kx::json::Value json;
    // Every case, including the array, is valid JSON, so any failure comes from ParseTunnelTicket
    // and not from the JSON parser.
    ASSERT_TRUE(kx::json::Parse(c.json, json));
    TunnelTicket ticket;
    // A successful parse must replace the stale expiry 5 with the ticket's value, or with 0 when
    // the field is left out. A failed parse must have reset the host before reading.
    ticket.host = "stale";
    ticket.expiresAt = 5;
    EXPECT_EQ(ParseTunnelTicket(json, ticket), c.ok);
    if (c.ok) {
      EXPECT_EQ(ticket.id, Counting(16));
      EXPECT_EQ(ticket.secret, Counting(32, 100));
      EXPECT_FALSE(ticket.host.empty());
      EXPECT_EQ(ticket.port, c.port);
      EXPECT_EQ(ticket.expiresAt, c.expiresAt);
    } else {
      EXPECT_NE(ticket.host, "stale");  // reset before reading
    }
  }
}

// OptionsFor turns the seconds left until expiry into a lifetime in milliseconds, kept between
// 60000 and 600000. For example, now + 300 gives 300000, or 299000 if the clock ticks. No expiry,
// a past expiry and the int64_t minimum all give the floor; the int64_t maximum gives the ceiling
// without overflowing in the subtraction or the scaling.
TEST(TunnelOptions, LifetimeFromExpiry) {
  // The clock is read once here, while OptionsFor reads it again later, which is why each case
  // allows a one-second window.
  const int64_t now = kx::NowUnix();
  struct Case {
    const char* name;
    int64_t expiresAt;
    int32_t lowMs, highMs;  // a second may tick while the case runs
  } cases[] = {
      {"30 s ahead: the floor", now + 30, 60000, 60000},
      {"300 s ahead", now + 300, 299000, 300000},
      {"an hour ahead: the ceiling", now + 3600, 600000, 600000},
      {"no expiry", 0, 60000, 60000},
      {"in the past", now - 10, 60000, 60000},
      {"the largest expiry does not overflow", std::numeric_limits<int64_t>::max(), 600000, 600000},
      {"the smallest expiry does not overflow", std::numeric_limits<int64_t>::min(), 60000, 60000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TunnelClient::Options options = TunnelClient::OptionsFor(c.expiresAt);
    EXPECT_GE(options.lifetimeMs, c.lowMs);
    EXPECT_LE(options.lifetimeMs, c.highMs);
    EXPECT_EQ(options.connectTimeoutMs, 10000);
  }
}

}  // namespace
}  // namespace kx::cloud
