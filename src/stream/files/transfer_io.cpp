/*
 * Descriptor-based file-system helpers for the transfer code. They provide an owned descriptor, a
 * single-buffer file that either reads or writes, and *at-based openers, creators and no-replace
 * renames and copies that never follow a link. A receiver goes OpenBaseFolder, OpenSubfolders,
 * NameFree and CreateExclusive for the ".part", then BufferedFile writes and RenameNoReplace. A
 * sender opens through OpenRegularForReading and reads via BufferedFile. Reads and writes retry on
 * EINTR, and I/O failures come back as return values.
 */
#include "stream/files/transfer_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace kx::stream {

namespace {

constexpr mode_t kFolderMode = 0777;  // the creation mask narrows it
constexpr size_t kCopyChunk = 65536;

// Resumes after short writes and retries EINTR; a write that returns 0 counts as a failure, so the
// loop cannot spin.
bool WriteAll(int fd, const uint8_t* data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Returns 0 at the end of the file and a negative value on any error other than EINTR.
ssize_t ReadSome(int fd, uint8_t* out, size_t n) {
  for (;;) {
    const ssize_t r = ::read(fd, out, n);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

// Names in `dir`, sorted; false when it cannot be listed.
bool ListFolder(const std::filesystem::path& dir, std::vector<std::filesystem::path>& out) {
  out.clear();
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  // With the error_code overloads, a failure while iterating ends the loop and the function
  // returns false, dropping the names gathered so far.
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) out.push_back(it->path());
  if (ec) return false;
  // Sorting gives the same order on every run, whatever order the directory returns.
  std::sort(out.begin(), out.end());
  return true;
}

// symlink_status describes a link itself, so a link is neither a regular file nor a folder and is
// skipped. skip is compared as a whole path. A folder with contents is descended into, and an
// empty one becomes a single emptyFolder entry.
void WalkInto(const std::vector<std::filesystem::path>& children, const std::filesystem::path& skip,
              std::vector<TreeEntry>& out) {
  std::vector<std::filesystem::path> grandChildren;
  for (const std::filesystem::path& child : children) {
    std::error_code ec;
    const std::filesystem::file_status st = std::filesystem::symlink_status(child, ec);
    if (ec) continue;
    if (std::filesystem::is_regular_file(st)) {
      out.push_back({child, false});
    } else if (std::filesystem::is_directory(st) && (skip.empty() || child != skip)) {
      // A folder that cannot be listed yields nothing, not even an empty-folder entry.
      if (!ListFolder(child, grandChildren)) continue;
      if (grandChildren.empty()) {
        out.push_back({child, true});
      } else {
        WalkInto(std::vector<std::filesystem::path>(grandChildren), skip, out);
      }
    }
  }
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Takes over other's descriptor and closes the one held before; other is left holding -1.
  if (this != &other) reset(other.release());
  return *this;
}

int UniqueFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

// fd_ takes the new value even when closing the old one failed.
bool UniqueFd::reset(int fd) {
  bool ok = true;
  if (fd_ >= 0) ok = ::close(fd_) == 0;
  fd_ = fd;
  return ok;
}

// Reads are served from the buffer, which is refilled with one read of up to kBufferBytes: eight
// 32768-byte reads cost one system read. End of file and an error both just stop early.
size_t BufferedFile::read(uint8_t* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    if (pos_ < len_) {
      const size_t take = std::min(n - got, len_ - pos_);
      std::memcpy(out + got, buffer_.data() + pos_, take);
      pos_ += take;
      got += take;
      continue;
    }
    if (buffer_.empty()) buffer_.resize(kBufferBytes);
    const ssize_t r = ReadSome(fd_.get(), buffer_.data(), buffer_.size());
    if (r <= 0) break;
    pos_ = 0;
    len_ = static_cast<size_t>(r);
  }
  return got;
}

bool BufferedFile::seek(uint64_t offset) {
  // Discarding read-ahead makes the next read start at offset; lseek returns -1 on failure, which
  // never equals a valid offset.
  pos_ = len_ = 0;
  return ::lseek(fd_.get(), static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset);
}

bool BufferedFile::write(const uint8_t* data, size_t n) {
  if (!writing_) {
    // Read-ahead bytes are not the caller's data: never written back.
    writing_ = true;
    pos_ = len_ = 0;
  }
  if (buffer_.empty()) buffer_.resize(kBufferBytes);
  while (n > 0) {
    // Copies what fits and writes the buffer out when it is full: 300000 bytes into an empty
    // buffer write 262144 at once and keep 37856 buffered.
    const size_t take = std::min(n, buffer_.size() - len_);
    std::memcpy(buffer_.data() + len_, data, take);
    len_ += take;
    data += take;
    n -= take;
    if (len_ == buffer_.size() && !flush()) return false;
  }
  return true;
}

bool BufferedFile::flush() {
  if (!writing_) return true;  // a reader's buffer holds read-ahead, not output
  const size_t n = len_;
  // len_ is cleared before writing, so the bytes of a failed flush are dropped, not retried.
  len_ = 0;
  return n == 0 || WriteAll(fd_.get(), buffer_.data(), n);
}

bool BufferedFile::close() {
  // Closing an already closed file succeeds and does nothing.
  if (!fd_) return true;
  bool ok = flush();
  if (!fd_.reset()) ok = false;
  buffer_.clear();
  // shrink_to_fit returns the 256 KiB buffer, so a closed file holds no memory.
  buffer_.shrink_to_fit();
  pos_ = len_ = 0;
  writing_ = false;
  return ok;
}

UniqueFd OpenRegularForReading(const std::filesystem::path& p, struct stat& st) {
  // O_NONBLOCK: a FIFO swapped in after the walk would otherwise block the
  // open until a writer appears.
  UniqueFd fd(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  // Once the file is known to be regular, O_NONBLOCK is cleared so later reads block normally.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return {};
  return fd;
}

UniqueFd OpenBaseFolder(const std::filesystem::path& dir, bool create) {
  if (dir.empty()) return {};
  if (create) {
    std::error_code ec;
    // The error is ignored; the open below fails if the folder does not exist.
    std::filesystem::create_directories(dir, ec);
  }
  // O_PATH: the folder is only walked and written into, never listed, so a
  // write-only drop folder (mode 0300) serves as well as an open one.
  return UniqueFd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

UniqueFd OpenSubfolders(int base, const std::vector<std::string>& elements) {
  // The walk works on a duplicate, so the caller keeps owning base; with no elements the duplicate
  // itself is returned.
  UniqueFd current(::fcntl(base, F_DUPFD_CLOEXEC, 0));
  for (const std::string& element : elements) {
    if (!current) return {};
    // An existing name is accepted here; the openat below then refuses it if it is a link or not a
    // folder.
    if (::mkdirat(current.get(), element.c_str(), kFolderMode) != 0 && errno != EEXIST) return {};
    // O_DIRECTORY with O_NOFOLLOW refuses a link (O_PATH | O_NOFOLLOW
    // alone would open the link itself).
    current = UniqueFd(::openat(current.get(), element.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  return current;
}

bool NameFree(int dir, const std::string& name) {
  struct stat st;
  // Any error other than ENOENT, such as EACCES, counts as taken.
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

UniqueFd CreateExclusive(int dir, const std::string& name, mode_t mode) {
  return UniqueFd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
}

bool RenameNoReplace(int fromDir, const std::string& from, int toDir, const std::string& to) {
  if (::renameat2(fromDir, from.c_str(), toDir, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // Only errors meaning the flag is not supported fall back to link and unlink; EEXIST and every
  // other error return false.
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A link cannot replace an existing name either.
  if (::linkat(fromDir, from.c_str(), toDir, to.c_str(), 0) != 0) return false;
  ::unlinkat(fromDir, from.c_str(), 0);
  return true;
}

bool CopyNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  struct stat st;
  UniqueFd in = OpenRegularForReading(from, st);
  if (!in) return false;
  // O_EXCL fails if to exists, and the new file takes the source's permission bits.
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777));
  if (!out) return false;
  std::vector<uint8_t> buf(kCopyChunk);
  bool ok = true;
  for (;;) {
    const ssize_t r = ReadSome(in.get(), buf.data(), buf.size());
    // A read error ends the copy as a failure; 0 ends it normally.
    if (r < 0) ok = false;
    if (r <= 0) break;
    if (!WriteAll(out.get(), buf.data(), static_cast<size_t>(r))) {
      ok = false;
      break;
    }
  }
  // A failed close also counts as failure, and a failed copy's new file is removed.
  if (!out.reset()) ok = false;
  if (!ok) ::unlink(to.c_str());
  return ok;
}

std::vector<TreeEntry> WalkFolder(const std::filesystem::path& root, const std::filesystem::path& skip) {
  std::vector<TreeEntry> out;
  std::vector<std::filesystem::path> children;
  // A root that cannot be listed gives an empty result.
  if (ListFolder(root, children)) WalkInto(children, skip, out);
  return out;
}

}  // namespace kx::stream
