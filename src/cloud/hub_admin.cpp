// Requests on the administrative control socket: one JSON line in, one JSON
// line out, then the connection closes.

#include "base/log.h"
#include "base/text.h"
#include "cloud/hub.h"

namespace kx::cloud {

namespace {

kx::json::Value ErrorReply(const char* code) {
  kx::json::Value reply;
  reply.set("ok", false);
  reply.set("error", code);
  return reply;
}

}  // namespace

void Hub::onControlLine(Conn* conn, const std::string& line) {
  kx::json::Value request;
  kx::json::Value reply;
  if (!kx::json::Parse(line, request) || request.type != kx::json::Value::Type::Object) {
    reply = ErrorReply("bad_request");
  } else {
    reply = adminCommand(request);
  }
  std::string text = reply.dump();
  text += "\n";
  conn->out.insert(conn->out.end(), text.begin(), text.end());
  conn->draining = true;
  conn->drainSinceMs = MonotonicMs();
  flush(conn);
}

// No command is served yet; every request gets the answer for an unknown
// command.
kx::json::Value Hub::adminCommand(const kx::json::Value& /*request*/) {
  return ErrorReply("unknown_command");
}

}  // namespace kx::cloud
