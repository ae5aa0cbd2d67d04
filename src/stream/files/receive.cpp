// File transfer: the receiver. Checks offers, creates the ".part" file
// without following links or replacing anything, writes chunks in order,
// and renames the finished file into place. Everything here runs with
// stateMutex held.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/log.h"
#include "stream/files/names.h"
#include "stream/files/file_transfer.h"

namespace kx::stream {

namespace {

// Progress goes back to the sender once more than this many bytes have arrived since the last
// report, so from 262144 bytes on, which is eight full 32768-byte chunks from the sender.
constexpr uint64_t kProgressEveryBytes = 262143;  // "more than" these
// Progress also goes back once more than this many microseconds have passed since the last report,
// so at least every 0.1 s while chunks keep arriving.
constexpr int64_t kProgressEveryUs = 99999;
constexpr mode_t kPartMode = 0666;  // the creation mask narrows it
constexpr mode_t kExecutableMode = 0755;
constexpr const char* kPartSuffix = ".part";

constexpr const char* kOutOfOrder = "data arrived out of order";
constexpr const char* kWriteError = "write error (disk full?)";
constexpr const char* kSizeMismatch = "size mismatch";
constexpr const char* kCannotRename = "cannot rename the finished file into place";
constexpr const char* kCancelledByPeer = "cancelled by the other side";
constexpr const char* kPartReplaced = "the partial file was replaced during the transfer";

// True only when every bit set in `bit` is also set in `flags`.
bool Has(OfferFlags flags, OfferFlags bit) { return (flags & bit) == bit; }

// Splits at each '/', keeping empty pieces: "a/b/c.txt" gives {"a", "b", "c.txt"}, and a name
// without a slash gives one element, so the result always has at least one element.
std::vector<std::string> SplitName(const std::string& name) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t slash = name.find('/', start);
    out.push_back(name.substr(start, slash - start));
    if (slash == std::string::npos) return out;
    start = slash + 1;
  }
}

// The leaf name p, or its numbered form n (n >= 2).
std::string Candidate(const std::string& leaf, int n) {
  // The loops below count from 1, which lies below kFirstNumberedName, so their first candidate is
  // the leaf itself.
  return n < kFirstNumberedName ? leaf : NumberedPath(leaf, n).native();
}

// The first of leaf, "leaf (2)", ... "leaf (999)" free in `dir`; leaf
// itself when none is (the caller's no-replace rename then fails).
std::string FreeName(int dir, const std::string& leaf) {
  for (int n = 1; n <= kLastNumberedName; ++n) {
    std::string name = Candidate(leaf, n);
    if (NameFree(dir, name)) return name;
  }
  return leaf;
}

}  // namespace

// Every refusal answers with a reject, except an id already being received, which is dropped
// without an answer.
void FileTransfer::onOffer(const FileOffer& offer, int64_t nowUs) {
  // This reject is sent without checking for a session, unlike the rejectOffer path.
  if (!options.acceptIncoming || options.incomingDir.empty()) {
    sendMessage(EncodeFileReject(FileReject{offer.id, TransferReason::NotAccepted}));
    Log(LogLevel::Warn, "file transfer: offer '%s' (%s) rejected: %s", LogText(offer.name).c_str(),
        FormatBytes(offer.size).c_str(), TransferReasonText(TransferReason::NotAccepted));
    return;
  }
  if (incoming.count(offer.id) != 0) return;
  if (incoming.size() >= options.maxIncoming) return rejectOffer(offer, TransferReason::Busy);
  // A limit of 0 means no limit; with a limit of 999, an offer of 1000 bytes is refused.
  if (options.maxIncomingSize != 0 && options.maxIncomingSize < offer.size) {
    return rejectOffer(offer, TransferReason::TooLarge);
  }
  const std::string name = SanitizeOfferedName(offer.name);
  if (name.empty()) return rejectOffer(offer, TransferReason::NameRefused);

  // For "a/b/c.txt" the elements are {"a", "b", "c.txt"}.
  std::vector<std::string> elements = SplitName(name);
  UniqueFd base = OpenBaseFolder(options.incomingDir, true);
  // An empty folder has no data phase: the whole path is made as folders and the outcome goes back
  // at once as a result, with no accept and no entry in `incoming`.
  if (Has(offer.flags, OfferFlags::EmptyDirectory)) {
    const bool ok = base && static_cast<bool>(OpenSubfolders(base.get(), elements));
    sendMessage(EncodeFileResult(FileResult{offer.id, ok, TransferReason::WriteFailed}));
    return;
  }

  // The last element names the file; the rest, {"a", "b"} in the example, are made and opened
  // under the base without following links.
  const std::string leaf = elements.back();
  elements.pop_back();
  UniqueFd folder = base ? OpenSubfolders(base.get(), elements) : UniqueFd();
  if (!folder) return rejectOffer(offer, TransferReason::WriteFailed);

  // The first numbered name whose file and ".part" are both free; an
  // existing ".part" (another transfer's, or a crash's) is never reused.
  std::string targetName;
  UniqueFd part;
  // A taken target name is skipped. EEXIST from the exclusive create means its ".part" is taken,
  // so the next number is tried. Any other error ends the search. For example, with "c.txt"
  // present, numbered form 2 is tried next.
  for (int n = 1; n <= kLastNumberedName && !part; ++n) {
    std::string candidate = Candidate(leaf, n);
    if (!NameFree(folder.get(), candidate)) continue;
    part = CreateExclusive(folder.get(), candidate + kPartSuffix, kPartMode);
    if (part) {
      targetName = std::move(candidate);
    } else if (errno != EEXIST) {
      break;
    }
  }
  if (!part) return rejectOffer(offer, TransferReason::WriteFailed);

  // This path is only for logs and events; the file itself is reached only through `folder` with
  // partName and targetName.
  std::filesystem::path parent = options.incomingDir;
  for (const std::string& e : elements) parent /= e;

  auto t = std::make_unique<IncomingTransfer>();
  t->id = offer.id;
  t->outgoing = false;
  t->name = name;
  t->size = offer.size;
  t->path = parent / targetName;
  t->state = TransferState::Active;
  t->startedUs = t->lastProgressUs = nowUs;
  t->mtime = static_cast<int64_t>(offer.mtime);
  t->flags = offer.flags;
  t->file = BufferedFile(std::move(part));
  t->partPath = parent / (targetName + kPartSuffix);
  t->folder = std::move(folder);
  t->partName = targetName + kPartSuffix;
  t->targetName = targetName;

  // The accept always asks for offset 0, so a transfer never resumes. If it cannot be sent, the
  // new ".part" is removed and nothing is recorded.
  if (!sendMessage(EncodeFileAccept(FileAccept{offer.id, 0}))) {
    t->file.close();
    ::unlinkat(t->folder.get(), t->partName.c_str(), 0);
    return;
  }
  pushEvent(*t);
  Log(LogLevel::Info, "file transfer: receiving '%s' (%s) -> '%s'", LogText(name).c_str(),
      FormatBytes(offer.size).c_str(), LogText(t->path.native()).c_str());
  // The entry is registered only after the accept went out; chunks for this id are ignored until
  // then.
  incoming.emplace(offer.id, std::move(t));
}

void FileTransfer::rejectOffer(const FileOffer& offer, TransferReason reason) {
  if (session != nullptr) sendMessage(EncodeFileReject(FileReject{offer.id, reason}));
  Log(LogLevel::Warn, "file transfer: offer '%s' (%s) rejected: %s", LogText(offer.name).c_str(),
      FormatBytes(offer.size).c_str(), TransferReasonText(reason));
}

// Chunks must arrive in order, without gap or overlap, and must fit in the offered size. For
// example, with size 100 and 60 received, a chunk at offset 60 of length 40 is taken, while length
// 50 fails. These failures also send a cancel to the peer.
void FileTransfer::onChunk(const FileData& data, int64_t nowUs) {
  auto it = incoming.find(data.id);
  if (it == incoming.end()) return;
  IncomingTransfer& t = *it->second;
  // The subtraction cannot wrap, because received never exceeds size.
  if (data.offset != t.received || data.length > t.size - t.received) {
    return finishIncoming(t, TransferState::Failed, kOutOfOrder, nowUs, true, TransferReason::SizeMismatch);
  }
  if (!t.file.write(data.data, data.length)) {
    return finishIncoming(t, TransferState::Failed, kWriteError, nowUs, true, TransferReason::WriteFailed);
  }
  t.received += data.length;
  t.done = t.received;
  rateTotal += data.length;
  bytesReceived += data.length;
  if (t.received - t.lastProgressBytes > kProgressEveryBytes || nowUs - t.lastProgressUs > kProgressEveryUs) {
    sendMessage(EncodeFileProgress(FileProgress{t.id, t.received}));
    t.lastProgressUs = nowUs;
    t.lastProgressBytes = t.received;
  }
}

// The byte count must agree three ways: what arrived, what the sender says it sent, and what was
// offered.
void FileTransfer::onFinish(const FileEnd& end, int64_t nowUs) {
  auto it = incoming.find(end.id);
  if (it == incoming.end()) return;
  IncomingTransfer& t = *it->second;
  // fail sends the negative result itself, so finishIncoming runs without also sending a cancel.
  auto fail = [&](TransferReason reason, const char* text) {
    sendMessage(EncodeFileResult(FileResult{t.id, false, reason}));
    finishIncoming(t, TransferState::Failed, text, nowUs, false, reason);
  };
  if (t.received != end.size || t.received != t.size) return fail(TransferReason::SizeMismatch, kSizeMismatch);

  // The flush comes first, since buffered bytes written after the time is set would change the
  // modification time again.
  bool written = t.file.flush();
  // Time and mode go on the open descriptor, so a name swapped for a link
  // meanwhile cannot redirect them.
  if (written && t.mtime != 0) {
    struct timespec times[2];
    times[0].tv_sec = 0;
    // UTIME_OMIT leaves the access time alone; only the modification time takes the offered
    // seconds.
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(t.mtime);
    times[1].tv_nsec = 0;
    ::futimens(t.file.fd(), times);
  }
  if (written && Has(t.flags, OfferFlags::Executable)) ::fchmod(t.file.fd(), kExecutableMode);
  struct stat mine;
  // The open file's device and inode are taken before closing, to compare with whatever the
  // ".part" name points at afterwards.
  const bool known = ::fstat(t.file.fd(), &mine) == 0;
  // close flushes again, so its failure also fails the transfer.
  if (!t.file.close()) written = false;
  if (!written) return fail(TransferReason::WriteFailed, kWriteError);

  // Whoever can write to the folder could have swapped the ".part" name
  // (for a link, say) while the bytes went in: renaming it then would put
  // their file in place of ours and report the transfer ok.
  struct stat named;
  if (!known || ::fstatat(t.folder.get(), t.partName.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      named.st_dev != mine.st_dev || named.st_ino != mine.st_ino) {
    Log(LogLevel::Warn, "file transfer: '%s' not saved: the partial file '%s' was replaced during the transfer",
        LogText(t.name).c_str(), LogText(t.partPath.native()).c_str());
    return fail(TransferReason::WriteFailed, kPartReplaced);
  }

  // The final name is chosen again now, because a file may have taken targetName during the
  // transfer; a name taken after this check makes the no-replace rename fail instead of
  // overwriting it.
  const std::string finalName = FreeName(t.folder.get(), t.targetName);
  if (!RenameNoReplace(t.folder.get(), t.partName, t.folder.get(), finalName)) {
    return fail(TransferReason::WriteFailed, kCannotRename);
  }
  t.path = t.path.parent_path() / finalName;
  t.targetName = finalName;
  sendMessage(EncodeFileResult(FileResult{t.id, true, TransferReason::WriteFailed}));
  // Done skips the unlink in finishIncoming, since the ".part" name no longer exists after the
  // rename.
  finishIncoming(t, TransferState::Done, "", nowUs, false, TransferReason::Cancelled);
}

void FileTransfer::onCancelIncoming(uint32_t id, int64_t nowUs) {
  auto it = incoming.find(id);
  if (it == incoming.end()) return;
  finishIncoming(*it->second, TransferState::Cancelled, kCancelledByPeer, nowUs, false, TransferReason::Cancelled);
}

// The common end of every incoming transfer. The last line destroys t, so callers must return
// right after calling it.
void FileTransfer::finishIncoming(IncomingTransfer& t, TransferState state, const std::string& message,
                                  int64_t nowUs, bool notify, TransferReason reason) {
  t.file.close();
  if (state != TransferState::Done) ::unlinkat(t.folder.get(), t.partName.c_str(), 0);
  if (notify) sendCancel(t.id, reason);
  t.state = state;
  t.message = message;
  t.endedUs = nowUs;
  pushEvent(t);
  recordFinished(t);
  incoming.erase(t.id);  // releases t
}

}  // namespace kx::stream
