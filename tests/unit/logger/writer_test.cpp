/*
 * Tests the writer thread's parts directly on the calling thread. WriterState keeps open files
 * keyed by path together with a recency list. write_record creates private directories and files,
 * buffers lines, rotates a file past max_file_bytes into numbered generations, and closes the
 * least recently written file beyond max_open_files. flush_all writes every buffer out. run is the
 * loop that takes batches from a Receiver, reports failed writes on standard error, and ends after
 * a Shutdown or once every Sender is gone.
 */
#include "logger/details/writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "file_modes.hpp"
#include "helpers.hpp"

namespace kova::logger {
namespace {

using kova::test::mode_text;
using kova::test::UmaskScope;
using testing::read_file;
using testing::TempDir;
namespace fs = std::filesystem;

// Redirects standard error to a file for as long as it lives.
class StderrCapture {
 public:
  // fflush comes first so output buffered before the swap does not land in the capture file; dup
  // keeps the real standard error for the destructor.
  StderrCapture() : file_(dir_.path() / "stderr") {
    ::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  // Descriptor 2 is restored in the destructor body, before the TempDir member holding the file is
  // destroyed.
  ~StderrCapture() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  std::string text() const { return read_file(file_); }

 private:
  TempDir dir_;
  fs::path file_;
  int saved_;
};

// Defaults with only the rotation limits changed; the default arguments keep a 256 MiB limit and 8
// generations.
LoggerConfig writer_config(std::uint64_t max_file_bytes = 268435456, std::uint64_t keep = 8) {
  LoggerConfig c = LoggerConfig::defaults();
  c.max_file_bytes = max_file_bytes;
  c.max_rotated_files = keep;
  return c;
}

std::string numbered(int i) {
  // Each line is 9 bytes for i from 0 to 899, since 100 + i then has three digits.
  return "line " + std::to_string(100 + i) + "\n";
}  // 9 bytes

TEST(Rotation, KeepsConfiguredGenerationsNewestFirst) {
  struct Case {
    const char* name;
    std::uint64_t max_file_bytes;
    std::uint64_t keep;
    int lines;
    std::string current;                   // what remains in P
    std::vector<std::string> generations;  // .1, .2, ...; one past the end must not exist
  } cases[] = {
      // 3 lines of 9 bytes reach 25 bytes: 12 lines make 4 rotations, the oldest dropped.
      {"three per file",
       25,
       3,
       12,
       "",
       {numbered(9) + numbered(10) + numbered(11), numbered(6) + numbered(7) + numbered(8),
        numbered(3) + numbered(4) + numbered(5)}},
      {"partial current",
       25,
       3,
       7,
       numbered(6),
       {numbered(3) + numbered(4) + numbered(5), numbered(0) + numbered(1) + numbered(2)}},
      // Every line rotated out at once: the last eight lines in .1 to .8.
      {"limit zero",
       0,
       8,
       10,
       "",
       {numbered(9), numbered(8), numbered(7), numbered(6), numbered(5), numbered(4), numbered(3),
        numbered(2)}},
      // No generations kept: P is closed after each record over the limit and keeps growing.
      {"keep zero", 1, 0, 3, numbered(0) + numbered(1) + numbered(2), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path p = dir.path() / "src" / "11-14.log";
    {
      // The state goes out of scope before the files are read, and releasing it writes the
      // remaining buffers out.
      WriterState state(writer_config(c.max_file_bytes, c.keep));
      // write_record returns an empty error code on success, so ASSERT_FALSE stops at the first
      // failure.
      for (int i = 0; i < c.lines; ++i) ASSERT_FALSE(write_record(state, p, numbered(i)));
    }
    // An empty expectation means P must be absent, because rotation renamed it away and nothing
    // was written after that.
    if (c.current.empty()) {
      EXPECT_FALSE(fs::exists(p));
    } else {
      EXPECT_EQ(read_file(p), c.current);
    }
    for (std::size_t g = 0; g < c.generations.size(); ++g) {
      EXPECT_EQ(read_file(rotated_path(p, g + 1)), c.generations[g]) << "generation " << g + 1;
    }
    // The generation after the last expected one must not exist, which checks that older
    // generations were not left behind.
    EXPECT_FALSE(fs::exists(rotated_path(p, c.generations.size() + 1)));
  }
}

TEST(Rotation, OversizedFileRotatesAfterFirstRecord) {
  TempDir dir;
  const fs::path p = dir.path() / "11-14.log";
  const std::string old(300, 'x');
  std::ofstream(p) << old;
  // The file already holds 300 bytes, over the 100-byte limit. It is appended to, then rotated to
  // .1 right after the record, leaving no open file in the state.
  WriterState state(writer_config(100, 8));
  ASSERT_FALSE(write_record(state, p, "new\n"));
  EXPECT_FALSE(fs::exists(p));
  EXPECT_EQ(read_file(rotated_path(p, 1)), old + "new\n");
  EXPECT_TRUE(state.files.empty());
  EXPECT_TRUE(state.recency.empty());

  // The next record opens a fresh file.
  ASSERT_FALSE(write_record(state, p, "next\n"));
  // The fresh file's buffer is written only by flush_all.
  flush_all(state);
  EXPECT_EQ(read_file(p), "next\n");
}

TEST(RotatedPath, AppendsGeneration) {
  // The generation number goes after the existing extension.
  EXPECT_EQ(rotated_path("/r/s/11-14.log", 1), fs::path("/r/s/11-14.log.1"));
  EXPECT_EQ(rotated_path("rel.log", 12), fs::path("rel.log.12"));
}

TEST(OpenFiles, LeastRecentlyWrittenClosedWithItsBufferFlushed) {
  TempDir dir;
  const fs::path a = dir.path() / "a.log", b = dir.path() / "b.log", c = dir.path() / "c.log";
  LoggerConfig cfg = writer_config();
  cfg.max_open_files = 2;
  WriterState state(cfg);

  ASSERT_FALSE(write_record(state, a, "a1\n"));
  ASSERT_FALSE(write_record(state, b, "b1\n"));
  EXPECT_EQ(read_file(a), "");  // still buffered
  ASSERT_FALSE(write_record(state, a, "a2\n"));
  // Two files are allowed, so opening c closes b and writes its buffer out at close; a and c stay
  // buffered.
  ASSERT_FALSE(write_record(state, c, "c1\n"));  // b is the least recently written

  EXPECT_EQ(read_file(b), "b1\n");
  EXPECT_EQ(read_file(a), "");
  EXPECT_EQ(read_file(c), "");
  EXPECT_EQ(state.files.size(), 2u);
  // recency holds native paths, most recently written first.
  EXPECT_EQ(state.recency, (std::list<std::string>{c.native(), a.native()}));

  // Reopened later, b is appended to, not truncated.
  ASSERT_FALSE(write_record(state, b, "b2\n"));
  EXPECT_EQ(read_file(a), "a1\na2\n");
  flush_all(state);
  EXPECT_EQ(read_file(b), "b1\nb2\n");
  EXPECT_EQ(read_file(c), "c1\n");
}

TEST(OpenFiles, ZeroMaxOpenFilesActsAsOne) {
  TempDir dir;
  const fs::path a = dir.path() / "a.log", b = dir.path() / "b.log";
  LoggerConfig cfg = writer_config();
  cfg.max_open_files = 0;
  WriterState state(cfg);
  ASSERT_FALSE(write_record(state, a, "a\n"));
  // A limit of 0 behaves as 1, so opening b closes a and writes out its buffer.
  ASSERT_FALSE(write_record(state, b, "b\n"));
  EXPECT_EQ(read_file(a), "a\n");
  EXPECT_EQ(state.files.size(), 1u);
  flush_all(state);
  EXPECT_EQ(read_file(b), "b\n");
}

TEST(Buffering, SmallAndZeroBuffers) {
  TempDir dir;
  const fs::path p = dir.path() / "p.log";
  LoggerConfig cfg = writer_config();
  cfg.write_buffer_bytes = 8;
  {
    WriterState state(cfg);
    // With an 8-byte buffer the 4-byte "abc\n" fits and stays buffered.
    ASSERT_FALSE(write_record(state, p, "abc\n"));
    EXPECT_EQ(read_file(p), "");
    // This 11-byte line is longer than the whole buffer, so the buffered bytes go out first and
    // the line follows directly.
    ASSERT_FALSE(write_record(
        state, p, "0123456789\n"));  // longer than the buffer: straight through, in order
    EXPECT_EQ(read_file(p), "abc\n0123456789\n");
    ASSERT_FALSE(write_record(state, p, "defg\n"));
    // "defg\n" and "hijk\n" are 5 bytes each, 10 together, more than 8, so "defg\n" is written
    // before "hijk\n" is buffered.
    ASSERT_FALSE(write_record(state, p, "hijk\n"));  // does not fit: the buffer goes out first
    EXPECT_EQ(read_file(p), "abc\n0123456789\ndefg\n");
    // size counts every byte written or buffered: 4 + 11 + 5 + 5 = 25.
    EXPECT_EQ(state.files.at(p.native()).size, 25u);
  }
  EXPECT_EQ(read_file(p), "abc\n0123456789\ndefg\nhijk\n");  // released state writes out

  cfg.write_buffer_bytes = 0;
  WriterState direct(cfg);
  // With no buffer each record is written at once.
  ASSERT_FALSE(write_record(direct, p, "x\n"));
  EXPECT_EQ(read_file(p), "abc\n0123456789\ndefg\nhijk\nx\n");
}

TEST(WriteRecord, DirectoryThatCannotBeCreatedFailsAndIsRetried) {
  TempDir dir;
  const fs::path blocker = dir.path() / "blocker";
  std::ofstream(blocker) << "a regular file";
  const fs::path p = blocker / "src" / "11-14.log";
  WriterState state(writer_config());
  const std::error_code ec = write_record(state, p, "x\n");
  // The error comes back as ENOTDIR and no file entry is kept, so the next record tries the whole
  // path again.
  EXPECT_EQ(ec.value(), ENOTDIR);
  EXPECT_TRUE(state.files.empty());

  fs::remove(blocker);
  ASSERT_FALSE(write_record(state, p, "y\n"));
  flush_all(state);
  EXPECT_EQ(read_file(p), "y\n");
}

TEST(WriteRecord, NewFilesAndDirectoriesArePrivateWhateverTheUmask) {
  // The umask is set to 0 and to 0277 in turn, yet new directories come out 0700 and new files
  // 0600 in both cases, inside the root and outside it.
  for (const mode_t mask : {mode_t{0}, mode_t{0277}}) {
    SCOPED_TRACE(mask);
    TempDir dir;
    LoggerConfig cfg = writer_config();
    cfg.root = dir.path() / "logs";
    // What exists already keeps its mode.
    fs::create_directories(dir.path() / "kept");
    fs::permissions(dir.path() / "kept", fs::perms(0755));
    std::ofstream(dir.path() / "kept/old.log") << "old\n";
    fs::permissions(dir.path() / "kept/old.log", fs::perms(0640));
    WriterState state(cfg);
    {
      UmaskScope scope(mask);
      ASSERT_FALSE(write_record(state, cfg.root / "a" / "b" / "11-14.log", "x\n"));
      ASSERT_FALSE(write_record(state, dir.path() / "elsewhere" / "deep" / "y.log", "y\n"));
      ASSERT_FALSE(write_record(state, dir.path() / "kept" / "old.log", "z\n"));
    }
    flush_all(state);
    const std::pair<const char*, const char*> expected[] = {
        {"logs", "0700"},
        {"logs/a", "0700"},
        {"logs/a/b", "0700"},
        {"logs/a/b/11-14.log", "0600"},
        {"elsewhere", "0700"},
        {"elsewhere/deep", "0700"},
        {"elsewhere/deep/y.log", "0600"},
        {"kept", "0755"},
        {"kept/old.log", "0640"},
    };
    for (const auto& [rel, mode] : expected) EXPECT_EQ(mode_text(dir.path() / rel), mode) << rel;
    EXPECT_EQ(read_file(cfg.root / "a/b/11-14.log"), "x\n");
    // The existing file is appended to, not truncated.
    EXPECT_EQ(read_file(dir.path() / "kept/old.log"), "old\nz\n");
  }
}

// Each case plants a symlink at a file or directory on the record's path. The write must fail and
// leave the targets untouched, except when the link is the configured root itself.
TEST(WriteRecord, PlantedLinksAreNotFollowed) {
  struct Case {
    const char* name;
    const char* link;    // relative to the scratch directory; the root is "logs"
    const char* target;  // relative too: "victim" is a file, "victims" a directory
    const char* record;  // where the record goes
    bool written;        // whether the record may be written at all
  } cases[] = {
      {"link at the day's file", "logs/src/11-14.log", "victim", "logs/src/11-14.log", false},
      {"link at a source directory", "logs/src", "victims", "logs/src/11-14.log", false},
      {"link at a nested source directory", "logs/src/a", "victims", "logs/src/a/11-14.log", false},
      {"link at a file outside the root", "other/x.log", "victim", "other/x.log", false},
      {"the root itself may be a link", "logs", "victims", "logs/src/11-14.log", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    LoggerConfig cfg = writer_config();
    cfg.root = dir.path() / "logs";
    std::ofstream(dir.path() / "victim") << "keep\n";
    fs::create_directories(dir.path() / "victims");
    // The link's parent is created first so the symlink can sit at any depth.
    fs::create_directories((dir.path() / c.link).parent_path());
    fs::create_symlink(dir.path() / c.target, dir.path() / c.link);
    WriterState state(cfg);
    const std::error_code ec = write_record(state, dir.path() / c.record, "planted\n");
    flush_all(state);
    // Success must match the written flag exactly.
    EXPECT_EQ(!ec, c.written) << ec.message();
    EXPECT_EQ(read_file(dir.path() / "victim"), "keep\n");
    if (c.written) {
      EXPECT_EQ(read_file(dir.path() / "victims/src/11-14.log"), "planted\n");
    } else {
      EXPECT_TRUE(fs::is_empty(dir.path() / "victims"));
      EXPECT_TRUE(state.files.empty());
    }
  }
}

// The loop itself, fed on the test's thread.
TEST(WriterRun, ShutdownDrainsWhatFollowsAndAcknowledges) {
  TempDir dir;
  const fs::path good = dir.path() / "good.log";
  std::ofstream(dir.path() / "blocker") << "file";
  const fs::path bad = dir.path() / "blocker" / "x.log";

  auto ch = std::make_shared<Channel>(16);
  Receiver rx(ch);
  Sender tx(ch);
  std::promise<void> ack, second;
  auto acked = ack.get_future(), second_acked = second.get_future();
  std::vector<WriterMsg> msgs;
  msgs.push_back({WriterMsg::Record{good, "before\n"}});
  msgs.push_back({WriterMsg::Shutdown{std::move(ack)}});
  msgs.push_back({WriterMsg::Record{bad, "lost\n"}});
  msgs.push_back({WriterMsg::Shutdown{std::move(second)}});
  msgs.push_back({WriterMsg::Record{good, "after\n"}});
  // The whole sequence is queued before run starts, and run is then called on this thread.
  for (auto& m : msgs) ASSERT_EQ(tx.try_send(m), SendStatus::Ok);

  StderrCapture capture;
  // After the first Shutdown, run still writes what follows. The bad record fails with a "during
  // drain" report, and the second Shutdown is acknowledged as well.
  run(std::move(rx), writer_config());
  EXPECT_EQ(capture.text(),
            "kova-logger: write failed during drain: Not a directory (os error 20)\n");
  EXPECT_EQ(acked.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(second_acked.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(read_file(good), "before\nafter\n");
  WriterMsg late{WriterMsg::Flush{}};
  // The moved Receiver was destroyed when run returned, which closed the channel for senders.
  EXPECT_EQ(tx.try_send(late), SendStatus::Closed);  // the receiving end is gone
}

TEST(WriterRun, StopsWhenEverySenderIsGone) {
  TempDir dir;
  const fs::path p = dir.path() / "p.log";
  auto ch = std::make_shared<Channel>(16);
  Receiver rx(ch);
  {
    Sender tx(ch);
    WriterMsg m{WriterMsg::Record{p, "one\n"}};
    ASSERT_EQ(tx.try_send(m), SendStatus::Ok);
  }
  LoggerConfig cfg = writer_config();
  cfg.fsync_on_shutdown = true;
  // The only Sender is gone before run starts, so run writes the queued record and returns, with
  // the fsync_on_shutdown path taken at the end.
  run(std::move(rx), cfg);
  EXPECT_EQ(read_file(p), "one\n");
}

TEST(WriterRun, FailedWritesAreReportedAndTheWriterGoesOn) {
  TempDir dir;
  const fs::path blocker = dir.path() / "blocker";
  std::ofstream(blocker) << "file";
  const fs::path good = dir.path() / "good.log";
  auto ch = std::make_shared<Channel>(16);
  Receiver rx(ch);
  Sender tx(ch);
  StderrCapture capture;
  std::thread writer([&] { run(std::move(rx), writer_config()); });

  // One bad path lies under a directory inside the blocker and one directly in it. Both fail with
  // ENOTDIR, and each adds one report line.
  WriterMsg bad{WriterMsg::Record{blocker / "a" / "x.log", "lost\n"}};
  ASSERT_EQ(tx.send(bad), SendStatus::Ok);
  WriterMsg bad2{WriterMsg::Record{blocker / "y.log", "lost\n"}};
  ASSERT_EQ(tx.send(bad2), SendStatus::Ok);
  WriterMsg rec{WriterMsg::Record{good, "kept\n"}};
  ASSERT_EQ(tx.send(rec), SendStatus::Ok);
  WriterMsg flush{WriterMsg::Flush{}};
  ASSERT_EQ(tx.send(flush), SendStatus::Ok);
  // The good record after the failures is still written, showing the writer carried on.
  EXPECT_TRUE(testing::wait_until([&] { return read_file(good) == "kept\n"; }));

  std::promise<void> ack;
  auto acked = ack.get_future();
  WriterMsg stop{WriterMsg::Shutdown{std::move(ack)}};
  ASSERT_EQ(tx.send(stop), SendStatus::Ok);
  // Waiting for the acknowledgement and then joining makes sure every report is written before the
  // capture is read.
  acked.wait();
  writer.join();
  EXPECT_EQ(capture.text(),
            "kova-logger: write failed: Not a directory (os error 20)\n"
            "kova-logger: write failed: Not a directory (os error 20)\n");
}

}  // namespace
}  // namespace kova::logger
