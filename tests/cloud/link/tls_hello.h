// Builds TLS ClientHello records for the first-bytes and routing tests: the
// shape a browser sends (session id, cipher suites, extensions with a key
// share), with the pieces a test wants to break made explicit.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kx::cloud::testing {

using Bytes = std::vector<uint8_t>;

inline void PutBe16(Bytes& out, size_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}

struct Extension {
  uint16_t type;
  Bytes data;
};

// The server name extension holding one entry of the given name type.
inline Extension ServerNameExtension(const std::string& host, uint8_t nameType = 0) {
  Bytes entry;
  entry.push_back(nameType);
  PutBe16(entry, host.size());
  entry.insert(entry.end(), host.begin(), host.end());
  Bytes data;
  PutBe16(data, entry.size());
  data.insert(data.end(), entry.begin(), entry.end());
  return {0, data};
}

// A key share extension (type 51) with one group of keyBytes bytes, the part
// that makes hybrid post-quantum hellos large.
inline Extension KeyShareExtension(size_t keyBytes) {
  Bytes share;
  PutBe16(share, 0x11ec);
  PutBe16(share, keyBytes);
  for (size_t i = 0; i < keyBytes; ++i) share.push_back(uint8_t(i * 7 + 1));
  Bytes data;
  PutBe16(data, share.size());
  data.insert(data.end(), share.begin(), share.end());
  return {51, data};
}

// A whole TLS record (type 22, version 3.1) carrying a ClientHello with the
// given extensions, in order.
inline Bytes ClientHelloWith(const std::vector<Extension>& extensions) {
  Bytes body;
  PutBe16(body, 0x0303);
  for (int i = 0; i < 32; ++i) body.push_back(uint8_t(0xa0 + i));
  body.push_back(32);  // session id
  for (int i = 0; i < 32; ++i) body.push_back(uint8_t(i));
  const uint16_t suites[] = {0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f};
  PutBe16(body, sizeof(suites) / sizeof(suites[0]) * 2);
  for (uint16_t s : suites) PutBe16(body, s);
  body.push_back(1);  // compression methods: null only
  body.push_back(0);
  Bytes ext;
  for (const Extension& e : extensions) {
    PutBe16(ext, e.type);
    PutBe16(ext, e.data.size());
    ext.insert(ext.end(), e.data.begin(), e.data.end());
  }
  PutBe16(body, ext.size());
  body.insert(body.end(), ext.begin(), ext.end());

  Bytes record = {22, 3, 1};
  PutBe16(record, body.size() + 4);
  record.push_back(1);
  record.push_back(uint8_t(body.size() >> 16));
  PutBe16(record, body.size() & 0xffff);
  record.insert(record.end(), body.begin(), body.end());
  return record;
}

// The usual hello: a grease-like extension, the server name, supported
// versions, then a key share of keyBytes bytes.
inline Bytes ClientHello(const std::string& host, size_t keyBytes = 32) {
  return ClientHelloWith({{0x0a0a, {}},
                          ServerNameExtension(host),
                          {43, {2, 0x03, 0x04}},
                          KeyShareExtension(keyBytes)});
}

}  // namespace kx::cloud::testing
