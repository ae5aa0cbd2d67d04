#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/text.h"

namespace fs = std::filesystem;

namespace {

// What the fsync below does while a test has armed it. A disk that reports
// an I/O error at the sync is otherwise hard to come by.
struct SyncFaults {
  bool failFiles = false;  // every regular file's sync fails with EIO
  bool failDir = false;    // the directory's sync fails with EIO
  struct stat dir {};      // the directory watched
  int dirSyncs = 0;        // syncs of that directory seen
};
SyncFaults* armedSync = nullptr;

}  // namespace

// Stands in for the C library's fsync in this test program: passes every
// call through to the kernel unless a test has armed SyncFaults.
extern "C" int fsync(int fd) {
  struct stat st {};
  if (armedSync != nullptr && ::fstat(fd, &st) == 0) {
    const bool isDir = S_ISDIR(st.st_mode) && st.st_dev == armedSync->dir.st_dev &&
                       st.st_ino == armedSync->dir.st_ino;
    if (isDir) ++armedSync->dirSyncs;
    if ((isDir && armedSync->failDir) || (S_ISREG(st.st_mode) && armedSync->failFiles)) {
      errno = EIO;
      return -1;
    }
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "kx-files-XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A wide path inside the test directory.
  std::wstring W(const std::string& name) const { return kx::Utf8ToWide((dir_ / name).string()); }
  fs::path P(const std::string& name) const { return dir_ / name; }

  static void Put(const fs::path& p, const std::string& content) {
    std::ofstream(p, std::ios::binary) << content;
  }
  static std::string Get(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_;
};

TEST(JoinPath, PutsExactlyOneSeparatorBetween) {
  struct Case {
    const wchar_t* a;
    const wchar_t* b;
    const wchar_t* out;
  };
  const Case cases[] = {
      {L"", L"name", L"name"},
      {L"", L"/abs", L"/abs"},
      {L"dir", L"", L"dir"},
      {L"dir", L"name", L"dir/name"},
      {L"dir/", L"name", L"dir/name"},
      {L"dir/", L"/name", L"dir/name"},
      {L"dir", L"/name", L"dir/name"},
      {L"dir\\", L"name", L"dir\\name"},
      {L"dir", L"\\name", L"dir/name"},
      {L"dir", L"//name", L"dir//name"},  // only one leading separator is dropped
      {L"/", L"etc", L"/etc"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kx::JoinPath(c.a, c.b), c.out) << kx::WideToUtf8(c.a) << " + " << kx::WideToUtf8(c.b);
  }
}

TEST_F(FilesTest, PathsAreTheUtf8BytesOfTheWideString) {
  const std::wstring name = kx::JoinPath(W(""), L"caf\u00E9-\U0001F600.txt");
  ASSERT_TRUE(kx::WriteFile(name, "x"));
  EXPECT_TRUE(fs::exists(dir_ / "caf\xC3\xA9-\xF0\x9F\x98\x80.txt"));
  EXPECT_EQ(kx::ToFsPath(name).string(), (dir_ / "caf\xC3\xA9-\xF0\x9F\x98\x80.txt").string());
}

TEST_F(FilesTest, EnsureDirectoryCreatesParentsAndRefusesFiles) {
  EXPECT_FALSE(kx::EnsureDirectory(L""));

  EXPECT_TRUE(kx::EnsureDirectory(W("a/b/c")));
  EXPECT_TRUE(fs::is_directory(P("a/b/c")));
  EXPECT_TRUE(kx::EnsureDirectory(W("a/b/c")));  // already there

  Put(P("plain"), "data");
  EXPECT_FALSE(kx::EnsureDirectory(W("plain")));
  EXPECT_FALSE(kx::EnsureDirectory(W("plain/sub")));
  EXPECT_EQ(Get(P("plain")), "data");
}

TEST_F(FilesTest, FileExistsIsTrueForNonDirectoriesOnly) {
  Put(P("file"), "x");
  fs::create_directory(P("dir"));
  fs::create_symlink(P("file"), P("link"));
  fs::create_symlink(P("missing"), P("dangling"));

  EXPECT_TRUE(kx::FileExists(W("file")));
  EXPECT_TRUE(kx::FileExists(W("link")));
  EXPECT_TRUE(kx::FileExists(L"/dev/null"));
  EXPECT_FALSE(kx::FileExists(W("dir")));
  EXPECT_FALSE(kx::FileExists(W("missing")));
  EXPECT_FALSE(kx::FileExists(W("dangling")));
  EXPECT_FALSE(kx::FileExists(W("file/below")));
}

TEST_F(FilesTest, WriteReplacesContentAndLeavesNoTemporary) {
  ASSERT_TRUE(kx::WriteFile(W("state.json"), "a much longer first content\n"));
  ASSERT_TRUE(kx::WriteFile(W("state.json"), "short"));
  EXPECT_EQ(Get(P("state.json")), "short");
  EXPECT_FALSE(fs::exists(P("state.json.tmp")));

  ASSERT_TRUE(kx::WriteFileAtomic(W("state.json"), nullptr, 0));
  EXPECT_TRUE(fs::exists(P("state.json")));
  EXPECT_EQ(fs::file_size(P("state.json")), 0u);

  const std::string binary("\0\xFF\x01\r\n", 5);
  ASSERT_TRUE(kx::WriteFile(W("bin"), binary));
  EXPECT_EQ(Get(P("bin")), binary);
}

TEST_F(FilesTest, WrittenFileIsPrivateEvenOverALeftoverTemporary) {
  const mode_t oldMask = umask(022);
  // A leftover world-readable ".tmp" must not lend its mode to the new file.
  Put(P("secret.tmp"), "stale stale stale");
  fs::permissions(P("secret.tmp"), fs::perms(0644));
  const bool ok = kx::WriteFile(W("secret"), "key");
  umask(oldMask);
  ASSERT_TRUE(ok);
  EXPECT_EQ(Get(P("secret")), "key");
  EXPECT_EQ(fs::status(P("secret")).permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_FALSE(fs::exists(P("secret.tmp")));
}

TEST_F(FilesTest, WriteDoesNotFollowAPlantedTemporarySymlink) {
  Put(P("victim"), "untouched");
  fs::create_symlink(P("victim"), P("out.tmp"));
  ASSERT_TRUE(kx::WriteFile(W("out"), "new"));
  EXPECT_EQ(Get(P("victim")), "untouched");
  EXPECT_EQ(Get(P("out")), "new");
  EXPECT_FALSE(fs::is_symlink(P("out")));
}

TEST_F(FilesTest, FailedWritesLeaveTargetAndCreateNothing) {
  // Missing directory: nothing is created anywhere.
  EXPECT_FALSE(kx::WriteFile(W("nope/file"), "x"));
  EXPECT_FALSE(fs::exists(P("nope")));

  // Failed rename (the target is a non-empty directory): the temporary is
  // removed and the target stays.
  fs::create_directories(P("busy/inner"));
  EXPECT_FALSE(kx::WriteFile(W("busy"), "x"));
  EXPECT_TRUE(fs::is_directory(P("busy/inner")));
  EXPECT_FALSE(fs::exists(P("busy.tmp")));
}

// The data must be on disk before the rename, so a failed sync of the file
// fails the write; the rename must be made durable by syncing the directory,
// whose failure is only logged since the new content is already in place.
TEST_F(FilesTest, SyncFailuresOfTheFileAndOfItsDirectory) {
  struct Case {
    const char* name;
    bool failFiles;
    bool failDir;
    bool ok;
    const char* text;
    int dirSyncs;
    bool warned;
  } cases[] = {
      {"file's sync fails", true, false, false, "old", 0, false},
      {"directory's sync fails", false, true, true, "new", 1, true},
      {"nothing fails", false, false, true, "new", 1, false},
  };
  const std::string warning = "[WARN ] fsync of directory " + dir_.string() + " failed: Input/output error\n";
  for (const Case& c : cases) {
    Put(P("state.json"), "old");
    SyncFaults faults;
    faults.failFiles = c.failFiles;
    faults.failDir = c.failDir;
    ASSERT_EQ(::stat(dir_.c_str(), &faults.dir), 0);
    ::testing::internal::CaptureStderr();
    armedSync = &faults;
    errno = 0;
    const bool ok = kx::WriteFile(W("state.json"), "new");
    const int error = errno;
    armedSync = nullptr;
    const std::string log = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(ok, c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(error, EIO) << c.name;
    }
    EXPECT_EQ(Get(P("state.json")), c.text) << c.name;
    EXPECT_FALSE(fs::exists(P("state.json.tmp"))) << c.name;
    EXPECT_EQ(faults.dirSyncs, c.dirSyncs) << c.name;
    EXPECT_EQ(log.find(warning) != std::string::npos, c.warned) << c.name << ": " << log;
  }
}

// The byte write itself fails (file size limit): false, old content kept.
// Runs in a child so the limit does not touch the rest of the process.
TEST_F(FilesTest, FailedByteWriteKeepsTheOldContent) {
  Put(P("target"), "old");
  const std::wstring target = W("target");
  const fs::path targetPath = P("target");
  const auto child = [&] {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{16, 16};
    setrlimit(RLIMIT_FSIZE, &limit);
    const bool ok = kx::WriteFile(target, std::string(4096, 'n'));
    std::ifstream in(targetPath, std::ios::binary);
    const std::string content(std::istreambuf_iterator<char>(in), {});
    std::_Exit(!ok && content == "old" ? 0 : 1);
  };
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

TEST_F(FilesTest, ReadFileBytesHonoursTheSizeLimit) {
  // Sparse files make the 64 MiB edge cheap.
  Put(P("exact"), "");
  fs::resize_file(P("exact"), static_cast<uintmax_t>(kx::kMaxReadFileBytes));
  Put(P("over"), "");
  fs::resize_file(P("over"), static_cast<uintmax_t>(kx::kMaxReadFileBytes) + 1);

  std::vector<uint8_t> out;
  ASSERT_TRUE(kx::ReadFileBytes(W("exact"), out));
  EXPECT_EQ(out.size(), static_cast<size_t>(kx::kMaxReadFileBytes));

  out.assign(3, 7);
  EXPECT_FALSE(kx::ReadFileBytes(W("over"), out));
  EXPECT_TRUE(out.empty());
}

TEST_F(FilesTest, ReadFileBytesEdges) {
  std::vector<uint8_t> out{1, 2, 3};
  Put(P("empty"), "");
  EXPECT_TRUE(kx::ReadFileBytes(W("empty"), out));
  EXPECT_TRUE(out.empty());

  Put(P("data"), std::string("a\0b", 3));
  ASSERT_TRUE(kx::ReadFileBytes(W("data"), out));
  EXPECT_EQ(out, (std::vector<uint8_t>{'a', 0, 'b'}));

  struct Bad {
    const char* what;
    std::wstring path;
  };
  fs::create_directory(P("dir"));
  ASSERT_EQ(mkfifo(P("fifo").c_str(), 0600), 0);
  const Bad bad[] = {
      {"missing", W("missing")},
      {"directory", W("dir")},
      {"fifo (must not block)", W("fifo")},
  };
  for (const Bad& b : bad) {
    out.assign(2, 9);
    EXPECT_FALSE(kx::ReadFileBytes(b.path, out)) << b.what;
    EXPECT_TRUE(out.empty()) << b.what;
  }
}

TEST_F(FilesTest, ReadFileKeepsTheCallersTextOnFailure) {
  std::string out = "previous";
  EXPECT_FALSE(kx::ReadFile(W("missing"), out));
  EXPECT_EQ(out, "previous");

  Put(P("text"), "line\n");
  ASSERT_TRUE(kx::ReadFile(W("text"), out));
  EXPECT_EQ(out, "line\n");
}

}  // namespace
