/*
 * Tests the on-disk log format: a new file's header and zeroed tail, the exact bytes and checksum
 * of one record, agreement of Crc32 with zlib's crc32 (also when continued), file name formatting
 * and parsing, and that new file numbers stay above existing ones. Each test runs in the
 * WALTestBase fixture and uses its directory and helpers such as ReadAll, Hex and LogFiles.
 */
#include "storage/wal/wal_format.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

#include "storage/wal/wal.h"
#include "storage/wal/wal_test_util.h"

namespace brevault::storage::wal {
namespace {

using WALFormatTest = WALTestBase;

TEST_F(WALFormatTest, NewFileHoldsTheHeaderAndAZeroedTail) {
  auto wal = NewWAL(dir_, 0);
  ASSERT_TRUE(wal.has_value()) << wal.error().Message();
  const std::string bytes = ReadAll((*wal)->Path());
  ASSERT_EQ(bytes.size(), kWALHeaderSize + kWALFirstTailBytes);
  EXPECT_EQ(Hex(bytes.substr(0, kWALHeaderSize)), "00 4c 41 57 01 00 00 00 00 00 00 00 00 00 00 00");
  // Everything past the header must be zero bytes, which readers take as the file's clean end.
  EXPECT_EQ(bytes.find_first_not_of('\0', kWALHeaderSize), std::string::npos);
  // Masking with perms::all drops any bits beyond the permission bits before comparing with 0644.
  EXPECT_EQ(std::filesystem::status((*wal)->Path()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));
  EXPECT_EQ(LogFiles(), std::vector<std::string>{WALFileName((*wal)->Number())});
}

TEST_F(WALFormatTest, RecordGoldenBytes) {
  WALRecord record{.Sequence = 1, .Type = WALRecordType::WALRecordTypeInsert, .TxnID = 0,
                   .Data = R"({"a":1})", .Checksum = 0, .Timestamp = 0x0102030405060708};
  // AppendRecord writes Checksum as it stands, so it must be filled in first.
  record.Checksum = RecordChecksum(record);
  EXPECT_EQ(record.Checksum, 0x36ce5febu);  // zlib crc32 of the covered fields
  std::string bytes;
  AppendRecord(bytes, record);
  EXPECT_EQ(Hex(bytes),
            "01 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 00 07 00 00 00 "
            "7b 22 61 22 3a 31 7d eb 5f ce 36 08 07 06 05 04 03 02 01");
}

// The files hold zlib's crc32 value: every length around the word and block sizes the
// fast versions switch at, continued from a split point, gives zlib's value.
TEST_F(WALFormatTest, Crc32IsZlibsValue) {
  std::mt19937 random(7);
  std::string bytes(70'000, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  auto zlib = [](std::string_view b) {
    return static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(b.data()), static_cast<uInt>(b.size())));
  };
  for (std::size_t length : {0, 1, 7, 8, 15, 16, 17, 31, 32, 63, 64, 65, 127, 128, 255, 256, 1000, 4096, 70'000}) {
    SCOPED_TRACE(length);
    std::string_view piece(bytes.data(), length);
    EXPECT_EQ(Crc32(0, piece), zlib(piece));
    const std::size_t split = length / 3;
    // Continuing from the checksum of the first third must match one pass, e.g. length 64 splits
    // into 21 and 43 bytes.
    EXPECT_EQ(Crc32(Crc32(0, piece.substr(0, split)), piece.substr(split)), zlib(piece));
  }
}

TEST_F(WALFormatTest, FileNames) {
  EXPECT_EQ(WALFileName(1734250000123456789), "wal_1734250000123456789.log");
  EXPECT_EQ(ParseWALFileName("wal_1734250000123456789.log"), 1734250000123456789);
  // The twenty-digit name overflows int64 and must be refused rather than wrap.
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
  // The clock is behind the existing name, so each new number is one past the highest file
  // present.
  EXPECT_EQ((*first)->Number(), future + 1);
  EXPECT_EQ((*second)->Number(), future + 2);
}

}  // namespace
}  // namespace brevault::storage::wal
