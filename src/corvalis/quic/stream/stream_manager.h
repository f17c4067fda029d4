// Every application stream of one QUIC connection: opening within the peer's
// limits, peer streams on their first frame, routing of stream frames,
// connection-level flow control, outgoing STREAM frames in scheduler order,
// credit renewal, and the acknowledgement and loss of what was sent.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <array>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "corvalis/quic/core/frame.h"
#include "corvalis/quic/stream/data_stream.h"
#include "corvalis/quic/stream/flow_controller.h"
#include "corvalis/quic/stream/stream_identifier.h"
#include "corvalis/quic/stream/stream_priority.h"
#include "corvalis/quic/stream/stream_scheduler.h"

namespace corvalis::quic {

class StreamManagerError : public std::exception {
 public:
  enum class Kind : std::uint8_t {
    streamLimitReached,
    streamNotFound,
    invalidStreamID,
    streamAlreadyExists,
    streamError,
    connectionFlowControlViolation,
  };

  static StreamManagerError streamLimitReached(bool bidirectional);
  static StreamManagerError streamNotFound(std::uint64_t id);
  static StreamManagerError invalidStreamID(std::uint64_t id);
  static StreamManagerError streamAlreadyExists(std::uint64_t id);
  static StreamManagerError streamError(const StreamError& error);
  static StreamManagerError connectionFlowControlViolation();

  Kind kind() const noexcept { return kind_; }
  bool bidirectional() const noexcept { return bidirectional_; }
  std::uint64_t streamID() const noexcept { return streamID_; }
  const std::optional<StreamError>& underlying() const noexcept { return streamError_; }
  // The QUIC transport error code (RFC 9000 section 20.1) to close with.
  std::uint64_t transportErrorCode() const noexcept;
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  StreamManagerError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  bool bidirectional_ = false;
  std::uint64_t streamID_ = 0;
  std::optional<StreamError> streamError_;
};

// A FIFO of stream IDs on one reused vector: after warm-up, pushing and
// popping allocate nothing.
class StreamIDQueue {
 public:
  bool empty() const noexcept { return head_ == items_.size(); }
  std::size_t size() const noexcept { return items_.size() - head_; }
  std::uint64_t front() const noexcept { return items_[head_]; }
  void push_back(std::uint64_t id) { items_.push_back(id); }
  void pop_front() noexcept {
    ++head_;
    if (head_ == items_.size()) {
      items_.clear();
      head_ = 0;
    } else if (head_ >= 32 && head_ * 2 >= items_.size()) {
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }
  void remove(std::uint64_t id) {
    for (std::size_t i = head_; i < items_.size(); ++i) {
      if (items_[i] == id) {
        items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
    }
    if (empty()) clear();
  }
  void clear() noexcept {
    items_.clear();
    head_ = 0;
  }

 private:
  std::vector<std::uint64_t> items_;
  std::size_t head_ = 0;
};

class StreamManager {
 public:
  struct Limits {
    std::uint64_t initialMaxData = 1048576;
    std::uint64_t initialMaxStreamDataBidiLocal = 262144;
    std::uint64_t initialMaxStreamDataBidiRemote = 262144;
    std::uint64_t initialMaxStreamDataUni = 262144;
    std::uint64_t initialMaxStreamsBidi = 100;
    std::uint64_t initialMaxStreamsUni = 100;
    std::uint64_t peerInitialMaxData = 0;
    std::uint64_t peerInitialMaxStreamDataBidiLocal = 0;
    std::uint64_t peerInitialMaxStreamDataBidiRemote = 0;
    std::uint64_t peerInitialMaxStreamDataUni = 0;
    std::uint64_t peerInitialMaxStreamsBidi = 0;
    std::uint64_t peerInitialMaxStreamsUni = 0;
    std::uint64_t maxBufferSize = 16777216;
  };

  StreamManager(bool isClient, std::uint64_t initialMaxData, std::uint64_t initialMaxStreamDataBidiLocal,
                std::uint64_t initialMaxStreamDataBidiRemote, std::uint64_t initialMaxStreamDataUni,
                std::uint64_t initialMaxStreamsBidi, std::uint64_t initialMaxStreamsUni,
                std::uint64_t peerInitialMaxData, std::uint64_t peerInitialMaxStreamDataBidiLocal,
                std::uint64_t peerInitialMaxStreamDataBidiRemote, std::uint64_t peerInitialMaxStreamDataUni,
                std::uint64_t peerInitialMaxStreamsBidi, std::uint64_t peerInitialMaxStreamsUni,
                std::uint64_t maxBufferSize);
  StreamManager(bool isClient, const Limits& limits);

  // Opening and lookup. Throw StreamManagerError.
  std::uint64_t openStream(bool bidirectional, StreamPriority priority = StreamPriority::defaultPriority);
  StreamIdentifier openTypedStream(bool bidirectional, StreamPriority priority = StreamPriority::defaultPriority);
  // Whether the peer's limit lets this endpoint open one more stream.
  bool canOpenStream(bool bidirectional) const;
  // How many streams of a direction the peer may open: the highest limit announced to it.
  std::uint64_t peerStreamLimit(bool bidirectional) const noexcept {
    return bidirectional ? flowController_.maxLocalBidiStreams() : flowController_.maxLocalUniStreams();
  }
  std::uint64_t getOrCreateStream(std::uint64_t id);
  StreamIdentifier getOrCreateStream(StreamIdentifier id);
  bool hasStream(std::uint64_t id) const;
  bool hasStream(StreamIdentifier id) const { return hasStream(id.rawValue()); }
  // How many of the peer's streams of a type exist or existed (stream indices 0 to N-1).
  std::uint64_t peerStreamsOpened(bool bidirectional) const;
  std::int64_t activeStreamCount() const;
  std::vector<std::uint64_t> activeStreamIDs() const;
  std::vector<StreamIdentifier> activeStreamIdentifiers() const;

  // Incoming frames. Frames for a stream that was closed are ignored.
  // STOP_SENDING and MAX_STREAM_DATA for a stream this endpoint cannot send
  // on, or for a local stream it never opened, throw (STREAM_STATE_ERROR,
  // RFC 9000 sections 19.5 and 19.10); for a bidirectional stream of the peer
  // not seen yet they open it, as a STREAM frame would.
  //
  // A stream is released as soon as it is closed (isClosed of DataStream): its
  // last bytes read, its FIN or reset acknowledged, or a stop asked by this
  // side and the final size known. A peer's stream released renews the peer's
  // stream limit, unless the application still holds it (holdPeerStreams).
  void receive(const StreamFrame& frame);
  void handleResetStream(const ResetStreamFrame& frame);
  void handleStopSending(const StopSendingFrame& frame);
  void handleMaxStreamData(const MaxStreamDataFrame& frame);
  void handleMaxData(const MaxDataFrame& frame);
  void handleMaxStreams(const MaxStreamsFrame& frame);
  void updatePeerStreamDataLimits(std::uint64_t bidiLocal, std::uint64_t bidiRemote, std::uint64_t uni);
  // The peer's flow-control and stream limits replace the current ones even where they are
  // smaller: a client whose 0-RTT was refused leaves the remembered limits behind.
  void resetPeerLimits(std::uint64_t maxData, std::uint64_t bidiLocal, std::uint64_t bidiRemote, std::uint64_t uni,
                       std::uint64_t maxStreamsBidi, std::uint64_t maxStreamsUni);

  // Application data.
  // With `keepAlive`, the stream sends the bytes from where they lie (DataStream::write).
  void write(std::uint64_t streamID, std::span<const std::uint8_t> data,
             std::shared_ptr<const void> keepAlive = nullptr);
  void write(StreamIdentifier id, std::span<const std::uint8_t> data) { write(id.rawValue(), data); }
  void finish(std::uint64_t streamID);
  void finish(StreamIdentifier id) { finish(id.rawValue()); }
  std::optional<std::vector<std::uint8_t>> read(std::uint64_t streamID);
  std::optional<std::vector<std::uint8_t>> read(StreamIdentifier id) { return read(id.rawValue()); }
  // Abandons the send side (RESET_STREAM) or the receive side (STOP_SENDING);
  // the frame goes out with the next flow-control frames. After a stop, what
  // the stream held and what still arrives is dropped and its connection
  // credit handed back; the stream's own credit is not renewed.
  void resetStream(std::uint64_t streamID, std::uint64_t errorCode);
  void stopSending(std::uint64_t streamID, std::uint64_t errorCode);
  void closeStream(std::uint64_t id);
  void closeStream(StreamIdentifier id) { closeStream(id.rawValue()); }
  // The application's hold on the peer's streams. Once asked for, every
  // stream the peer opens from then on starts held for the application: it
  // counts as closed, and its slot goes back to the peer (MAX_STREAMS), only
  // when both the transport is done with it (it was released) and the hold is
  // let go, whichever comes last. So the peer never has more streams at work
  // at once than the limit announced to it, however it abandons them.
  void holdPeerStreams() noexcept { holdPeerStreams_ = true; }
  // Lets go of the application's hold on a stream of the peer; true when
  // that handed the stream's slot back. Nothing for a stream not held.
  bool releaseHold(std::uint64_t id);
  void setPriority(StreamPriority priority, std::uint64_t id);
  StreamPriority priority(std::uint64_t id) const;
  void setPriority(StreamPriority priority, StreamIdentifier id) { setPriority(priority, id.rawValue()); }
  StreamPriority priority(StreamIdentifier id) const { return priority(id.rawValue()); }

  // Status; false for an ID not in the table.
  bool hasDataToRead(std::uint64_t streamID) const;
  bool isStreamReceiveComplete(std::uint64_t streamID) const;
  bool isStreamResetByPeer(std::uint64_t streamID) const;
  // This side asked the peer to stop sending (STOP_SENDING, or a reset of both directions):
  // nothing more is delivered to a reader.
  bool isStreamReceiveStopped(std::uint64_t streamID) const;
  bool hasDataToSend(std::uint64_t streamID) const;
  // What the stream's send buffer holds (unsent, and sent but unacknowledged),
  // while the stream takes writes; nothing when it does not (no such stream,
  // its sending side finished, reset or stopped by the peer).
  std::optional<std::uint64_t> bufferedSendBytes(std::uint64_t streamID) const;
  // Both directions done: everything read and everything sent acknowledged;
  // also true for a stream released since.
  bool isStreamClosed(std::uint64_t streamID) const;
  bool hasPendingStreamData() const;
  // Credit updates or stream control frames may be due (data was read, or such a frame was lost).
  bool hasPendingFlowControlFrames() const;
  std::optional<StreamState> streamState(std::uint64_t streamID) const;

  // Outgoing frames, built while a packet is built. STREAM frames view the
  // streams' send buffers, which an acknowledgement may release: encode them
  // into the packet before calling into the manager again, never queue them.
  // First what needs no credit (lost ranges, lost or lone FINs), then new
  // bytes by urgency, round robin among streams of one urgency, within stream
  // and connection flow control, whose encoded sizes stay within `maxBytes`.
  // Only streams with something to send are visited: the manager keeps them
  // in send queues. The append forms add to the caller's list (no
  // allocation once it has room) and return the encoded bytes used.
  std::int64_t appendStreamFrames(std::int64_t maxBytes, std::vector<Frame>& out);
  std::int64_t appendStreamFrames(std::int64_t maxBytes, std::vector<StreamFrame>& out);
  std::vector<StreamFrame> generateStreamFrames(std::int64_t maxBytes);
  // MAX_DATA, MAX_STREAM_DATA and MAX_STREAMS now due (or lost earlier), then
  // the RESET_STREAM and STOP_SENDING frames that are waiting to go out.
  // Only streams read from since the last call are looked at for credit.
  void appendFlowControlFrames(std::vector<Frame>& out);
  std::vector<Frame> generateFlowControlFrames();
  std::vector<ResetStreamFrame> generateResetFrames();
  std::vector<ResetStreamFrame> closeAllStreams(std::optional<std::uint64_t> errorCode);

  // Acknowledgement and loss of the frames this manager produced.
  void onStreamFrameAcked(std::uint64_t streamID, std::uint64_t offset, std::uint64_t length, bool fin);
  void onStreamFrameLost(std::uint64_t streamID, std::uint64_t offset, std::uint64_t length, bool fin);
  void onResetStreamAcked(std::uint64_t streamID);
  void onResetStreamLost(std::uint64_t streamID);
  void onStopSendingLost(std::uint64_t streamID);
  void onMaxDataLost();
  void onMaxStreamDataLost(std::uint64_t streamID);
  void onMaxStreamsLost(bool bidirectional);

  FlowController flowControllerSnapshot() const;

  // Memory the connection's streams hold for data that arrived ahead of a
  // gap, and its limit: twice the connection's receive window (at least
  // kMinOutOfOrderLimit). With credit renewed once half the window is used,
  // a peer never has more than one and a half windows outstanding, and data
  // within that, however it is ordered, costs at most that much here (gaps
  // cost the pieces that hold their bytes; sparse bytes cost a piece each,
  // charged against the limit). Only a peer that leaves
  // gaps on purpose reaches the limit; it closes the connection with
  // INTERNAL_ERROR.
  static constexpr std::uint64_t kMinOutOfOrderLimit = 1 << 20;
  std::uint64_t outOfOrderMemory() const noexcept { return reassemblyBudget_->held(); }
  std::uint64_t outOfOrderLimit() const noexcept { return reassemblyBudget_->limit(); }
  // Bytes the streams' receive buffers moved inside their memory (their
  // piece indexes regrown), besides copying each received byte in and out once.
  std::uint64_t receiveBytesMoved() const noexcept { return reassemblyBudget_->bytesMoved(); }
  // Everything the receive buffers of the streams in the table have
  // allocated, with the pieces the connection keeps for them.
  std::uint64_t receiveMemoryAllocated() const;
  // The offset just past the reach of a stream's receive piece index: bytes
  // below it go in without the index growing (nothing for a stream not in the table).
  std::optional<std::uint64_t> receiveWindowEnd(std::uint64_t streamID) const;
  // The connection closed: every stream drops what it held past its first
  // gap (contiguous bytes stay readable).
  void dropDataPastGaps();

 private:
  // Finds a stream for an incoming frame, creating the peer's streams up to
  // it; null when the stream was closed. Throws for an ID that may not exist.
  DataStream* resolveLocked(std::uint64_t id);
  DataStream* createPeerStreamLocked(std::uint64_t id);
  DataStream* findLocked(std::uint64_t id) const;
  // Whether the stream existed and was released.
  bool wasReleasedLocked(std::uint64_t id) const;
  std::uint64_t receiveBufferCapLocked(std::uint64_t id) const;
  // A stream nobody reads any more: what it received counts as consumed.
  void returnUnreadCreditLocked(std::uint64_t id);
  // Releases stream `s` (whose id is `id`) once both its directions are done.
  void releaseIfClosedLocked(std::uint64_t id, const DataStream& s);
  // Puts a stream into the send queues it now belongs to.
  void enqueueLocked(std::uint64_t id, DataStream& s);
  // Takes a stream out of every queue (it was reset or closed).
  void dequeueLocked(std::uint64_t id, DataStream& s);
  void markCreditCheckLocked(std::uint64_t id, DataStream& s);
  template <class Out>
  std::int64_t appendStreamFramesTo(std::int64_t maxBytes, Out& out);
  std::uint64_t sendLimitForLocked(std::uint64_t id) const;
  void checkPeerMayControlSendingLocked(std::uint64_t id) const;

  // Send-buffer chunks acknowledged on one stream, reused by the next writes.
  std::shared_ptr<SendChunkPool> chunkPool_ = std::make_shared<SendChunkPool>();
  // Shared by the streams' receive buffers, which may outlive the manager.
  std::shared_ptr<ReassemblyBudget> reassemblyBudget_;
  StreamTable streams_;
  FlowController flowController_;
  StreamIDQueue creditFreeQueue_;
  std::array<StreamIDQueue, 8> newBytesQueues_;  // by urgency
  std::vector<std::uint64_t> creditCheck_;
  std::uint64_t nextLocalBidiStreamIndex_ = 0;
  std::uint64_t nextLocalUniStreamIndex_ = 0;
  const bool isClient_;
  std::uint64_t initialSendMaxDataBidiLocal_;
  std::uint64_t initialSendMaxDataBidiRemote_;
  std::uint64_t initialSendMaxDataUni_;
  const std::uint64_t maxBufferSize_;
  bool maxDataLost_ = false;
  std::set<std::uint64_t> maxStreamDataLost_;
  bool maxStreamsLost_[2] = {false, false};  // [uni, bidi]
  std::set<std::uint64_t> pendingControlStreams_;
  bool holdPeerStreams_ = false;
  // The peer's streams the application holds: whether the transport has released each already
  // (its slot then waits only for the hold).
  std::unordered_map<std::uint64_t, bool> peerStreamHolds_;
};

}  // namespace corvalis::quic
