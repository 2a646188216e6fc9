#include "storage/wal/wal_reader.h"

#include <gtest/gtest.h>

#include <cerrno>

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
    std::string bytes = ReadRecords(path);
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
  EXPECT_EQ(ReadRecords(path).size(), 16u + (33 + 5) + 33 + (33 + 70000));
  EXPECT_EQ(ReadBack(path).back(), "<end>");  // reading again from the start works too
}

// A crash cuts the last record anywhere: in a file that ends there, or in one whose zeroed
// tail keeps its length (the rest of the record never reached the disk).
TEST_F(WALReaderTest, TornTailAtEveryOffsetEndsTheLog) {
  std::string path = Write({"one", "two", R"({"row":{"id":3},"table":"t"})"});
  std::string whole = ReadRecords(path);
  std::size_t last_start = 16 + (33 + 3) * 2;
  for (bool zeroed : {false, true}) {
    for (std::size_t cut = last_start; cut < whole.size(); ++cut) {
      SCOPED_TRACE(std::to_string(cut) + (zeroed ? " zeroed" : " cut"));
      std::string bytes = whole.substr(0, cut);
      if (zeroed) bytes.append(4096, '\0');
      WriteAll(path, bytes);
      std::vector<std::string> got = ReadBack(path);
      ASSERT_EQ(got.size(), 3u);
      EXPECT_EQ(got[0], "one");
      EXPECT_EQ(got[1], "two");
      if (cut == last_start) {
        EXPECT_EQ(got[2], "<end>");
      } else if (zeroed) {
        EXPECT_TRUE(got[2].starts_with("<error: ")) << got[2];
      } else {
        EXPECT_EQ(got[2], "<error: unexpected end of file in record after sequence 2>");
      }
    }
  }
}

// Small appends overwrite the zeroed tail and grow it a step at a time; one of
// kWALDirectGroupBytes or more that does not fit the tail extends the file by itself,
// leaving no tail.
TEST_F(WALReaderTest, SmallAppendsGrowTheZeroedTailLargeOnesTheFile) {
  // The first tail filled but for less than kWALDirectGroupBytes, then one more record.
  const std::vector<std::string> filling(kWALFirstTailBytes / 1000 - 20, std::string(1000 - 33, 'f'));
  for (std::size_t last : {kWALDirectGroupBytes / 2, kWALDirectGroupBytes}) {
    SCOPED_TRACE(last);
    std::vector<std::string> records = filling;
    records.push_back(std::string(last - 33, 'x'));
    const std::string path = Write(records);
    const std::uint64_t size = *FileSize(path);
    EXPECT_EQ(size, last < kWALDirectGroupBytes ? kWALHeaderSize + kWALFirstTailBytes + kWALTailStepBytes
                                                : ReadRecords(path).size());
    records.push_back("<end>");
    EXPECT_EQ(ReadBack(path), records);
  }

  std::vector<std::string> payloads(kWALFirstTailBytes / 1000 + 10, std::string(1000 - 33, 's'));
  std::string path = Write(payloads);
  EXPECT_EQ(*FileSize(path), kWALHeaderSize + kWALFirstTailBytes + kWALTailStepBytes);
  std::vector<std::string> expected = payloads;
  expected.push_back("<end>");
  EXPECT_EQ(ReadBack(path), expected);

  payloads.push_back(std::string(kWALTailStepBytes, 'L'));
  path = Write(payloads);
  EXPECT_EQ(*FileSize(path), ReadRecords(path).size());
  expected.insert(expected.end() - 1, payloads.back());
  EXPECT_EQ(ReadBack(path), expected);
}

// Without room for a step of the tail the records still go in, extending the file
// themselves, and the file tries no further step.
TEST_F(WALReaderTest, RecordsGoInWhenTheTailCannotGrow) {
  auto wal = NewWAL(dir_, 0);
  ASSERT_TRUE(wal.has_value());
  const std::string payload(1000 - 33, 'p');
  const std::size_t fitting = kWALFirstTailBytes / 1000;
  for (std::size_t i = 0; i < fitting; ++i) {
    ASSERT_TRUE((*wal)->Append(WALRecordType::WALRecordTypeInsert, 0, payload).has_value());
  }
  FaultInjector::Instance().FailNth(FileOp::FileOpWrite, 1, ENOSPC, "wal_");
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE((*wal)->Append(WALRecordType::WALRecordTypeInsert, 0, payload).has_value()) << i;
  }
  FaultInjector::Instance().Reset();
  ASSERT_TRUE((*wal)->Sync().has_value());
  ASSERT_TRUE((*wal)->Close().has_value());
  const std::string path = (*wal)->Path();
  EXPECT_EQ(*FileSize(path), kWALHeaderSize + (fitting + 100) * 1000);
  std::vector<std::string> expected(fitting + 100, payload);
  expected.push_back("<end>");
  EXPECT_EQ(ReadBack(path), expected);
}

// Zeros after the last record end the file cleanly however many there are; zeros at a
// record head with data somewhere after them are damage, not an end.
TEST_F(WALReaderTest, ZeroedTailIsACleanEndOnlyWhenAllZero) {
  std::string path = Write({"one", "two"});
  const std::string records = ReadRecords(path);
  EXPECT_GT(ReadAll(path).size(), records.size());  // the writer's own zeroed tail
  struct Case {
    std::string tail;
    std::vector<std::string> read;
  };
  std::string stray(3 << 20, '\0');
  stray.back() = 'x';
  const Case cases[] = {
      {std::string(21, '\0'), {"one", "two", "<end>"}},
      {std::string(5000, '\0'), {"one", "two", "<end>"}},
      {std::string(20, '\0'), {"one", "two", "<end>"}},
      {std::string(19, '\0') + "x", {"one", "two", "<error: unexpected end of file in record after sequence 2>"}},
      {std::string(40, '\0') + "x", {"one", "two", "<error: unexpected end of file in record after sequence 2>"}},
      {stray, {"one", "two", "<error: unexpected end of file in record after sequence 2>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tail.size());
    WriteAll(path, records + c.tail);
    EXPECT_EQ(ReadBack(path), c.read);
  }
}

TEST_F(WALReaderTest, FlippedBitStopsTheReadThere) {
  std::string path = Write({"one", "two", "three"});
  std::string whole = ReadRecords(path);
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
  std::string bytes = ReadRecords(path);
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
