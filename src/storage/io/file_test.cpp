/*
 * Exercises the file layer against a fresh temporary directory per test: open modes, appended and
 * positioned writes, directory creation, listing and removal, renames and atomic replacement,
 * error messages that name the call and path, faults armed on the FaultInjector singleton, and
 * replay of recorded file calls as a power cut would leave the disk. SetUp makes the directory
 * with mkdtemp, and TearDown resets the injector before deleting the tree, so armed faults,
 * counters and recordings never carry over into the next test. Write opens in append mode,
 * optionally syncs, then closes; Read turns a failed read into "<message>" so a mismatch still
 * prints the cause.
 */
#include "storage/io/file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "storage/io/fault_injector.h"
#include "storage/io/power_loss_disk.h"

namespace brevault::storage {
namespace {

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so the pattern must be a writable array
    // rather than a string literal.
    char pattern[] = "/tmp/brevault_file_test_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    FaultInjector::Instance().Reset();
    std::filesystem::remove_all(dir_);
  }

  std::string Path(std::string_view name) const { return JoinPath(dir_, name); }

  void Write(const std::string& path, std::string_view data, bool sync) {
    auto file = File::Open(path, OpenMode::OpenModeAppend);
    ASSERT_TRUE(file.has_value()) << file.error().Message();
    ASSERT_TRUE(file->Append(data).has_value());
    if (sync) {
      ASSERT_TRUE(file->Sync().has_value());
    }
    ASSERT_TRUE(file->Close().has_value());
  }

  std::string Read(const std::string& path) {
    auto content = ReadFile(path);
    return content ? *content : "<" + content.error().Message() + ">";
  }

  std::string dir_;
};

TEST_F(FileTest, AppendWriteAtAndReadBack) {
  std::string path = Path("a.bin");
  auto file = File::Open(path, OpenMode::OpenModeWrite);
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(file->Append("hello").has_value());
  ASSERT_TRUE(file->WriteAt(8, "xy").has_value());  // leaves a hole of zeros
  ASSERT_TRUE(file->WriteAt(1, "E").has_value());
  // The 5-byte "hello" plus WriteAt(8, "xy") gives 8 + 2 = 10 bytes, with bytes 5 to 7 read back
  // as zeros.
  EXPECT_EQ(*file->Size(), 10u);
  // Asking for 100 bytes returns the 10 that exist, not an error.
  EXPECT_EQ(*file->ReadAt(0, 100), std::string("hEllo\0\0\0xy", 10));
  EXPECT_EQ(*file->ReadAt(8, 4), "xy");  // short only at the end
  // A read starting past the end yields an empty string rather than a failure.
  EXPECT_EQ(*file->ReadAt(20, 4), "");
  ASSERT_TRUE(file->Truncate(3).has_value());
  ASSERT_TRUE(file->Sync().has_value());
  ASSERT_TRUE(file->Close().has_value());
  EXPECT_TRUE(file->Close().has_value());  // twice is fine
  // Once closed, the handle refuses further writes.
  EXPECT_FALSE(file->Append("x").has_value());
  EXPECT_EQ(Read(path), "hEl");
  EXPECT_EQ(*FileSize(path), 3u);
  // New files are created with mode 0644, compared after masking off the type bits.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));
}

// Pieces go out in order, several per system call; empty ones and more pieces than one call
// takes must not shift or lose a byte.
TEST_F(FileTest, WriteAtOfPiecesWritesThemOneAfterAnother) {
  std::vector<std::string> texts;
  std::string expected = "head";
  // Every 7th piece (i = 0, 7, 14, …) is empty; the rest are 1 to 13 copies of one letter.
  for (int i = 0; i < 150; ++i) {
    texts.push_back(i % 7 == 0 ? "" : std::string(static_cast<std::size_t>(i % 13 + 1), static_cast<char>('a' + i % 26)));
    expected += texts.back();
  }
  std::vector<std::string_view> pieces(texts.begin(), texts.end());
  auto file = File::Open(Path("v.bin"), OpenMode::OpenModeWrite);
  ASSERT_TRUE(file.has_value());
  // The pieces together are far longer than this text, so the write both overwrites the tail and
  // extends the file.
  ASSERT_TRUE(file->Append("head and a tail that gets overwritten").has_value());
  auto& faults = FaultInjector::Instance();
  std::uint64_t writes = faults.Count(FileOp::FileOpWrite);
  ASSERT_TRUE(file->WriteAt(4, pieces).has_value());
  // The injector counts the whole piecewise WriteAt as one write, however many system calls it
  // needs.
  EXPECT_EQ(faults.Count(FileOp::FileOpWrite), writes + 1);
  EXPECT_EQ(file->ReadAt(0, expected.size()).value_or(""), expected);

  // Arming the 1st write fails the next one, and the message shows the form "write <path>:
  // <strerror>".
  faults.FailNth(FileOp::FileOpWrite, 1, ENOSPC);
  auto failed = file->WriteAt(0, pieces);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "write " + Path("v.bin") + ": No space left on device");
}

TEST_F(FileTest, AppendModeAlwaysWritesAtTheEnd) {
  std::string path = Path("log");
  Write(path, "one", false);
  Write(path, "two", false);
  auto file = File::Open(path, OpenMode::OpenModeAppend);
  ASSERT_TRUE(file.has_value());
  // Append mode still reads from offset 0; only writes go to the end.
  EXPECT_EQ(*file->Read(3), "one");
  ASSERT_TRUE(file->Append("three").has_value());
  EXPECT_EQ(Read(path), "onetwothree");
}

TEST_F(FileTest, OpenErrorsNameTheFileAndKeepTheirKind) {
  auto missing = File::Open(Path("none"), OpenMode::OpenModeRead);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Code(), ErrorCode::ErrorCodeNotFound);
  // ENOENT maps to ErrorCodeNotFound, and the message names both the call and the path.
  EXPECT_EQ(missing.error().Message(), "open " + Path("none") + ": No such file or directory");

  Write(Path("x"), "", false);
  // CreateNew refuses a file that exists, where Truncate below opens it.
  auto exists = File::Open(Path("x"), OpenMode::OpenModeCreateNew);
  ASSERT_FALSE(exists.has_value());
  EXPECT_EQ(exists.error().Code(), ErrorCode::ErrorCodeAlreadyExists);

  auto truncated = File::Open(Path("x"), OpenMode::OpenModeTruncate);
  ASSERT_TRUE(truncated.has_value());
  // ReadFile reports a missing file with the same code as Open.
  EXPECT_EQ(ReadFile(Path("none")).error().Code(), ErrorCode::ErrorCodeNotFound);
}

TEST_F(FileTest, DirectoriesAreCreatedListedSortedAndRemoved) {
  ASSERT_TRUE(CreateDirs(Path("db/t1/deep")).has_value());
  ASSERT_TRUE(CreateDirs(Path("db/t1/deep")).has_value());  // existing is fine
  ASSERT_TRUE(CreateDirs(Path("db/a")).has_value());
  Write(Path("db/b.json"), "{}", false);
  Write(Path("db/B.json"), "{}", false);
  // Directories are made with mode 0755.
  EXPECT_EQ(std::filesystem::status(Path("db/t1")).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0755));

  auto entries = ListDir(Path("db"));
  ASSERT_TRUE(entries.has_value());
  // Names sort by byte value, so "B.json" comes before "a"; each entry records whether it is a
  // file or a directory.
  std::vector<DirEntry> expected{{"B.json", EntryKind::EntryKindFile},
                                 {"a", EntryKind::EntryKindDirectory},
                                 {"b.json", EntryKind::EntryKindFile},
                                 {"t1", EntryKind::EntryKindDirectory}};
  EXPECT_EQ(*entries, expected);

  // A regular file in the middle of the path gives the ENOTDIR text.
  auto over_file = CreateDirs(Path("db/b.json/x"));
  ASSERT_FALSE(over_file.has_value());
  EXPECT_NE(over_file.error().Message().find("Not a directory"), std::string::npos);
  EXPECT_EQ(ListDir(Path("nope")).error().Code(), ErrorCode::ErrorCodeNotFound);

  ASSERT_TRUE(RemoveTree(Path("db/t1")).has_value());
  ASSERT_TRUE(RemoveTree(Path("db/t1")).has_value());  // missing is fine
  EXPECT_FALSE(PathExists(Path("db/t1")));
  ASSERT_TRUE(RemoveFile(Path("db/b.json")).has_value());
  // Unlike RemoveTree, RemoveFile reports a missing path as NotFound.
  EXPECT_EQ(RemoveFile(Path("db/b.json")).error().Code(), ErrorCode::ErrorCodeNotFound);
  // Left are "B.json" and "a".
  EXPECT_EQ(ListDir(Path("db"))->size(), 2u);
}

TEST_F(FileTest, RenameAndAtomicWriteReplaceTheTarget) {
  Write(Path("a"), "new", false);
  Write(Path("b"), "old", false);
  ASSERT_TRUE(RenameFile(Path("a"), Path("b")).has_value());
  EXPECT_EQ(Read(Path("b")), "new");
  EXPECT_FALSE(PathExists(Path("a")));

  ASSERT_TRUE(WriteFileAtomically(Path("meta.json"), "v1").has_value());
  ASSERT_TRUE(WriteFileAtomically(Path("meta.json"), "v2").has_value());
  EXPECT_EQ(Read(Path("meta.json")), "v2");
  // The replacement is written through the sibling "meta.json.tmp", which is gone once it
  // succeeds.
  EXPECT_FALSE(PathExists(Path("meta.json.tmp")));
}

TEST_F(FileTest, InjectedFaultsHitTheNthMatchingCall) {
  auto& faults = FaultInjector::Instance();
  faults.Reset();
  // Only writes on paths matching "col" count toward this fault, and only the 2nd of them fails.
  faults.FailNth(FileOp::FileOpWrite, 2, ENOSPC, "col");
  // With an empty path filter and kForever, every sync fails from the first one on.
  faults.FailNth(FileOp::FileOpSync, 1, EIO, "", FaultInjector::kForever);
  faults.FailNth(FileOp::FileOpRename, 1, EIO);

  auto file = File::Open(Path("col.bin"), OpenMode::OpenModeWrite);
  ASSERT_TRUE(file.has_value());
  auto other = File::Open(Path("other"), OpenMode::OpenModeWrite);
  ASSERT_TRUE(other.has_value());
  EXPECT_TRUE(file->Append("1").has_value());
  EXPECT_TRUE(other->Append("x").has_value());  // path does not match: not counted
  auto second = file->Append("2");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Message(), "write " + Path("col.bin") + ": No space left on device");
  // ENOSPC still surfaces as ErrorCodeIo; only the message keeps the errno text.
  EXPECT_EQ(second.error().Code(), ErrorCode::ErrorCodeIo);
  EXPECT_TRUE(file->WriteAt(1, "3").has_value());  // only the 2nd
  EXPECT_FALSE(file->Sync().has_value());
  EXPECT_FALSE(other->Sync().has_value());  // forever
  EXPECT_EQ(RenameFile(Path("col.bin"), Path("c2")).error().Message(),
            "rename " + Path("col.bin") + " to " + Path("c2") + ": Input/output error");
  // The rename fault was used up above, so the atomic write gets as far as syncing "m.tmp" and
  // fails there on the permanent sync fault.
  EXPECT_EQ(WriteFileAtomically(Path("m"), "x").error().Message(),
            "sync " + Path("m.tmp") + ": Input/output error");
  // Count includes every write, matching or not and failed or not: "1", "x", the failed "2", "3"
  // and the "x" into m.tmp make 5; the syncs of file, other and m.tmp make 3.
  EXPECT_EQ(faults.Count(FileOp::FileOpWrite), 5u);
  EXPECT_EQ(faults.Count(FileOp::FileOpSync), 3u);
  // The failed "2" left nothing, so WriteAt(1, "3") lands right after "1".
  EXPECT_EQ(Read(Path("col.bin")), "13");

  // Reset clears the counters and disarms even the permanent sync fault.
  faults.Reset();
  EXPECT_EQ(faults.Count(FileOp::FileOpWrite), 0u);
  EXPECT_TRUE(file->Sync().has_value());
}

TEST_F(FileTest, PowerLossDropsWhatWasNotSynced) {
  auto& faults = FaultInjector::Instance();
  ASSERT_TRUE(CreateDirs(Path("d")).has_value());
  Write(Path("d/old"), "before", false);  // predates tracking: counts as synced
  Write(Path("d/patched"), "aaaa", false);
  Write(Path("d/gone"), "x", false);
  // From here on, calls under dir_ are recorded; whatever exists at this point is the durable
  // start.
  ASSERT_TRUE(faults.RecordFileCalls(dir_).has_value());

  Write(Path("d/old"), "+synced", true);
  // Nothing syncs "+lost" afterwards, so the cut drops it.
  Write(Path("d/old"), "+lost", false);
  {
    auto file = File::Open(Path("d/patched"), OpenMode::OpenModeWrite);
    ASSERT_TRUE(file->WriteAt(1, "B").has_value());  // an overwrite in place is undone too
  }
  Write(Path("d/new_synced"), "kept", true);
  // This makes d's entry for new_synced durable.
  ASSERT_TRUE(SyncDir(Path("d")).has_value());
  // The removal is still pending here; the directory sync done by the rename below makes it
  // durable.
  ASSERT_TRUE(RemoveFile(Path("d/gone")).has_value());
  Write(Path("d/tmp"), "unsynced", false);
  // Because that sync of d also covers tmp's creation, the name "renamed" survives even though its
  // data was never synced.
  ASSERT_TRUE(RenameFile(Path("d/tmp"), Path("d/renamed")).has_value());  // syncs d
  Write(Path("d/new_after_dir_sync"), "data", true);  // synced data, entry never synced

  // Rewrites the tree under dir_ to its durable state and ends the recording.
  ASSERT_TRUE(faults.SimulatePowerLoss().has_value());
  EXPECT_EQ(Read(Path("d/old")), "before+synced");
  // The in-place "B" is undone, and "aaaa" counts as synced because it predates the recording.
  EXPECT_EQ(Read(Path("d/patched")), "aaaa");
  EXPECT_EQ(Read(Path("d/new_synced")), "kept");
  EXPECT_FALSE(PathExists(Path("d/new_after_dir_sync")));
  EXPECT_FALSE(PathExists(Path("d/gone")));
  // The rename reached the disk but the data renamed did not.
  EXPECT_EQ(Read(Path("d/renamed")), "");
  auto names = ListDir(Path("d"));
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(names->size(), 4u);  // new_synced, old, patched, renamed

  // Recording has stopped: later changes stay.
  Write(Path("d/old"), "!", false);
  EXPECT_EQ(Read(Path("d/old")), "before+synced!");
}

// The tree under `dir` as "path=content" lines, directories as "path/", in name order.
std::string Render(const std::string& dir) {
  std::string out;
  std::vector<std::filesystem::path> paths;
  // Sorting full paths lists each directory before its contents and makes the output independent
  // of iteration order.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) paths.push_back(entry.path());
  std::sort(paths.begin(), paths.end());
  for (const auto& path : paths) {
    std::string name = std::filesystem::relative(path, dir).string();
    if (std::filesystem::is_directory(path)) {
      out += name + "/\n";
    } else {
      auto content = ReadFile(path.string());
      // An unreadable file renders as "?" rather than failing the whole comparison.
      out += name + "=" + (content ? *content : "?") + "\n";
    }
  }
  return out;
}

TEST_F(FileTest, PowerLossDiskPlaysEveryCut) {
  auto& faults = FaultInjector::Instance();
  ASSERT_TRUE(CreateDirs(Path("d")).has_value());
  ASSERT_TRUE(faults.RecordFileCalls(dir_).has_value());
  {
    auto file = File::Open(Path("d/f"), OpenMode::OpenModeAppend);  // call 0: create f
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE(file->Append("ab").has_value());                   // 1
    ASSERT_TRUE(file->Sync().has_value());                          // 2
    ASSERT_TRUE(file->Append("c").has_value());                    // 3
    ASSERT_TRUE(SyncDir(Path("d")).has_value());                    // 4
    ASSERT_TRUE(file->Append("d").has_value());                    // 5
  }
  ASSERT_TRUE(RenameFile(Path("d/f"), Path("d/g")).has_value());  // 6: rename, 7: sync d
  // StopRecording hands over the log of the 8 calls numbered above.
  PowerLossDisk disk(faults.StopRecording());
  ASSERT_EQ(disk.Calls(), 8u);

  struct Case {
    std::size_t cut;
    std::string strict;                // what the cut leaves
    std::set<std::string> unsynced;    // what it may leave with unsynced changes kept
  };
  const Case cases[] = {
      {0, "d/\n", {"d/\n"}},
      {2, "d/\n", {"d/\n", "d/\nd/f=\n", "d/\nd/f=ab\n"}},
      {5, "d/\nd/f=ab\n", {"d/\nd/f=ab\n", "d/\nd/f=abc\n"}},
      // A rename within a directory is whole or undone, never both names or neither.
      {7, "d/\nd/f=ab\n",
       {"d/\nd/f=ab\n", "d/\nd/f=abc\n", "d/\nd/f=abcd\n", "d/\nd/g=ab\n", "d/\nd/g=abc\n",
        "d/\nd/g=abcd\n"}},
      {8, "d/\nd/g=ab\n", {"d/\nd/g=ab\n", "d/\nd/g=abc\n", "d/\nd/g=abcd\n"}},
  };
  // Each Materialize gets a fresh directory name because its target must not exist yet.
  int image = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("cut after " + std::to_string(c.cut) + " calls");
    disk.AdvanceTo(c.cut);
    std::string out = Path("image" + std::to_string(image++));
    // Without a generator, only durable state is written.
    ASSERT_TRUE(disk.Materialize(out, nullptr).has_value());
    EXPECT_EQ(Render(out), c.strict);
    std::set<std::string> seen;
    // The fixed seed makes the 100 draws repeatable; the set comparison below needs every allowed
    // outcome to appear and no other.
    std::mt19937_64 rng(7);
    for (int draw = 0; draw < 100; ++draw) {
      std::string torn = Path("image" + std::to_string(image++));
      ASSERT_TRUE(disk.Materialize(torn, &rng).has_value());
      seen.insert(Render(torn));
    }
    EXPECT_EQ(seen, c.unsynced);
  }
}

TEST_F(FileTest, PowerLossDiskKeepsARenamedDirectoryWithItsContent) {
  auto& faults = FaultInjector::Instance();
  ASSERT_TRUE(CreateDirs(Path("db/t")).has_value());
  Write(Path("db/t/a"), "rows", true);
  ASSERT_TRUE(faults.RecordFileCalls(dir_).has_value());
  ASSERT_TRUE(RenameFile(Path("db/t"), Path("db/t.x")).has_value());  // syncs db
  ASSERT_TRUE(RemoveTree(Path("db/t.x")).has_value());               // removals never synced
  PowerLossDisk disk(faults.StopRecording());
  // Plays the whole recording, including the sync of db that the rename made.
  disk.AdvanceTo(disk.Calls());
  ASSERT_TRUE(disk.Materialize(Path("image"), nullptr).has_value());
  // The removal of t.x was never synced, so the renamed directory survives with "a", which was
  // synced before recording began.
  EXPECT_EQ(Render(Path("image")), "db/\ndb/t.x/\ndb/t.x/a=rows\n");
}

}  // namespace
}  // namespace brevault::storage
