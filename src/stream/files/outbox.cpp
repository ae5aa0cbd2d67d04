// File transfer: collecting files and folders to send, and the outbox, a
// folder whose settled files are sent by themselves and then moved into its
// "Sent" subfolder.
#include <fcntl.h>
#include <sys/stat.h>

#include <system_error>

#include "base/log.h"
#include "stream/files/names.h"
#include "stream/files/file_transfer.h"

namespace kx::stream {

namespace {

// Compared with "<=", so scans run at most once per 1000000 µs; a file whose send was cancelled or
// whose move failed waits 60 s before it may be queued again.
constexpr int64_t kOutboxScanEveryUs = 999999;  // "more than" this
constexpr int64_t kOutboxRetryUs = 60000000;
constexpr const char* kSentFolder = "Sent";

bool OwnerExecutable(const std::filesystem::path& p) {
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::status(p, ec);
  return !ec && (st.permissions() & std::filesystem::perms::owner_exec) != std::filesystem::perms::none;
}

uint64_t FileSize(const std::filesystem::path& p) {
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(p, ec);
  // UINT64_MAX marks a size that could not be read; scanOutbox skips such files.
  return ec ? UINT64_MAX : static_cast<uint64_t>(size);
}

OfferFlags ExecutableFlag(const std::filesystem::path& p) {
  return OwnerExecutable(p) ? OfferFlags::Executable : OfferFlags::None;
}

bool EndsWith(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Files an application is still writing, or hides.
bool SkippedByOutbox(const std::string& name) {
  return name.empty() || name[0] == '.' || name.rfind("~$", 0) == 0 || EndsWith(name, ".part") ||
         EndsWith(name, ".tmp") || EndsWith(name, ".crdownload");
}

bool CanOpenForReading(const std::filesystem::path& p) {
  struct stat st;
  return static_cast<bool>(OpenRegularForReading(p, st));
}

}  // namespace

// Only the common fields are filled; outbox transfers get fromOutbox and outboxRoot from the
// caller.
std::unique_ptr<OutgoingTransfer> FileTransfer::makeOutgoing(const std::filesystem::path& p, std::string name,
                                                             uint64_t size, OfferFlags flags) {
  auto t = std::make_unique<OutgoingTransfer>();
  t->outgoing = true;
  t->name = std::move(name);
  t->size = size;
  t->path = p;
  t->flags = flags;
  return t;
}

// The file system is walked with no lock held; the batch is then appended in one locked step, so
// the worker sees it whole. Names are relative to the parent of a given folder, so "/x/Photos"
// yields "Photos/a.jpg"; empty folders go as size 0 with EmptyDirectory.
void FileTransfer::sendFiles(const std::vector<std::filesystem::path>& paths) {
  std::vector<std::unique_ptr<OutgoingTransfer>> collected;
  auto add = [&](const std::filesystem::path& p, const std::filesystem::path& relative, bool emptyFolder) {
    std::string name = SanitizeOfferedName(PathText(relative));
    if (name.empty()) return;
    if (emptyFolder) {
      collected.push_back(makeOutgoing(p, std::move(name), 0, OfferFlags::EmptyDirectory));
    } else {
      collected.push_back(makeOutgoing(p, std::move(name), FileSize(p), ExecutableFlag(p)));
    }
  };
  for (std::filesystem::path p : paths) {
    // "/x/Photos/" names the folder Photos, not an empty last element.
    if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
    std::error_code ec;
    // symlink_status does not follow links, so a link given directly is neither regular file nor
    // folder and is skipped.
    const std::filesystem::file_status st = std::filesystem::symlink_status(p, ec);
    if (ec) continue;
    if (std::filesystem::is_regular_file(st)) {
      add(p, p.filename(), false);
    } else if (std::filesystem::is_directory(st)) {
      const std::filesystem::path parent = p.parent_path();
      for (const TreeEntry& entry : WalkFolder(p)) {
        add(entry.path, entry.path.lexically_relative(parent), entry.emptyFolder);
      }
    }
  }
  {
    std::lock_guard<std::mutex> state(stateMutex);
    for (auto& t : collected) queued.push_back(std::move(t));
  }
  wakeWorker();
}

// Runs inside pass with stateMutex held. A file is queued only once its size and mtime stayed
// unchanged for outboxSettleMs across scans, the peer has said it accepts, and the file opens.
// Example: settle 5000 ms, first seen at 10 s, unchanged; it is queued at the first scan at or
// after 15 s. The Sent folder is left out of the walk.
void FileTransfer::scanOutbox(int64_t nowUs) {
  if (options.outboxDir.empty() || !options.sendEnabled || !outboxEnabled) return;
  if (nowUs - lastOutboxScanUs <= kOutboxScanEveryUs) return;
  lastOutboxScanUs = nowUs;
  std::error_code ec;
  if (!std::filesystem::is_directory(options.outboxDir, ec)) return;
  const std::filesystem::path sentDir = options.outboxDir / kSentFolder;

  std::map<std::filesystem::path, OutboxEntry> seen;
  for (const TreeEntry& file : WalkFolder(options.outboxDir, sentDir)) {
    if (file.emptyFolder) continue;
    const std::filesystem::path& p = file.path;
    if (SkippedByOutbox(PathText(p.filename()))) continue;
    const uint64_t size = FileSize(p);
    const std::filesystem::file_time_type mtime = std::filesystem::last_write_time(p, ec);
    if (ec || size == UINT64_MAX) continue;

    auto found = outbox.find(p);
    OutboxEntry entry = found != outbox.end() ? found->second : OutboxEntry{};
    // Any change restarts the settling and clears moveFailed, so a rewritten file may be sent
    // again.
    if (entry.size != size || entry.mtime != mtime || found == outbox.end()) {
      entry.size = size;
      entry.mtime = mtime;
      entry.firstSeenUs = nowUs;
      entry.moveFailed = false;
    } else if (!entry.queued && !entry.moveFailed && nowUs >= entry.notBeforeUs &&
               nowUs - entry.firstSeenUs >= static_cast<int64_t>(options.outboxSettleMs) * 1000 && peerKnown &&
               peerAccepts && CanOpenForReading(p)) {
      std::string name = SanitizeOfferedName(PathText(p.lexically_relative(options.outboxDir)));
      if (!name.empty()) {
        auto t = makeOutgoing(p, std::move(name), size, ExecutableFlag(p));
        t->fromOutbox = true;
        t->outboxRoot = options.outboxDir;
        // The queued mark stops later scans from queuing the file again while it is being sent.
        entry.queued = true;
        queued.push_back(std::move(t));
        Log(LogLevel::Info, "file transfer: outbox picked up '%s' (%s)", LogText(p.native()).c_str(),
            FormatBytes(size).c_str());
      }
    }
    seen[p] = entry;
  }
  // Entries of files no longer there are forgotten; a transfer still
  // running for one keeps its own copy of the path.
  outbox.swap(seen);
}

// The file moves into Sent under its relative path; UniquePath picks a free numbered name rather
// than overwriting. Rename is tried first, then copy and remove.
void FileTransfer::outboxFinished(const OutgoingTransfer& t, int64_t nowUs) {
  const std::filesystem::path rel = t.path.lexically_relative(t.outboxRoot);
  const std::filesystem::path target = UniquePath(t.outboxRoot / kSentFolder / rel);
  std::error_code ec;
  std::filesystem::create_directories(target.parent_path(), ec);
  bool moved = RenameNoReplace(AT_FDCWD, t.path.native(), AT_FDCWD, target.native());
  if (!moved && CopyNoReplace(t.path, target)) {
    std::filesystem::remove(t.path, ec);
    moved = true;
  }
  if (moved) {
    outbox.erase(t.path);
    return;
  }
  // Forgetting the entry would send the file again after it settles anew,
  // and again after every failed move.
  auto [it, added] = outbox.try_emplace(t.path);
  OutboxEntry& entry = it->second;
  if (added) {
    // Stamped as it is now, so that the next scan does not take it for a
    // changed file and clear the mark.
    entry.size = FileSize(t.path);
    entry.mtime = std::filesystem::last_write_time(t.path, ec);
    entry.firstSeenUs = nowUs;
  }
  entry.queued = false;
  entry.notBeforeUs = nowUs + kOutboxRetryUs;
  // moveFailed keeps the file from being queued again until it changes; the message is logged once
  // per failure run.
  if (!entry.moveFailed) {
    entry.moveFailed = true;
    Log(LogLevel::Info, "file transfer: outbox cannot move '%s' into Sent", LogText(t.path.native()).c_str());
  }
}

void FileTransfer::outboxRetryLater(const OutgoingTransfer& t, int64_t nowUs) {
  OutboxEntry& entry = outbox[t.path];
  entry.queued = false;
  entry.notBeforeUs = nowUs + kOutboxRetryUs;
}

}  // namespace kx::stream
