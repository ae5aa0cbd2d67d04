// The file-system operations of file transfer, made so that a link planted
// in a folder is never followed and an existing file is never replaced:
// descriptor-relative folder walks and creation, exclusive creation,
// renames and copies that refuse to replace, a buffered file over a
// descriptor, and the recursive listing that sendFiles and the outbox share.
//
// No lock, no state; any thread. Nothing here throws for I/O reasons.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace kx::stream {

// An owned descriptor; -1 is none.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release();
  // Closes the held descriptor; false when close reported an error.
  bool reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A file read or written through one buffer of kBufferBytes (allocated on
// first use). One direction per object: it writes once write() was called,
// else it reads, and a reader's flush and close never write. Not
// thread-safe.
class BufferedFile {
 public:
  static constexpr size_t kBufferBytes = 262144;

  BufferedFile() = default;
  explicit BufferedFile(UniqueFd fd) : fd_(std::move(fd)) {}

  bool isOpen() const { return static_cast<bool>(fd_); }
  int fd() const { return fd_.get(); }

  // Up to n bytes; fewer only at the end of the file or on an error.
  size_t read(uint8_t* out, size_t n);
  // Moves the read position; false when the seek fails.
  bool seek(uint64_t offset);
  // Buffers the bytes, writing whole buffers out; false when a write failed
  // or wrote short (the file's content is then unknown).
  bool write(const uint8_t* data, size_t n);
  // A writer writes out what is buffered; false on a failed or short write.
  // Nothing for a reader.
  bool flush();
  // Flushes a writer, then closes; closed afterwards even when false is
  // returned.
  bool close();

 private:
  UniqueFd fd_;
  std::vector<uint8_t> buffer_;
  size_t pos_ = 0;  // reader: next byte in buffer_
  size_t len_ = 0;  // reader: bytes held; writer: bytes waiting
  bool writing_ = false;
};

// Opens a file to be sent: no link followed, no waiting on a pipe, and only
// a regular file (checked on the open descriptor). Fills `st`. None on any
// failure.
UniqueFd OpenRegularForReading(const std::filesystem::path& p, struct stat& st);

// Opens (and with `create` makes, parents included) a folder the user chose,
// as an O_PATH descriptor for the *at calls: it needs no read permission,
// so a write-only drop folder works.
UniqueFd OpenBaseFolder(const std::filesystem::path& dir, bool create);

// Walks `elements` down from the folder `base`, making missing folders,
// never following a link. The last folder's O_PATH descriptor, or none when
// an element cannot be made or opened as a folder.
UniqueFd OpenSubfolders(int base, const std::vector<std::string>& elements);

// True when nothing at all, a link included, is at `name` in `dir`.
bool NameFree(int dir, const std::string& name);

// Creates `name` in `dir` for writing, failing (errno EEXIST) when anything
// is there already; never follows a link.
UniqueFd CreateExclusive(int dir, const std::string& name, mode_t mode);

// Renames without replacing: false (errno EEXIST) when `to` exists. Where
// the file system cannot rename so, links the file to `to` and then
// removes `from`.
bool RenameNoReplace(int fromDir, const std::string& from, int toDir, const std::string& to);

// Copies the regular file `from` to a new file `to` with the same
// permission bits; false when `to` exists or any step fails (a partial
// copy is removed).
bool CopyNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

// One entry of a recursive listing: a regular file, or an empty folder.
struct TreeEntry {
  std::filesystem::path path;
  bool emptyFolder = false;
};

// Lists `root` recursively, names sorted within each folder. Links and
// entries other than files and folders are skipped; a folder that cannot be
// listed (no permission, vanished) gives nothing; `skip` is not entered.
// `root` itself is never an entry.
std::vector<TreeEntry> WalkFolder(const std::filesystem::path& root,
                                  const std::filesystem::path& skip = {});

}  // namespace kx::stream
