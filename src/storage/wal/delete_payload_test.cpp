/*
 * Checks the delete payload against golden bytes and a round trip, and checks that each kind of
 * malformed payload decodes to ErrorCodeCorruption.
 */
#include "storage/wal/delete_payload.h"

#include <gtest/gtest.h>

namespace brevault::storage::wal {
namespace {

// Lowercase hex, two digits per byte, so golden bytes and failure traces read as text.
std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

TEST(DeletePayloadTest, GoldenBytesAndRoundTrip) {
  const std::vector<std::uint64_t> rows = {3, 4, 5, 9};
  DeletePayload payload{"d", "t", RangesOf(rows)};
  EXPECT_EQ(payload.ranges, (std::vector<RowRange>{{3, 3}, {9, 1}}));
  std::string out;
  AppendDeletePayload(out, payload);
  // Fields are little-endian and unpadded: each name as a 4-byte length and its byte, then the
  // range count 2 in 8 bytes, then the first row and count of each range.
  EXPECT_EQ(Hex(out),
            "0100000064" "0100000074" "0200000000000000"
            "0300000000000000" "0300000000000000" "0900000000000000" "0100000000000000");
  Result<DeletePayload> back = DecodeDeletePayload(out);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->database, "d");
  EXPECT_EQ(back->table, "t");
  EXPECT_EQ(back->ranges, payload.ranges);
}

TEST(DeletePayloadTest, MalformedPayloadsAreCorruption) {
  auto encode = [](std::vector<RowRange> ranges) {
    std::string out;
    AppendDeletePayload(out, DeletePayload{"d", "t", std::move(ranges)});
    return out;
  };
  std::string whole = encode({{1, 2}});
  // In order: one byte short, one byte extra, a length prefix with nothing behind it, an empty
  // range, ranges out of order, touching ranges, and a range that overflows.
  for (std::string bad : {whole.substr(0, whole.size() - 1), whole + "x", std::string("\xff\xff\xff\xff", 4),
                          encode({{1, 0}}), encode({{5, 1}, {2, 1}}), encode({{1, 2}, {3, 1}}),
                          encode({{~std::uint64_t{0}, 2}})}) {
    SCOPED_TRACE(Hex(bad));
    Result<DeletePayload> decoded = DecodeDeletePayload(bad);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().Code(), ErrorCode::ErrorCodeCorruption);
  }
}

}  // namespace
}  // namespace brevault::storage::wal
