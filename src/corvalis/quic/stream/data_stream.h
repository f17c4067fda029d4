// One QUIC stream: reassembly of what the peer sent, the application's
// outgoing bytes until the peer acknowledges them, STREAM frames with correct
// offsets and FIN, stream-level flow control, STOP_SENDING and RESET_STREAM.
#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "corvalis/quic/core/frame.h"
#include "corvalis/quic/stream/data_buffer.h"
#include "corvalis/quic/stream/interval_set.h"
#include "corvalis/quic/stream/stream_identifier.h"
#include "corvalis/quic/stream/stream_priority.h"

namespace corvalis::quic {

class StreamError : public std::exception {
 public:
  enum class Kind : std::uint8_t {
    invalidState,
    flowControlViolation,
    streamReset,
    bufferError,
    finalSizeMismatch,
    streamIDMismatch,
    cannotSendOnReceiveOnlyStream,
    cannotReceiveOnSendOnlyStream,
  };

  static StreamError invalidState(std::string current, std::string operation);
  static StreamError flowControlViolation(std::uint64_t limit, std::uint64_t requested);
  static StreamError streamReset(std::uint64_t errorCode);
  static StreamError bufferError(const DataBufferError& error);
  static StreamError finalSizeMismatch(std::uint64_t expected, std::uint64_t received);
  static StreamError streamIDMismatch(std::uint64_t expected, std::uint64_t received);
  static StreamError cannotSendOnReceiveOnlyStream();
  static StreamError cannotReceiveOnSendOnlyStream();

  Kind kind() const noexcept { return kind_; }
  const std::string& current() const noexcept { return current_; }
  const std::string& operation() const noexcept { return operation_; }
  // flowControlViolation: (limit, requested); streamReset: (errorCode, 0);
  // finalSizeMismatch / streamIDMismatch: (expected, received).
  std::uint64_t first() const noexcept { return first_; }
  std::uint64_t second() const noexcept { return second_; }
  const std::optional<DataBufferError>& dataBufferError() const noexcept { return bufferError_; }
  // The QUIC transport error code (RFC 9000 section 20.1) this error closes
  // the connection with.
  std::uint64_t transportErrorCode() const noexcept;
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  StreamError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::string current_;
  std::string operation_;
  std::uint64_t first_ = 0;
  std::uint64_t second_ = 0;
  std::optional<DataBufferError> bufferError_;
};

// Send-buffer chunks that went back once acknowledged, kept for the next
// writes of any stream of a connection, so that a steady transfer takes
// memory it used before instead of the allocator's (and fresh pages). A pool
// that goes leaves a few of its chunks for the pools made after it.
class SendChunkPool {
 public:
  using Chunk = std::unique_ptr<std::uint8_t[]>;
  // The most chunks kept; more go back to the allocator.
  static constexpr std::size_t kCapacity = 64;

  SendChunkPool() = default;
  SendChunkPool(const SendChunkPool&) = delete;
  SendChunkPool& operator=(const SendChunkPool&) = delete;
  ~SendChunkPool();

  Chunk take();
  void give(Chunk chunk);
  std::size_t size() const noexcept { return free_.size(); }

 private:
  std::vector<Chunk> free_;
};

class DataStream {
 public:
  // Send-buffer chunk size. Frames view the buffer without copying it: each
  // chunk also keeps, past its end, a copy of the first `kChunkSpill` bytes of
  // the next, so a STREAM frame starting near a chunk's end reads on in one
  // piece instead of breaking into two frames (and the peer's receive path
  // into two deliveries) once every 16 KiB.
  static constexpr std::size_t kChunkSize = 16384;
  static constexpr std::size_t kChunkSpill = 2048;
  static constexpr std::size_t kChunkAllocation = kChunkSize + kChunkSpill;

  // `chunkPool` (optional) supplies and takes back the send buffer's chunks;
  // `reassemblyBudget` (optional) is the connection's limit on memory held
  // for data that arrived ahead of a gap.
  DataStream(std::uint64_t id, bool isClient, std::uint64_t initialSendMaxData, std::uint64_t initialRecvMaxData,
             std::uint64_t maxBufferSize, StreamPriority priority = StreamPriority::defaultPriority,
             std::shared_ptr<SendChunkPool> chunkPool = nullptr,
             std::shared_ptr<ReassemblyBudget> reassemblyBudget = nullptr);
  DataStream(const DataStream&) = delete;
  DataStream& operator=(const DataStream&) = delete;
  // The chunks still held go back to the pool.
  ~DataStream();

  std::uint64_t id() const noexcept { return id_; }
  bool isLocallyInitiated() const noexcept { return isLocallyInitiated_; }
  bool isBidirectional() const noexcept { return StreamID::isBidirectional(id_); }
  bool isUnidirectional() const noexcept { return StreamID::isUnidirectional(id_); }
  bool isReceiveOnly() const noexcept { return isUnidirectional() && !isLocallyInitiated_; }
  bool isSendOnly() const noexcept { return isUnidirectional() && isLocallyInitiated_; }

  StreamState state() const;
  std::uint64_t sendOffset() const noexcept { return state_.sendOffset; }
  StreamPriority priority() const;
  void setPriority(StreamPriority priority);

  bool canSend() const;
  bool canReceive() const;
  // Both directions done: the receiving side read to its end, reset by the
  // peer, or stopped by this side with its final size known; the sending side
  // acknowledged to its FIN, or reset and the reset acknowledged.
  bool isClosed() const;
  std::uint64_t sendWindow() const;
  std::int64_t pendingSendBytes() const;
  bool hasDataToSend() const;
  bool hasDataToRead() const;
  bool isReceiveComplete() const;
  bool isResetByPeer() const;
  std::int64_t bufferedReadBytes() const;
  // Memory the receive buffer holds for data past its first gap.
  std::uint64_t outOfOrderMemory() const noexcept { return recvBuffer_.outOfOrderMemory(); }
  // Everything the receive buffer has allocated (pieces, piece index, range bookkeeping).
  std::uint64_t receiveMemoryAllocated() const noexcept { return recvBuffer_.memoryAllocated(); }
  // The offset just past the receive piece index's reach (see DataBuffer::windowEnd()).
  std::uint64_t receiveWindowEnd() const noexcept { return recvBuffer_.windowEnd(); }
  // The connection closed: bytes past the first gap can never be read.
  void dropReceivedPastGap() { recvBuffer_.dropPastGap(); }
  bool needsResetStream() const;
  std::optional<std::uint64_t> stopSendingErrorCode() const;
  // Bytes sent and not yet acknowledged (what a retransmission may need).
  std::uint64_t unacknowledgedBytes() const;
  // Bytes the send buffer holds for the peer: written and not yet sent, or
  // sent and not yet acknowledged below the highest acknowledged prefix.
  std::uint64_t bufferedSendBytes() const noexcept { return writtenEnd_ - ackedPrefix_; }
  // Whether a write could take bytes now: the sending side is open and was
  // neither reset by this side nor stopped by the peer.
  bool acceptsWrites() const;

  // Receive side. Throws StreamError.
  void receive(const StreamFrame& frame);
  std::optional<std::vector<std::uint8_t>> read();
  std::optional<std::span<const std::uint8_t>> peek() const;

  // Send side. Throw StreamError.
  // Without `keepAlive` the bytes are copied into the send buffer. With it, the
  // stream sends them from where they lie: the caller leaves them unchanged,
  // and `keepAlive` keeps them alive, until the peer acknowledges them or the
  // stream drops them (reset, stopped, destroyed).
  void write(std::span<const std::uint8_t> data, std::shared_ptr<const void> keepAlive = nullptr);
  void finish();

  // STREAM frames within `maxBytes` of encoded size: lost ranges first, then
  // new data within the stream window and `newDataLimit` (the connection's
  // window, when the caller applies one). Frames view the send buffer: encode
  // them before the stream changes.
  std::vector<StreamFrame> generateFrames(std::int64_t maxBytes,
                                          std::uint64_t newDataLimit = UINT64_MAX);
  // The same in two parts, appending to the caller's list and returning the
  // encoded bytes used. Frames that need no flow-control credit: lost ranges,
  // a lost FIN, a FIN after everything was sent.
  bool hasCreditFreeFrames() const;
  std::int64_t appendCreditFreeFrames(std::int64_t maxBytes, std::vector<Frame>& out);
  std::int64_t appendCreditFreeFrames(std::int64_t maxBytes, std::vector<StreamFrame>& out);
  // New bytes within the stream window and `newDataLimit`, with the FIN on the last ones.
  bool hasNewBytesToSend() const;
  std::int64_t appendNewFrames(std::int64_t maxBytes, std::uint64_t newDataLimit, std::vector<Frame>& out);
  std::int64_t appendNewFrames(std::int64_t maxBytes, std::uint64_t newDataLimit, std::vector<StreamFrame>& out);

  // Kept by the stream manager: whether the stream sits in its send queues.
  struct SendQueueMarks {
    bool creditFree = false;
    bool newBytes = false;
    std::uint8_t urgency = 0;  // the queue of new bytes it sits in
    bool creditCheck = false;  // listed for a receive-credit check
  };
  SendQueueMarks& sendQueueMarks() noexcept { return marks_; }

  void updateSendMaxData(std::uint64_t value);
  // Sets the peer's limit for this stream, also below the current one (a refused 0-RTT attempt).
  void resetSendMaxData(std::uint64_t value) { state_.sendMaxData = value; }
  void updateRecvMaxData(std::uint64_t value);

  void handleStopSending(std::uint64_t errorCode);
  // Throws StreamError.
  void handleResetStream(std::uint64_t errorCode, std::uint64_t finalSize);

  std::optional<ResetStreamFrame> generateResetStream(std::uint64_t errorCode);
  std::optional<StopSendingFrame> generateStopSending(std::uint64_t errorCode);

  // Queues a RESET_STREAM (the application abandons the send side) or a
  // STOP_SENDING (it abandons the receive side); `takePendingControlFrames`
  // hands them out.
  void requestReset(std::uint64_t errorCode);
  void requestStopSending(std::uint64_t errorCode);
  bool hasPendingControlFrames() const;
  // This side asked the peer to stop sending: what arrives since is checked
  // against flow control and the final size, and dropped.
  bool isReceiveStopped() const noexcept { return stopSendingRequested_; }
  void takePendingControlFrames(std::vector<Frame>& out);

  // Acknowledgement and loss of what this stream sent.
  void acknowledgeData(std::uint64_t upTo);
  void onDataAcknowledged(std::uint64_t offset, std::uint64_t length, bool fin);
  void onDataLost(std::uint64_t offset, std::uint64_t length, bool fin);
  void acknowledgeReset();
  void onResetLost();
  void onStopSendingLost();

 private:

  bool canSendLocked() const;
  bool canReceiveLocked() const;
  bool hasDataToSendLocked() const;
  // One piece of the send buffer, holding the stream's bytes [start, end):
  // a chunk of its own that writes copy into (up to kChunkSize bytes from
  // `start`), or bytes lent by a writer and kept alive by `keepAlive`.
  struct SendSegment {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    const std::uint8_t* bytes = nullptr;  // the byte at `start`
    std::unique_ptr<std::uint8_t[]> chunk;
    std::shared_ptr<const void> keepAlive;
    bool isFullChunk() const noexcept { return chunk && end - start == kChunkSize; }
  };

  void copyIntoSendBuffer(std::span<const std::uint8_t> data);
  void releaseAckedChunks();
  // Nothing more of the send buffer will be sent or sent again (the stream
  // was reset): its chunks go.
  void dropSendBuffer();
  void releaseSegment(SendSegment& segment);
  std::unique_ptr<std::uint8_t[]> newChunk();
  void pushSegment(SendSegment segment);
  // The segment holding `offset`, one of those held.
  const SendSegment& segmentAt(std::uint64_t offset, std::size_t* index = nullptr) const;
  ByteView viewOf(std::uint64_t offset, std::uint64_t length) const;
  std::uint64_t chunkRoomAt(std::uint64_t offset) const;

  template <class Out>
  std::int64_t appendCreditFreeFramesTo(std::int64_t maxBytes, Out& out);
  template <class Out>
  std::int64_t appendNewFramesTo(std::int64_t maxBytes, std::uint64_t newDataLimit, Out& out);

  const std::uint64_t id_;
  const bool isLocallyInitiated_;
  SendQueueMarks marks_;

  StreamState state_;
  DataBuffer recvBuffer_;
  // Outgoing bytes not yet released: segments_[segmentsHead_..] in order of
  // offset up to `writtenEnd_` (the released ones before are empty husks,
  // dropped when the list would grow, so a steady transfer allocates nothing).
  std::vector<SendSegment> segments_;
  std::size_t segmentsHead_ = 0;
  std::shared_ptr<SendChunkPool> chunkPool_;
  std::uint64_t writtenEnd_ = 0;
  std::uint64_t ackedPrefix_ = 0;  // every byte below is acknowledged
  IntervalSet acked_;              // acknowledged ranges above ackedPrefix_
  IntervalSet lost_;               // ranges to send again
  bool finQueued_ = false;
  bool finAcked_ = false;
  bool finLost_ = false;
  bool stopSendingReceived_ = false;
  std::optional<std::uint64_t> stopSendingErrorCode_;
  bool resetStreamSent_ = false;
  std::optional<std::uint64_t> resetStreamErrorCode_;
  bool resetPending_ = false;
  bool resetStreamReceived_ = false;
  std::optional<std::uint64_t> peerResetErrorCode_;
  bool stopSendingRequested_ = false;
  bool stopSendingPending_ = false;
  std::uint64_t stopSendingRequestCode_ = 0;
  StreamPriority priority_;
};

}  // namespace corvalis::quic
