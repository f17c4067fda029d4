/*
 * Checks the cursor that parses wire bytes and the appender that builds them, with hex strings
 * standing for the wire. In the reader tests one cursor walks through a buffer, so each expected
 * value depends on what the earlier calls consumed, and a refused read has to leave the position
 * alone. The writer tests compare the complete output, first without and then with a buffer
 * supplied by the caller.
 */
#include <gtest/gtest.h>

#include "corvalis/common/data_reader.h"
#include "corvalis/common/data_writer.h"

using namespace corvalis;

namespace {

TEST(DataReader, FixedWidthReadsYieldNothingAndKeepTheCursorWhenShort) {
    Bytes data = {0x01, 0x02, 0x03};
    DataReader reader(data);
    EXPECT_FALSE(reader.readUInt32().has_value());
    EXPECT_FALSE(reader.readUInt64().has_value());
    EXPECT_FALSE(reader.readBytes(4).has_value());
    EXPECT_FALSE(reader.peekBytes(4).has_value());
    EXPECT_FALSE(reader.advance(4));
    // Five refused calls in a row have left the cursor at 0, so the three bytes still come out as
    // 0x01 and then 0x0203.
    EXPECT_EQ(reader.position(), 0u);
    EXPECT_EQ(reader.readByte(), 0x01);
    EXPECT_EQ(reader.readUInt16(), 0x0203);
    EXPECT_FALSE(reader.readByte().has_value());
    EXPECT_FALSE(reader.peekByte().has_value());
    EXPECT_TRUE(reader.readRemainingBytes().empty());
}

TEST(DataReader, BigEndianIntegersAndByteViews) {
    Bytes data = bytesFromHex("12 3456789a 0102030405060708 aabb cc");
    DataReader reader(data);
    EXPECT_EQ(reader.readUInt8(), 0x12);
    EXPECT_EQ(reader.readUInt32(), 0x3456789au);
    EXPECT_EQ(reader.readUInt64(), 0x0102030405060708ull);
    EXPECT_EQ(reader.peekByte(), 0xaa);
    auto two = reader.readBytes(2);
    ASSERT_TRUE(two);
    // Offset 13 is the 1 + 4 + 8 bytes read so far; the peek before this read consumed nothing.
    EXPECT_EQ(two->data(), data.data() + 13);  // a view, not a copy
    EXPECT_EQ(reader.remainingCount(), 1u);
    EXPECT_EQ(reader.readBytes(0)->size(), 0u);
    auto rest = reader.readRemainingBytes();
    EXPECT_EQ(rest.size(), 1u);
    EXPECT_FALSE(reader.hasRemaining());
}

TEST(DataReader, VarintReadsFailWithoutMovingTheCursor) {
    Bytes data = bytesFromHex("25 7bbd c000");
    DataReader reader(data);
    EXPECT_EQ(*reader.readVarintValue(), 37u);
    auto peek = reader.peekVarint();
    ASSERT_TRUE(peek);
    EXPECT_EQ(peek->value, 15293u);
    EXPECT_EQ(peek->length, 2u);
    EXPECT_EQ(reader.readVarint()->value(), 15293u);
    const std::size_t before = reader.position();
    auto bad = reader.readVarintValue();
    ASSERT_FALSE(bad);
    // The first byte, c0, announces an eight-byte varint, but only two bytes are left.
    EXPECT_EQ(bad.error(), Varint::DecodeError::insufficientData);
    EXPECT_FALSE(reader.peekVarint());
    EXPECT_EQ(reader.position(), before);
    EXPECT_EQ(reader.readByte(), 0xc0);
}

TEST(DataWriter, WritesBigEndianAndBackPatches) {
    DataWriter writer;
    writer.writeUInt16(0x1234);
    writer.writeUInt32(0xdeadbeef);
    writer.writeUInt64(1);
    writer.writeVarint(Varint(15293));
    writer.writeVarint(std::uint64_t{37});
    writer.writeZeroBytes(0);
    EXPECT_EQ(hexString(writer.data()), "1234deadbeef00000000000000017bbd25");

    DataWriter w2;
    w2.writeBytes(bytesFromHex("0102030405"));
    // The reservation returns the offset of its gap, 5 here, which fillBytes needs once later
    // bytes have been written.
    EXPECT_EQ(w2.reserveBytes(2), 5u);
    w2.writeByte(0xff);
    w2.fillBytes(bytesFromHex("aabb"), 5);
    EXPECT_EQ(hexString(w2.data()), "0102030405aabbff");
    // The writer holds 8 bytes, so two bytes at offset 7 would end at 9, past what was written.
    EXPECT_THROW(w2.fillBytes(bytesFromHex("aabb"), 7), std::out_of_range);
    EXPECT_THROW(w2.writeVarint(Varint::maxValue + 1), std::out_of_range);

    DataReader r(w2.data());
    EXPECT_EQ(r.readUInt16(), 0x0102);
}

TEST(DataWriter, AppendsToACallersBufferWithoutReallocatingIt) {
    Bytes buffer;
    // Room for 64 bytes up front means that a changed data pointer can only come from the writer
    // replacing the storage.
    buffer.reserve(64);
    buffer.push_back(0x99);
    const auto* storage = buffer.data();
    DataWriter writer(buffer);
    writer.writeUInt16(0x1234);
    // The count includes the caller's own 0x99: 1 + 2 = 3.
    EXPECT_EQ(writer.count(), 3u);
    EXPECT_EQ(buffer.data(), storage);
    EXPECT_EQ(hexString(buffer), "991234");
    writer.truncate(1);
    EXPECT_EQ(hexString(buffer), "99");
}

}  // namespace
