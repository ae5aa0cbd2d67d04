// Splits the text of a peer-control connection into messages. The first
// message may span several lines (a launch-parameter object written with
// indentation is taken whole); after it, every non-blank line is one
// message.
//
// No lock: a reader belongs to one connection and is used by one thread at
// a time. It sets no bound on `buffer`; the owner limits what it appends.
#pragma once

#include <string>

namespace kx::stream {

struct ControlLineReader {
  std::string buffer;        // received and not yet consumed; the owner appends
  bool synced = false;       // the first message has been taken
  bool inputClosed = false;  // no more text will come

  // True with the next message, trimmed, in `line`; false when no complete
  // message is buffered yet (the partial text stays for the next call) or
  // none will come. Until synced, each "\n" makes the text from the buffer's
  // start a candidate, so the cost grows with the square of a first message
  // that never parses.
  bool readLine(std::string& line);

  // After this readLine also returns an unterminated rest of the buffer.
  void closeInput() { inputClosed = true; }

 private:
  bool readFirst(std::string& line);
  bool readNext(std::string& line);
};

}  // namespace kx::stream
