#include "cloud/state/journal.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "cloud/state/store.h"

namespace kx::cloud {

namespace {

using kx::json::Value;

constexpr std::wstring_view kJournalFolder = L"events";
constexpr std::string_view kJournalSuffix = ".jsonl";
// "YYYY-MM-DD" + ".jsonl": anything else in the folder is not ours.
constexpr size_t kDateChars = 10;
constexpr size_t kJournalNameChars = kDateChars + kJournalSuffix.size();
constexpr int64_t kDaySeconds = 86400;
constexpr mode_t kJournalFileMode = 0600;

// The last second whose date has four year digits (9999-12-31 23:59:59
// UTC): file names compare by date only while the year has four digits, and
// the time conversion fails for far larger times.
constexpr int64_t kLastFileDateSeconds = 253402300799;

bool IsJournalName(const std::string& name) {
  return name.size() == kJournalNameChars && name.ends_with(kJournalSuffix);
}

// One event line, compact, without its final "\n". A detail that would make
// the line longer than kMaxJournalLineBytes is cut, and "detailCut" then
// holds its full length in bytes: queries skip longer lines, so an event
// padded with a large body would otherwise vanish from the audit view.
std::string EventLine(int64_t now, std::string_view orgId, std::string_view actor,
                      std::string_view type, std::string_view gateId, std::string_view member,
                      std::string_view detail) {
  auto build = [&](size_t keep) {
    Value o(Value::Type::Object);
    o.set("ts", now);
    o.set("orgId", std::string(orgId));
    o.set("actor", std::string(actor));
    o.set("type", std::string(type));
    if (!gateId.empty()) o.set("gateId", std::string(gateId));
    if (!member.empty()) o.set("member", std::string(member));
    o.set("detail", std::string(detail.substr(0, keep)));
    if (keep < detail.size()) o.set("detailCut", static_cast<int64_t>(detail.size()));
    return o.dump(-1);
  };
  std::string line = build(detail.size());
  if (line.size() <= kMaxJournalLineBytes) return line;
  // The longest prefix that fits, by bisection over the character
  // boundaries; escaping never shortens a byte, so no prefix longer than
  // kMaxJournalLineBytes can fit.
  std::vector<size_t> cuts;
  const size_t most = std::min(detail.size() - 1, kMaxJournalLineBytes);
  for (size_t n = 0; n <= most; ++n) {
    if ((static_cast<unsigned char>(detail[n]) & 0xC0) != 0x80) cuts.push_back(n);
  }
  size_t lo = 0, hi = cuts.size() - 1;  // cuts[lo] fits (an empty detail is assumed to)
  while (lo < hi) {
    const size_t mid = lo + (hi - lo + 1) / 2;
    if (build(cuts[mid]).size() <= kMaxJournalLineBytes) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return build(cuts[lo]);
}

}  // namespace

bool WriteJournalLine(int fd, std::string_view line, const std::string& path, JournalWriteFn writeFn) {
  // One call per line: with O_APPEND a line then never interleaves with
  // another writer's.
  const ssize_t n = writeFn(fd, line.data(), line.size());
  if (n == static_cast<ssize_t>(line.size())) return true;
  if (n < 0) {
    Log(LogLevel::Warn, "event journal: cannot write %s: %s", path.c_str(), std::strerror(errno));
    return false;
  }
  Log(LogLevel::Warn, "event journal: short write to %s (%zd of %zu bytes)", path.c_str(), n, line.size());
  if (n > 0) writeFn(fd, "\n", 1);
  return false;
}

void StateStore::logEvent(std::string_view orgId, std::string_view actor, std::string_view type,
                          std::string_view gateId, std::string_view member, std::string_view detail) {
  logEventAt(NowUnix(), orgId, actor, type, gateId, member, detail);
}

void StateStore::logEventAt(int64_t now, std::string_view orgId, std::string_view actor,
                            std::string_view type, std::string_view gateId, std::string_view member,
                            std::string_view detail) {
  const std::wstring dir = JoinPath(Utf8ToWide(stateDir), kJournalFolder);
  if (!EnsureDirectory(dir)) {
    Log(LogLevel::Warn, "event journal: cannot create %s", WideToUtf8(dir).c_str());
    return;
  }
  pruneJournal(now);

  std::string line = EventLine(now, orgId, actor, type, gateId, member, detail);
  line.push_back('\n');

  const std::wstring file = JoinPath(dir, Utf8ToWide(FormatDate(now) + std::string(kJournalSuffix)));
  const std::string path = WideToUtf8(file);
  const int fd = ::open(ToFsPath(file).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kJournalFileMode);
  if (fd < 0) {
    Log(LogLevel::Warn, "event journal: cannot open %s: %s", path.c_str(), std::strerror(errno));
    return;
  }
  WriteJournalLine(fd, line, path);
  ::close(fd);
}

void StateStore::pruneJournal(int64_t now) {
  const int64_t day = now / kDaySeconds;
  if (day == lastPruneDay) return;
  // Set before the work, so a failing pass is not repeated all day.
  lastPruneDay = day;
  const std::string cutoff = FormatDate(now - kJournalKeepSeconds);
  const std::filesystem::path dir = ToFsPath(JoinPath(Utf8ToWide(stateDir), kJournalFolder));
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return;
  std::vector<std::filesystem::path> old;
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (IsJournalName(name) && name.compare(0, kDateChars, cutoff) < 0) old.push_back(it->path());
  }
  for (const auto& p : old) std::filesystem::remove(p, ec);
}

std::vector<Value> StateStore::queryEvents(std::string_view orgId, int64_t from, int64_t to,
                                           std::string_view type, size_t limit) const {
  std::vector<Value> result;
  if (limit == 0) return result;
  const std::filesystem::path dir = ToFsPath(JoinPath(Utf8ToWide(stateDir), kJournalFolder));
  // The file of the day before from's date is read too: one more file at
  // most, and no line near a day boundary is missed.
  // Bounds past the last four-digit year are clamped for choosing files
  // (beyond it the dates neither convert nor compare); lines are still
  // matched against the bounds as given.
  const std::string firstDay =
      from > 0 ? FormatDate(std::min(from, kLastFileDateSeconds) - kDaySeconds) : std::string();
  const std::string lastDay = to > 0 ? FormatDate(std::min(to, kLastFileDateSeconds)) : std::string();
  std::vector<std::string> files;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return result;
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!IsJournalName(name)) continue;
    if (from > 0 && name.compare(0, kDateChars, firstDay) < 0) continue;
    if (to > 0 && name.compare(0, kDateChars, lastDay) > 0) continue;
    files.push_back(it->path().string());
  }
  std::sort(files.begin(), files.end(), std::greater<>());

  for (const std::string& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::vector<Value> kept;
    std::string line;
    while (in && std::getline(in, line)) {
      if (line.empty() || line.size() > kMaxJournalLineBytes) continue;
      Value v;
      if (!kx::json::Parse(line, v) || v.type != Value::Type::Object) continue;
      if (v.get("orgId").asString() != orgId) continue;
      const int64_t ts = std::max<int64_t>(v.get("ts").asInt(0), 0);
      if (ts < from) continue;
      if (to >= 1 && ts > to) continue;
      if (!type.empty() && v.get("type").asString() != type) continue;
      kept.push_back(std::move(v));
    }
    // Lines are appended in time order, so the file read backwards is
    // newest first.
    for (auto k = kept.rbegin(); k != kept.rend(); ++k) {
      if (result.size() >= limit) return result;
      result.push_back(std::move(*k));
    }
    if (result.size() >= limit) return result;
  }
  return result;
}

}  // namespace kx::cloud
