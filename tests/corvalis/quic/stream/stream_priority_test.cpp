/*
 * Checks stream priorities from the value type up to the scheduler that orders streams by them.
 * The first tests cover clamping, ordering and the header text in both directions; the next ones
 * cover the binary update payload, a variable-length stream ID followed by that same header text.
 * The scheduler tests build a small stream table, compare the returned ID order, then move a
 * cursor and compare again, so the order of calls inside a test matters. Each test makes its own
 * scheduler, and no cursor carries over.
 */
#include <gtest/gtest.h>

#include <memory>

#include "corvalis/quic/stream/stream_priority.h"
#include "corvalis/quic/stream/stream_scheduler.h"

using namespace corvalis::quic;

TEST(StreamPriority, ValuesOrderingAndText) {
  // Urgency stops at 7, so 9 is clamped instead of being kept or rejected.
  EXPECT_EQ(StreamPriority(9, false).urgency, 7);
  // Urgency decides first; at equal urgency the non-incremental priority sorts ahead, giving
  // (3,false) < (3,true) < (4,false).
  EXPECT_LT(StreamPriority(3, false), StreamPriority(3, true));
  EXPECT_LT(StreamPriority(3, true), StreamPriority(4, false));
  EXPECT_EQ(StreamPriority::background.description(), "StreamPriority(u=7, i=true)");
  EXPECT_EQ(StreamPriority::defaultPriority.description(), "StreamPriority(u=3, i=false)");
  EXPECT_EQ(StreamPriority::webTransportBidi.description(), "StreamPriority(u=3, i=true)");
  EXPECT_EQ(StreamPriority::webTransportUni, StreamPriority(4, false));
  EXPECT_EQ(StreamPriority::webTransportSessionControl, StreamPriority(1, false));
}

TEST(PriorityHeaderParser, ParsesTheFieldValue) {
  using P = StreamPriority;
  struct Case {
    std::optional<std::string> text;
    P expected;
  };
  // A member that cannot be used falls back to its default without failing the field: "u=8" is out
  // of range and gives 3. The last duplicate wins, so "u=7, u=1" gives 1. Parameters are not
  // stripped: "u=2;x" gives 3, not 2.
  const Case cases[] = {
      {std::nullopt, P(3, false)}, {"", P(3, false)},          {",", P(3, false)},
      {" ", P(3, false)},          {"u=0", P(0, false)},       {"u=8", P(3, false)},
      {"u=-1", P(3, false)},       {"u=-0", P(0, false)},      {"u=+2", P(2, false)},
      {"u=", P(3, false)},         {"u=7, u=1", P(1, false)},  {"i", P(3, true)},
      {"i=?1", P(3, true)},        {"i, i=?0", P(3, false)},   {"i=?2", P(3, false)},
      {"I", P(3, false)},          {"u=2;x", P(3, false)},     {"u = 2", P(3, false)},
      {" u=5 ,\ti", P(5, true)},   {"\xc2\xa0u=4", P(4, false)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PriorityHeaderParser::parse(c.text), c.expected) << c.text.value_or("<absent>");
  }
}

TEST(PriorityHeaderParser, Serializes) {
  // The default still serializes to a non-empty "u=3", but with the incremental flag set the
  // default urgency is left out, so (3,true) is just "i".
  EXPECT_EQ(PriorityHeaderParser::serialize(StreamPriority()), "u=3");
  EXPECT_EQ(PriorityHeaderParser::serialize(StreamPriority(0, false)), "u=0");
  EXPECT_EQ(PriorityHeaderParser::serialize(StreamPriority(3, true)), "i");
  EXPECT_EQ(PriorityHeaderParser::serialize(StreamPriority(1, true)), "u=1, i");
  EXPECT_EQ(StreamPriority(5, true).toHeader(), "u=5, i");
  EXPECT_EQ(StreamPriority::fromHeader("u=5, i"), StreamPriority(5, true));
}

TEST(PriorityUpdate, PayloadEncoding) {
  auto enc = [](std::uint64_t id) { return PriorityUpdate{id, StreamPriority(3, false), true}.encodePayload(); };
  // The two top bits of the first byte give the ID's length. 63 is the last value in one byte; 64
  // becomes 0x4040, 16383 becomes 0x7FFF, and 16384 needs four bytes, 0x80004000.
  EXPECT_EQ(enc(63), (std::vector<std::uint8_t>{0x3F, 'u', '=', '3'}));
  EXPECT_EQ(enc(64), (std::vector<std::uint8_t>{0x40, 0x40, 'u', '=', '3'}));
  EXPECT_EQ(enc(16383), (std::vector<std::uint8_t>{0x7F, 0xFF, 'u', '=', '3'}));
  EXPECT_EQ(enc(16384), (std::vector<std::uint8_t>{0x80, 0x00, 0x40, 0x00, 'u', '=', '3'}));
  EXPECT_EQ(enc(4), (std::vector<std::uint8_t>{0x04, 'u', '=', '3'}));
  EXPECT_EQ((PriorityUpdate{1, {}, true}.frameType()), 0xF0700u);
  EXPECT_EQ((PriorityUpdate{1, {}, false}.frameType()), 0xF0701u);
}

TEST(PriorityUpdate, PayloadDecoding) {
  // An ID with no text after it is a complete payload and yields the default priority.
  const std::vector<std::uint8_t> one{0x04};
  const auto d = PriorityUpdate::decode(one, true);
  EXPECT_EQ(d.elementID, 4u);
  EXPECT_EQ(d.priority, StreamPriority());
  // 0x40 0x08 spells 8 in two bytes although one would do; the longer form is accepted.
  const std::vector<std::uint8_t> withText{0x40, 0x08, 'u', '=', '1', ',', 'i'};
  const auto e = PriorityUpdate::decode(withText, false);
  EXPECT_EQ(e.elementID, 8u);
  EXPECT_EQ(e.priority, StreamPriority(1, true));
  EXPECT_FALSE(e.isRequestStream);
  // 0xFF cannot occur in UTF-8, so the whole text is ignored, including the valid-looking "u=1",
  // while decoding still succeeds.
  const std::vector<std::uint8_t> badUtf8{0x04, 0xFF, 'u', '=', '1'};
  EXPECT_EQ(PriorityUpdate::decode(badUtf8, true).priority, StreamPriority());
  // The prefix 0x40 promises two bytes but only one is there.
  const std::vector<std::uint8_t> shortVarint{0x40};
  try {
    PriorityUpdate::decode(shortVarint, true);
    FAIL();
  } catch (const PriorityUpdateError& err) {
    EXPECT_EQ(err.description(), "Insufficient data for PRIORITY_UPDATE varint");
  }
  try {
    PriorityUpdate::decode({}, true);
    FAIL();
  } catch (const PriorityUpdateError& err) {
    EXPECT_EQ(std::string(err.what()), "PRIORITY_UPDATE payload is empty");
  }
  EXPECT_TRUE(PriorityUpdate::classify(0xF0700)->isRequestStream);
  EXPECT_FALSE(PriorityUpdate::classify(0xF0701)->isRequestStream);
  EXPECT_FALSE(PriorityUpdate::classify(0x10));
}

namespace {
StreamTable table(std::initializer_list<std::pair<std::uint64_t, StreamPriority>> entries) {
  StreamTable t;
  for (const auto& [id, p] : entries) t.emplace(id, std::make_shared<DataStream>(id, true, 0, 0, 1024, p));
  return t;
}
std::vector<std::uint64_t> order(const std::vector<ScheduledStream>& s) {
  std::vector<std::uint64_t> out;
  for (const auto& e : s) out.push_back(e.streamID);
  return out;
}
}  // namespace

TEST(StreamScheduler, RoundRobinWithinAnUrgency) {
  StreamScheduler s;
  // Entries are given out of order to show that the schedule goes by ascending ID.
  const auto t = table({{8, {}}, {0, {}}, {4, {}}});
  EXPECT_EQ(order(s.scheduleStreams(t)), (std::vector<std::uint64_t>{0, 4, 8}));
  // With three streams the cursor of urgency 3 moves from 0 to 1, so the next round starts at
  // stream 4 and wraps to 0.
  s.advanceCursor(3, 3);
  EXPECT_EQ(order(s.scheduleStreams(t)), (std::vector<std::uint64_t>{4, 8, 0}));
  // Advancing over a group of zero streams stores no cursor; the single one counted belongs to
  // urgency 3.
  s.advanceCursor(2, 0);
  EXPECT_EQ(s.cursorCount(), 1);
}

TEST(StreamScheduler, IncrementalStreamsFollowTheFirstNonIncrementalOne) {
  StreamScheduler s;
  const auto t = table({{0, StreamPriority(3, false)}, {4, StreamPriority(3, true)},
                        {8, StreamPriority(3, true)}, {12, StreamPriority(3, false)}});
  EXPECT_EQ(order(s.scheduleStreams(t)), (std::vector<std::uint64_t>{0, 4, 8, 12}));
  // Only the incremental pair rotates, from 4, 8 to 8, 4; streams 0 and 12 keep their places
  // around it.
  s.advanceIncrementalCursor(3, 2);
  EXPECT_EQ(order(s.scheduleStreams(t)), (std::vector<std::uint64_t>{0, 8, 4, 12}));
}

TEST(StreamScheduler, UrgencyFirst) {
  StreamScheduler s;
  const auto t = table({{0, StreamPriority(5, false)}, {4, StreamPriority(1, false)}, {9, StreamPriority(5, false)}});
  EXPECT_EQ(order(s.scheduleStreams(t)), (std::vector<std::uint64_t>{4, 0, 9}));
}

TEST(StreamScheduler, PlainRoundRobinStoresTheReducedCursor) {
  StreamScheduler s;
  s.useIncrementalScheduling = false;
  // A cursor may exceed the group size: 7 mod 3 is 1, so the round starts at stream 4, and
  // scheduling writes the 1 back.
  s.setCursor(3, 7);
  const auto t = table({{0, {}}, {4, {}}, {8, {}}});
  EXPECT_EQ(order(s.scheduleStreams(t)), (std::vector<std::uint64_t>{4, 8, 0}));
  EXPECT_EQ(s.cursorPositions().at(3), 1);
  s.removeCursor(3);
  EXPECT_EQ(s.cursorCount(), 0);
}

TEST(StreamScheduler, PriorityUpdate) {
  StreamScheduler s;
  const auto t = table({{0, {}}});
  // Stream 4 is not in the table, so the update reports false.
  EXPECT_FALSE(s.applyPriorityUpdate(PriorityUpdate{4, StreamPriority(1, false), true}, t));
  EXPECT_TRUE(s.applyPriorityUpdate(PriorityUpdate{0, StreamPriority(1, true), true}, t));
  EXPECT_EQ(t.at(0)->priority(), StreamPriority(1, true));
}
