#include "storage/wal/record_batch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/wal/wal_test_util.h"

namespace brevault::storage::wal {
namespace {

using RecordBatchTest = WALTestBase;

// The bytes the records would have when framed one by one through WALRecord.
std::string Framed(const std::vector<std::string>& payloads, std::uint64_t first_sequence,
                   std::uint64_t txn_id, std::int64_t timestamp) {
  std::string out;
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    WALRecord record{.Sequence = first_sequence + i, .Type = WALRecordType::WALRecordTypeInsert,
                     .TxnID = txn_id, .Data = payloads[i], .Checksum = 0, .Timestamp = timestamp};
    record.Checksum = RecordChecksum(record);
    AppendRecord(out, record);
  }
  return out;
}

// The checksums are computed in place once the sequence numbers are known; every byte must
// come out as if the record had been framed whole. Payload lengths around the sizes where
// the CRC changes its method, and sequence numbers with every byte in use.
TEST_F(RecordBatchTest, SealedRecordsAreTheFramedRecordsByteForByte) {
  std::vector<std::string> payloads;
  for (std::size_t length : {0, 1, 7, 46, 47, 48, 100, 1000, 70000}) {
    std::string payload;
    for (std::size_t i = 0; i < length; ++i) payload.push_back(static_cast<char>('a' + (i * 7 + length) % 26));
    payloads.push_back(payload);
  }
  RecordBatch batch;
  for (const std::string& payload : payloads) {
    ASSERT_TRUE(batch.AddRecord(WALRecordType::WALRecordTypeInsert, payload).has_value());
  }
  EXPECT_EQ(batch.PayloadBytes(), 71249u);
  EXPECT_EQ(batch.CountedBytes(), 71249 + 9 * 12);
  batch.Stamp(0x1122334455667788, -5);
  for (std::uint64_t first : {std::uint64_t{1}, std::uint64_t{255}, std::uint64_t{0xFEDCBA9876543210}}) {
    SCOPED_TRACE(first);
    batch.Seal(first);  // sealing again renumbers
    EXPECT_EQ(Hex(batch.Bytes()), Hex(Framed(payloads, first, 0x1122334455667788, -5)));
  }
  WALRecord third = batch.Record(2);
  EXPECT_EQ(third.Sequence, 0xFEDCBA9876543212u);
  EXPECT_EQ(third.Data, payloads[2]);
  EXPECT_EQ(third.Checksum, RecordChecksum(third));
}

TEST_F(RecordBatchTest, DroppedRecordsAndClearLeaveNoTrace) {
  RecordBatch batch;
  ASSERT_TRUE(batch.AddRecord(WALRecordType::WALRecordTypeInsert, "keep").has_value());
  batch.BeginRecord(WALRecordType::WALRecordTypeInsert).append("half written");
  batch.DropRecord();
  batch.Stamp(0, 9);
  EXPECT_TRUE(batch.Stamped());
  ASSERT_TRUE(batch.AddRecord(WALRecordType::WALRecordTypeCommit, "").has_value());
  EXPECT_FALSE(batch.Stamped());  // changed since
  batch.Stamp(3, 9);
  batch.Seal(1);
  std::string expected = Framed({"keep"}, 1, 3, 9);
  WALRecord commit{.Sequence = 2, .Type = WALRecordType::WALRecordTypeCommit, .TxnID = 3,
                   .Data = "", .Checksum = 0, .Timestamp = 9};
  commit.Checksum = RecordChecksum(commit);
  AppendRecord(expected, commit);
  EXPECT_EQ(Hex(batch.Bytes()), Hex(expected));

  batch.Clear();
  EXPECT_TRUE(batch.Empty());
  EXPECT_EQ(batch.Bytes(), "");
  EXPECT_FALSE(batch.Stamped());
}

}  // namespace
}  // namespace brevault::storage::wal
