/*
 * Stream reads and writes run as loops over a connection that is held weakly. An operation locks
 * it for its own duration, tries the transfer, and suspends on the connection when there is
 * nothing to read or no room to write. The two closed flags are local and are tested before the
 * connection is asked; writes test theirs again after each suspension, because a close or reset
 * may have run meanwhile. Bytes beyond the limit of a bounded read wait in overflowBuffer_, which
 * later reads empty first.
 */
#include "corvalis/quic/endpoint/managed_stream.h"

#include "corvalis/quic/endpoint/managed_connection.h"

#include <algorithm>
#include <utility>

namespace corvalis::quic {

ManagedStream::ManagedStream(std::uint64_t id, std::weak_ptr<ManagedConnection> connection, bool isUnidirectional)
    : id_(id), isUnidirectional_(isUnidirectional), connection_(std::move(connection)) {
    // Pairs with the release in the destructor. If the connection is already gone the handle is
    // still built, and its reads and writes throw connectionLost.
    if (auto c = connection_.lock()) c->streamHandleOpened(id_);
}

ManagedStream::~ManagedStream() {
    if (auto c = connection_.lock()) c->streamHandleReleased(id_);
}

std::shared_ptr<ManagedConnection> ManagedStream::readableConnection() const {
    auto connection = connection_.lock();
    if (!connection) throw ManagedStreamError::connectionLost();
    // This test comes before any look at held-back bytes, so once reading is closed the overflow
    // is no longer delivered either.
    if (readClosed_) throw ManagedStreamError::streamClosed();
    return connection;
}

// Both reads run the connection's read loop inline: one coroutine frame less per read.
asio::awaitable<Bytes> ManagedStream::read() {
    const auto connection = readableConnection();
    if (!overflowBuffer_.empty()) co_return std::exchange(overflowBuffer_, Bytes{});
    for (;;) {
        if (auto bytes = connection->tryReadFromStream(id_)) co_return std::move(*bytes);
        // Waking does not promise data, so the loop tries the read again.
        co_await connection->waitForStream(id_);
    }
}

asio::awaitable<std::optional<Bytes>> ManagedStream::readUnlessClosed() {
    const auto connection = readableConnection();
    if (!overflowBuffer_.empty()) co_return std::exchange(overflowBuffer_, Bytes{});
    for (bool closed = false;;) {
        // Bytes win over closure: the flag counts only when this attempt returned nothing, so data
        // that arrived before the end is still delivered.
        if (auto bytes = connection->tryReadFromStream(id_, &closed)) co_return std::move(*bytes);
        if (closed) co_return std::nullopt;
        co_await connection->waitForStream(id_);
    }
}

asio::awaitable<Bytes> ManagedStream::read(std::size_t maxBytes) {
    Bytes chunk = co_await read();
    if (chunk.size() <= maxBytes) co_return chunk;
    // With maxBytes 4 and a chunk of 10, the caller gets 4 bytes and 6 are kept for the next read.
    // A limit of zero keeps the whole chunk and returns an empty one.
    Bytes rest(chunk.begin() + static_cast<std::ptrdiff_t>(maxBytes), chunk.end());
    rest.insert(rest.end(), overflowBuffer_.begin(), overflowBuffer_.end());
    overflowBuffer_ = std::move(rest);
    chunk.resize(maxBytes);
    co_return chunk;
}

// The coroutine frame owns the data until writeView finishes. Direct callers of writeView must
// keep their bytes alive that long themselves.
asio::awaitable<void> ManagedStream::write(Bytes data) { co_await writeView(data); }

asio::awaitable<void> ManagedStream::writeView(ByteSpan data) {
    const auto connection = connection_.lock();
    if (!connection) throw ManagedStreamError::connectionLost();
    if (writeClosed_) throw ManagedStreamError::streamClosed();
    // A large write goes into the send buffer a slice at a time, and the event loop runs between
    // slices: copying a whole megabyte at once would hold up sending for a quarter of a
    // millisecond, long enough for a fast receiver to drain what is in flight and wait.
    ByteSpan rest(data);
    for (;;) {
        // A full send buffer holds the producer until acknowledgements drain it.
        while (connection->mustWaitToWrite(id_)) {
            co_await connection->waitToWrite(id_);
            if (writeClosed_) throw ManagedStreamError::streamClosed();
        }
        // A write of 150 KiB goes in as 64, 64 and 22 KiB. An empty write still makes one call
        // with an empty slice.
        const ByteSpan slice = rest.first(std::min(rest.size(), writeSliceSize));
        connection->writeToStream(id_, slice);
        rest = rest.subspan(slice.size());
        if (rest.empty()) break;
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        if (writeClosed_) throw ManagedStreamError::streamClosed();
    }
}

asio::awaitable<void> ManagedStream::writeShared(ByteSpan data, std::shared_ptr<const void> keepAlive) {
    const auto connection = connection_.lock();
    if (!connection) throw ManagedStreamError::connectionLost();
    if (writeClosed_) throw ManagedStreamError::streamClosed();
    while (connection->mustWaitToWrite(id_)) {
        co_await connection->waitToWrite(id_);
        if (writeClosed_) throw ManagedStreamError::streamClosed();
    }
    connection->writeToStream(id_, data, std::move(keepAlive));
}

asio::awaitable<void> ManagedStream::closeWrite() {
    const auto connection = connection_.lock();
    if (!connection) throw ManagedStreamError::connectionLost();
    // A repeated close does nothing, so the stream is finished once at most through this handle.
    if (writeClosed_) co_return;
    writeClosed_ = true;
    connection->finishStream(id_);
}

asio::awaitable<void> ManagedStream::reset(std::uint64_t errorCode) {
    const auto connection = connection_.lock();
    // Unlike the other operations, a reset on a lost connection returns quietly.
    if (!connection) co_return;
    readClosed_ = true;
    writeClosed_ = true;
    connection->resetStream(id_, errorCode);
}

asio::awaitable<void> ManagedStream::stopSending(std::uint64_t errorCode) {
    const auto connection = connection_.lock();
    if (!connection) throw ManagedStreamError::connectionLost();
    readClosed_ = true;
    connection->stopSendingStream(id_, errorCode);
    co_return;
}

}  // namespace corvalis::quic
