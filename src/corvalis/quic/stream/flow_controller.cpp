/*
 * Keeps the credit books of one QUIC connection: it answers whether bytes or streams fit the
 * current limits, counts what was used, and builds the frames that announce new limits or report
 * being blocked. The can... queries change nothing and the record... methods do not enforce
 * limits, so a caller has to ask first and record afterwards. Recorded consumption and stream
 * closes are what make the generate... methods for receive credit and stream counts raise a limit,
 * and they store the new limit as they return the frame. Per-stream state lives in one map, where
 * a missing entry mostly means the initial limits still apply.
 */
#include "corvalis/quic/stream/flow_controller.h"

#include <algorithm>
#include <limits>

#include "corvalis/quic/stream/stream_identifier.h"

namespace corvalis::quic {

namespace {
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// The two low bits of a stream ID carry its type, so 2^62 IDs leave 2^60 streams for each type.
constexpr std::uint64_t kMaxStreamCount = std::uint64_t{1} << 60;
// Compares against kMax - b because a + b itself could wrap; a counter that reaches the top stays
// there instead of restarting near zero.
std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }
}  // namespace

// The receive window and the local stream limits are each stored twice: one copy rises as credit
// is granted, the initial copy stays fixed as the renewal step and the base of the thresholds.
FlowController::FlowController(const Config& c)
    : isClient_(c.isClient),
      connectionRecvLimit_(c.initialMaxData),
      initialConnectionRecvLimit_(c.initialMaxData),
      autoUpdateThreshold_(c.autoUpdateThreshold),
      connectionSendLimit_(c.peerMaxData),
      maxLocalBidiStreams_(c.initialMaxStreamsBidi),
      maxLocalUniStreams_(c.initialMaxStreamsUni),
      maxRemoteBidiStreams_(c.peerMaxStreamsBidi),
      maxRemoteUniStreams_(c.peerMaxStreamsUni),
      initialMaxStreamsBidi_(c.initialMaxStreamsBidi),
      initialMaxStreamsUni_(c.initialMaxStreamsUni),
      initialMaxStreamDataBidiLocal_(c.initialMaxStreamDataBidiLocal),
      initialMaxStreamDataBidiRemote_(c.initialMaxStreamDataBidiRemote),
      initialMaxStreamDataUni_(c.initialMaxStreamDataUni) {}

std::uint64_t FlowController::threshold(std::uint64_t window) const {
  // The product is truncated toward zero: 0.5 of a 1048576 byte window gives 524288.
  return static_cast<std::uint64_t>(autoUpdateThreshold_ * static_cast<double>(window));
}

bool FlowController::canReceive(std::uint64_t bytes) const {
  // The first test rules out a wrapping sum, which would otherwise look small enough to pass the
  // second.
  return bytes <= kMax - connectionBytesReceived_ && connectionBytesReceived_ + bytes <= connectionRecvLimit_;
}

void FlowController::recordBytesReceived(std::uint64_t bytes) {
  connectionBytesReceived_ = saturatingAdd(connectionBytesReceived_, bytes);
}

void FlowController::recordBytesConsumed(std::uint64_t bytes) {
  connectionBytesConsumed_ = saturatingAdd(connectionBytesConsumed_, bytes);
}

std::optional<MaxDataFrame> FlowController::generateMaxData() {
  // Consumption past the limit would make the unsigned subtraction below wrap to a huge remainder.
  if (connectionBytesConsumed_ > connectionRecvLimit_) return std::nullopt;
  // With a window of 1048576 and a threshold of 0.5, consuming 524288 leaves exactly 524288 and
  // sends nothing; one more byte leaves 524287 and raises the limit to 2097152.
  if (connectionRecvLimit_ - connectionBytesConsumed_ < threshold(initialConnectionRecvLimit_)) {
    connectionRecvLimit_ = saturatingAdd(connectionRecvLimit_, initialConnectionRecvLimit_);
    return MaxDataFrame{connectionRecvLimit_};
  }
  return std::nullopt;
}

// Repeats the condition of generateMaxData without changing the limit, so the two have to be
// altered together.
bool FlowController::maxDataDue() const {
  return connectionBytesConsumed_ <= connectionRecvLimit_ &&
         connectionRecvLimit_ - connectionBytesConsumed_ < threshold(initialConnectionRecvLimit_);
}

bool FlowController::canSend(std::uint64_t bytes) const {
  return bytes <= kMax - connectionBytesSent_ && connectionBytesSent_ + bytes <= connectionSendLimit_;
}

void FlowController::recordBytesSent(std::uint64_t bytes) {
  connectionBytesSent_ = saturatingAdd(connectionBytesSent_, bytes);
  // Reaching the limit exactly already counts as blocked, since not one more byte may go out.
  if (connectionBytesSent_ >= connectionSendLimit_) connectionBlocked_ = true;
}

std::uint64_t FlowController::connectionSendWindow() const {
  // The amount sent can exceed the limit after resetConnectionSendLimit lowers it, so the window
  // is held at 0 rather than wrapping.
  return connectionBytesSent_ >= connectionSendLimit_ ? 0 : connectionSendLimit_ - connectionBytesSent_;
}

void FlowController::updateConnectionSendLimit(std::uint64_t limit) {
  // Limits may arrive late or out of order, so a smaller or equal one is ignored and leaves the
  // blocked flag as it was.
  if (limit > connectionSendLimit_) {
    connectionSendLimit_ = limit;
    connectionBlocked_ = false;
  }
}

void FlowController::resetConnectionSendLimit(std::uint64_t limit) {
  connectionSendLimit_ = limit;
  connectionBlocked_ = false;
}

void FlowController::resetRemoteStreamLimit(std::uint64_t limit, bool bidirectional) {
  (bidirectional ? maxRemoteBidiStreams_ : maxRemoteUniStreams_) = limit;
}

std::optional<DataBlockedFrame> FlowController::generateDataBlocked() const {
  // The flag is not cleared here: repeated calls keep returning a frame until the limit is raised
  // or reset.
  if (!connectionBlocked_) return std::nullopt;
  return DataBlockedFrame{connectionSendLimit_};
}

std::uint64_t FlowController::initialRecvLimit(std::uint64_t streamID) const {
  if (StreamID::isUnidirectional(streamID)) return initialMaxStreamDataUni_;
  // A stream is local when its initiator has our role: on a server, a client-initiated stream
  // compares true with false and gets the remote limit.
  const bool local = StreamID::isClientInitiated(streamID) == isClient_;
  return local ? initialMaxStreamDataBidiLocal_ : initialMaxStreamDataBidiRemote_;
}

void FlowController::initializeStream(std::uint64_t streamID) {
  // An entry that already exists is left untouched, so a repeated call does not reset its
  // counters.
  streams_.try_emplace(streamID, StreamEntry{initialRecvLimit(streamID), 0, 0});
}

bool FlowController::canReceiveOnStream(std::uint64_t streamID, std::uint64_t endOffset) const {
  auto it = streams_.find(streamID);
  return endOffset <= (it == streams_.end() ? initialRecvLimit(streamID) : it->second.limit);
}

std::uint64_t FlowController::streamBytesReceived(std::uint64_t streamID) const {
  auto it = streams_.find(streamID);
  return it == streams_.end() ? 0 : it->second.received;
}

// Turns a highest offset into newly used credit: after 1000, an end of 1500 returns 500, and a
// later 1200 returns 0. An untracked stream gets its entry here, and its whole offset counts as
// growth.
std::uint64_t FlowController::recordStreamBytesReceived(std::uint64_t streamID, std::uint64_t endOffset) {
  auto it = streams_.find(streamID);
  if (it == streams_.end()) {
    if (endOffset == 0) return 0;
    streams_.emplace(streamID, StreamEntry{initialRecvLimit(streamID), endOffset, 0});
    return endOffset;
  }
  if (endOffset <= it->second.received) return 0;
  const std::uint64_t growth = endOffset - it->second.received;
  it->second.received = endOffset;
  return growth;
}

void FlowController::recordStreamBytesConsumed(std::uint64_t streamID, std::uint64_t bytes) {
  auto it = streams_.find(streamID);
  if (it != streams_.end()) it->second.consumed = saturatingAdd(it->second.consumed, bytes);
}

std::uint64_t FlowController::streamBytesConsumed(std::uint64_t streamID) const {
  auto it = streams_.find(streamID);
  return it == streams_.end() ? 0 : it->second.consumed;
}

std::optional<std::uint64_t> FlowController::streamRecvLimit(std::uint64_t streamID) const {
  auto it = streams_.find(streamID);
  if (it == streams_.end()) return std::nullopt;
  return it->second.limit;
}

void FlowController::updateStreamRecvLimit(std::uint64_t streamID, std::uint64_t maxData) {
  // An untracked stream starts from 0, so its limit becomes exactly maxData, not the initial
  // limit.
  auto [it, inserted] = streams_.try_emplace(streamID, StreamEntry{0, 0, 0});
  (void)inserted;
  if (maxData > it->second.limit) it->second.limit = maxData;
}

std::optional<MaxStreamDataFrame> FlowController::generateMaxStreamData(std::uint64_t streamID) {
  auto it = streams_.find(streamID);
  if (it == streams_.end()) return std::nullopt;
  StreamEntry& e = it->second;
  // Both subtraction and renewal need a limit at or above the recorded amounts; otherwise no
  // credit is granted.
  if (e.limit < e.received || e.limit < e.consumed) return std::nullopt;
  const std::uint64_t initial = initialRecvLimit(streamID);
  if (e.limit - e.consumed < threshold(initial)) {
    e.limit = saturatingAdd(e.limit, initial);
    return MaxStreamDataFrame{streamID, e.limit};
  }
  return std::nullopt;
}

std::uint64_t FlowController::maxStreamWindow(std::uint64_t streamID) const {
  const std::uint64_t initial = initialRecvLimit(streamID);
  // Renewal happens just under the threshold: with a 262144 window and 0.5, at most 131071
  // remaining plus 262144 gives 393215, within the 393216 returned.
  return saturatingAdd(initial, threshold(initial));
}

// Afterwards the ID is treated as untracked: its initial limit applies again, and a newly recorded
// offset would count in full.
void FlowController::removeStream(std::uint64_t streamID) { streams_.erase(streamID); }

std::vector<std::uint64_t> FlowController::trackedStreamIDs() const {
  // Copying the IDs lets a caller remove streams while walking the list; their order is
  // unspecified.
  std::vector<std::uint64_t> ids;
  ids.reserve(streams_.size());
  for (const auto& [id, entry] : streams_) ids.push_back(id);
  return ids;
}

bool FlowController::canOpenStream(bool bidirectional) const {
  // The "remote" maxima are those the peer grants, so they bound the streams we open; the "local"
  // ones bound the peer's.
  return bidirectional ? openLocalBidiStreams_ < maxRemoteBidiStreams_ : openLocalUniStreams_ < maxRemoteUniStreams_;
}

void FlowController::recordLocalStreamOpened(bool bidirectional) {
  (bidirectional ? openLocalBidiStreams_ : openLocalUniStreams_) += 1;
}

bool FlowController::canAcceptRemoteStream(bool bidirectional) const {
  return bidirectional ? openRemoteBidiStreams_ < maxLocalBidiStreams_ : openRemoteUniStreams_ < maxLocalUniStreams_;
}

bool FlowController::canAcceptRemoteStreamIndex(std::uint64_t index, bool bidirectional) const {
  return index < (bidirectional ? maxLocalBidiStreams_ : maxLocalUniStreams_);
}

void FlowController::recordRemoteStreamOpened(bool bidirectional) {
  (bidirectional ? openRemoteBidiStreams_ : openRemoteUniStreams_) += 1;
}

void FlowController::recordRemoteStreamsOpenedThrough(std::uint64_t index, bool bidirectional) {
  std::uint64_t& opened = bidirectional ? openRemoteBidiStreams_ : openRemoteUniStreams_;
  // Using index 4 implies streams 0 to 4, so the count becomes 5; a lower index later changes
  // nothing. Calling recordRemoteStreamOpened for the same stream afterwards would count it again.
  if (index + 1 > opened) opened = index + 1;
}

void FlowController::recordRemoteStreamClosed(bool bidirectional) {
  (bidirectional ? closedRemoteBidiStreams_ : closedRemoteUniStreams_) += 1;
}

void FlowController::updateRemoteStreamLimit(std::uint64_t limit, bool bidirectional) {
  std::uint64_t& current = bidirectional ? maxRemoteBidiStreams_ : maxRemoteUniStreams_;
  if (limit > current) current = limit;
}

// With an initial limit of 100 and 10 streams closed, the target is 110. If 40 were opened, 60
// remain unused and nothing is due; if 50 were opened, 50 remain and 110 is returned.
std::optional<std::uint64_t> FlowController::dueStreamLimit(bool bidirectional) const {
  const std::uint64_t limit = bidirectional ? maxLocalBidiStreams_ : maxLocalUniStreams_;
  if (limit == 0) return std::nullopt;  // a peer granted no stream of the type is never granted one
  const std::uint64_t initial = bidirectional ? initialMaxStreamsBidi_ : initialMaxStreamsUni_;
  const std::uint64_t opened = bidirectional ? openRemoteBidiStreams_ : openRemoteUniStreams_;
  const std::uint64_t closed = bidirectional ? closedRemoteBidiStreams_ : closedRemoteUniStreams_;
  // Stream IDs end at 2^62 (RFC 9000 section 4.6): no limit goes past 2^60 streams of a type.
  const std::uint64_t target = std::min(saturatingAdd(closed, initial), kMaxStreamCount);
  // Until a stream closes there is nothing to hand back; passing this test also keeps target -
  // limit from wrapping.
  if (target <= limit) return std::nullopt;
  const std::uint64_t unused = limit > opened ? limit - opened : 0;
  // Renew once half the allowance can be handed back, or at once when the
  // peer is running short.
  if (target - limit >= (initial + 1) / 2 || unused <= initial / 2) return target;
  return std::nullopt;
}

bool FlowController::maxStreamsDue(bool bidirectional) const { return dueStreamLimit(bidirectional).has_value(); }

std::optional<MaxStreamsFrame> FlowController::generateMaxStreams(bool bidirectional) {
  const auto target = dueStreamLimit(bidirectional);
  if (!target) return std::nullopt;
  (bidirectional ? maxLocalBidiStreams_ : maxLocalUniStreams_) = *target;
  return MaxStreamsFrame{*target, bidirectional};
}

std::optional<StreamsBlockedFrame> FlowController::generateStreamsBlocked(bool bidirectional) const {
  const std::uint64_t limit = bidirectional ? maxRemoteBidiStreams_ : maxRemoteUniStreams_;
  const std::uint64_t opened = bidirectional ? openLocalBidiStreams_ : openLocalUniStreams_;
  // Worked out from the counts on each call, with no flag kept; a peer limit of 0 therefore
  // reports blocked before any stream was opened.
  if (opened >= limit) return StreamsBlockedFrame{limit, bidirectional};
  return std::nullopt;
}

}  // namespace corvalis::quic
