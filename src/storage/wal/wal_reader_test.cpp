#include "storage/wal/wal_reader.h"

#include <gtest/gtest.h>

#include "storage/wal/wal.h"
#include "storage/wal/wal_test_util.h"

namespace brevault::storage::wal {
namespace {

class WALReaderTest : public WALTestBase {
 protected:
  // Writes a log file holding one record per payload and returns its path.
  std::string Write(const std::vector<std::string>& payloads) {
    auto wal = NewWAL(dir_, 0);
    EXPECT_TRUE(wal.has_value());
    if (!wal) return "";
    for (const std::string& payload : payloads) {
      EXPECT_TRUE((*wal)->Append(WALRecordType::WALRecordTypeInsert, 0, payload).has_value());
    }
    EXPECT_TRUE((*wal)->Sync().has_value());
    EXPECT_TRUE((*wal)->Close().has_value());
    return (*wal)->Path();
  }

  // Reads the file to its end: each record's payload, then "<end>" or "<error: message>".
  static std::vector<std::string> ReadBack(const std::string& path) {
    std::vector<std::string> out;
    auto reader = NewWALReader(path);
    if (!reader) return {"<open: " + reader.error().Message() + ">"};
    for (;;) {
      auto next = (*reader)->ReadNext();
      if (!next) {
        out.push_back("<error: " + next.error().Message() + ">");
        EXPECT_EQ(next.error().Code(), ErrorCode::ErrorCodeCorruption);
        return out;
      }
      if (!next->has_value()) {
        out.push_back("<end>");
        return out;
      }
      out.push_back((*next)->Data);
    }
  }

  void FlipByte(const std::string& path, std::size_t offset) {
    std::string bytes = ReadAll(path);
    bytes[offset] = static_cast<char>(bytes[offset] ^ 0x20);
    WriteAll(path, bytes);
  }
};

TEST_F(WALReaderTest, RoundTrip) {
  std::string path = Write({"first", "", std::string(70000, 'x')});
  auto reader = NewWALReader(path);
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ((*reader)->Header().Version, 1u);
  std::uint64_t sequence = 0;
  std::vector<std::size_t> sizes;
  std::int64_t last_time = 0;
  while (true) {
    auto next = (*reader)->ReadNext();
    ASSERT_TRUE(next.has_value()) << next.error().Message();
    if (!next->has_value()) break;
    const WALRecord& record = **next;
    EXPECT_EQ(record.Sequence, ++sequence);
    EXPECT_EQ(record.Type, WALRecordType::WALRecordTypeInsert);
    EXPECT_EQ(record.TxnID, 0u);
    EXPECT_GE(record.Timestamp, last_time);
    last_time = record.Timestamp;
    sizes.push_back(record.Data.size());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{5, 0, 70000}));
  // An empty payload makes a 33-byte record.
  EXPECT_EQ(*FileSize(path), 16u + (33 + 5) + 33 + (33 + 70000));
  EXPECT_EQ(ReadBack(path).back(), "<end>");  // reading again from the start works too
}

TEST_F(WALReaderTest, TornTailAtEveryOffsetEndsTheLog) {
  std::string path = Write({"one", "two", R"({"row":{"id":3},"table":"t"})"});
  std::string whole = ReadAll(path);
  std::size_t last_start = 16 + (33 + 3) * 2;
  for (std::size_t cut = last_start; cut < whole.size(); ++cut) {
    SCOPED_TRACE(cut);
    WriteAll(path, std::string_view(whole).substr(0, cut));
    std::vector<std::string> expected{"one", "two"};
    expected.push_back(cut == last_start
                           ? "<end>"
                           : "<error: unexpected end of file in record after sequence 2>");
    EXPECT_EQ(ReadBack(path), expected);
  }
}

TEST_F(WALReaderTest, FlippedBitStopsTheReadThere) {
  std::string path = Write({"one", "two", "three"});
  std::string whole = ReadAll(path);
  std::size_t second = 16 + 33 + 3;
  for (std::size_t offset = second; offset < second + 33 + 3; ++offset) {
    SCOPED_TRACE(offset);
    WriteAll(path, whole);
    FlipByte(path, offset);
    std::vector<std::string> got = ReadBack(path);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], "one");
    EXPECT_TRUE(got[1].starts_with("<error: ")) << got[1];
  }
  // A flip in the payload, with the message naming the record.
  WriteAll(path, whole);
  FlipByte(path, second + 21);
  EXPECT_EQ(ReadBack(path),
            (std::vector<std::string>{"one", "<error: checksum mismatch for record 2>"}));
}

TEST_F(WALReaderTest, HugeLengthFieldIsACutOffRecordNotAnAllocation) {
  std::string path = Write({"one"});
  std::string bytes = ReadAll(path);
  for (int i = 0; i < 4; ++i) bytes[16 + 17 + i] = static_cast<char>(0xFF);
  WriteAll(path, bytes);
  EXPECT_EQ(ReadBack(path),
            std::vector<std::string>{"<error: unexpected end of file in record after sequence 0>"});
}

TEST_F(WALReaderTest, FilesThatAreNotLogsAreRefused) {
  ASSERT_TRUE(CreateDirs(dir_).has_value());
  struct Case {
    std::string_view content;
    std::string message;
  };
  std::string path = JoinPath(dir_, "other");
  for (const Case& c : std::initializer_list<Case>{
           {"", "read WAL header: unexpected end of file"},
           {std::string_view("\x00LAW\x01\x00\x00\x00\x00\x00\x00", 11),
            "read WAL header: unexpected end of file"},
           {"{\"tables\": []}\n  ", "invalid WAL magic number"},
       }) {
    SCOPED_TRACE(c.message);
    WriteAll(path, c.content);
    auto reader = NewWALReader(path);
    ASSERT_FALSE(reader.has_value());
    EXPECT_EQ(reader.error().Message(), c.message);
  }
  auto missing = NewWALReader(JoinPath(dir_, "none"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(),
            "open WAL file: open " + JoinPath(dir_, "none") + ": No such file or directory");
}

}  // namespace
}  // namespace brevault::storage::wal
