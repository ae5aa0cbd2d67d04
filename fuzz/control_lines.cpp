// The text of a peer-control connection: split into lines by the reader,
// each line handed to the command and event parsers.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "stream/control/line_reader.h"
#include "stream/control/peer_control.h"

namespace {

// The reader re-parses from the buffer's start at each newline until its
// first message, so long inputs only measure that known square cost.
constexpr size_t kMaxInput = 4096;

void Handle(const std::string& line) {
  kx::stream::PeerCommand command;
  std::string error;
  if (kx::stream::ParsePeerCommand(line, command, error) &&
      command.type == kx::stream::PeerCommandType::AddPeer) {
    // An accepted peer must survive its own builder.
    kx::stream::PeerCommand again;
    if (!kx::stream::ParsePeerCommand(kx::stream::MakeAddPeerCommand(command.peer), again,
                                      error) ||
        again.id != command.id) {
      std::abort();
    }
  }
  kx::stream::PeerEvent event;
  kx::stream::ParsePeerEvent(line, event);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > kMaxInput) return 0;
  // The first byte picks where the text is cut into two arrivals.
  const size_t cut = data[0] % size;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  kx::stream::ControlLineReader reader;
  std::string line;
  reader.buffer.append(text.substr(0, cut));
  while (reader.readLine(line)) Handle(line);
  reader.buffer.append(text.substr(std::min(cut, text.size())));
  while (reader.readLine(line)) Handle(line);
  reader.closeInput();
  while (reader.readLine(line)) Handle(line);
  if (!reader.buffer.empty()) std::abort();
  return 0;
}
