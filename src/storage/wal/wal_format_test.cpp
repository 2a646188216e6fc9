#include "storage/wal/wal_format.h"

#include <gtest/gtest.h>

#include "storage/wal/wal.h"
#include "storage/wal/wal_test_util.h"

namespace brevault::storage::wal {
namespace {

using WALFormatTest = WALTestBase;

TEST_F(WALFormatTest, NewFileHoldsExactlyTheHeader) {
  auto wal = NewWAL(dir_, 0);
  ASSERT_TRUE(wal.has_value()) << wal.error().Message();
  EXPECT_EQ(Hex(ReadAll((*wal)->Path())), "00 4c 41 57 01 00 00 00 00 00 00 00 00 00 00 00");
  EXPECT_EQ(std::filesystem::status((*wal)->Path()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));
  EXPECT_EQ(LogFiles(), std::vector<std::string>{WALFileName((*wal)->Number())});
}

TEST_F(WALFormatTest, RecordGoldenBytes) {
  WALRecord record{.Sequence = 1, .Type = WALRecordType::WALRecordTypeInsert, .TxnID = 0,
                   .Data = R"({"a":1})", .Checksum = 0, .Timestamp = 0x0102030405060708};
  record.Checksum = RecordChecksum(record);
  EXPECT_EQ(record.Checksum, 0x36ce5febu);  // zlib crc32 of the covered fields
  std::string bytes;
  AppendRecord(bytes, record);
  EXPECT_EQ(Hex(bytes),
            "01 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 00 07 00 00 00 "
            "7b 22 61 22 3a 31 7d eb 5f ce 36 08 07 06 05 04 03 02 01");
}

TEST_F(WALFormatTest, FileNames) {
  EXPECT_EQ(WALFileName(1734250000123456789), "wal_1734250000123456789.log");
  EXPECT_EQ(ParseWALFileName("wal_1734250000123456789.log"), 1734250000123456789);
  for (std::string_view bad : {"wal_.log", "wal_12.txt", "wal_-1.log", "wal_+1.log", "wal_1x.log",
                               "xwal_1.log", "wal_99999999999999999999.log", "metadata.json"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(ParseWALFileName(bad), std::nullopt);
  }
}

TEST_F(WALFormatTest, NewFilesSortAfterExistingOnesEvenFromTheFuture) {
  ASSERT_TRUE(CreateDirs(dir_).has_value());
  std::int64_t future = NowNanos() + 3600'000'000'000;
  WriteAll(JoinPath(dir_, WALFileName(future)), "");
  auto first = NewWAL(dir_, 0);
  ASSERT_TRUE(first.has_value());
  auto second = NewWAL(dir_, 0);  // within the same clock tick as far as names go
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ((*first)->Number(), future + 1);
  EXPECT_EQ((*second)->Number(), future + 2);
}

}  // namespace
}  // namespace brevault::storage::wal
