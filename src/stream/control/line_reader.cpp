#include "stream/control/line_reader.h"

#include <string_view>

#include "base/json.h"
#include "stream/control/peer_control.h"

namespace kx::stream {
namespace {

bool IsJsonObject(const std::string& text) {
  json::Value v;
  return json::Parse(text, v) && v.type == json::Value::Type::Object;
}

}  // namespace

bool ControlLineReader::readLine(std::string& line) {
  return synced ? readNext(line) : readFirst(line);
}

bool ControlLineReader::readFirst(std::string& line) {
  size_t end = buffer.find('\n');
  for (;;) {
    const bool whole = end == std::string::npos;
    if (whole && !inputClosed) return false;
    // Always from the buffer's start, so the candidate grows line by line
    // until an indented object is complete.
    std::string candidate =
        TrimLine(std::string_view(buffer).substr(0, whole ? buffer.size() : end));
    if (!candidate.empty() && IsJsonObject(candidate)) {
      line = std::move(candidate);
      buffer.erase(0, whole ? buffer.size() : end + 1);
      synced = true;
      return true;
    }
    if (!whole) {
      end = buffer.find('\n', end + 1);
      continue;
    }
    // Closed input and no object anywhere: hand over what there is, once.
    if (buffer.empty()) return false;
    line = std::move(candidate);
    buffer.clear();
    synced = true;
    return !line.empty();
  }
}

bool ControlLineReader::readNext(std::string& line) {
  while (!buffer.empty()) {
    const size_t end = buffer.find('\n');
    if (end == std::string::npos) {
      if (!inputClosed) return false;
      line = TrimLine(buffer);
      buffer.clear();
      return !line.empty();
    }
    line = TrimLine(std::string_view(buffer).substr(0, end));
    buffer.erase(0, end + 1);
    if (!line.empty()) return true;  // blank lines are skipped
  }
  return false;
}

}  // namespace kx::stream
