/*
 * Builds a send order for a table of streams: entries are sorted by urgency, cut into groups of
 * equal urgency, and each group is rotated by a stored cursor. Building an order never steps a
 * cursor on, so the same stream keeps leading until the advance methods are called. Keys below 128
 * hold an urgency's main cursor, and urgency + 128 the one for incremental streams that share it
 * with others.
 */
#include "corvalis/quic/stream/stream_scheduler.h"

#include <algorithm>

namespace corvalis::quic {

namespace {
// In C++ the remainder takes the sign of the dividend, and setCursor accepts negatives: -1 with n
// = 3 gives 2, a usable index.
std::int64_t positiveModulo(std::int64_t a, std::int64_t n) {
  const std::int64_t r = a % n;
  return r < 0 ? r + n : r;
}
}  // namespace

std::vector<ScheduledStream> StreamScheduler::scheduleStreams(const StreamTable& streams) {
  std::vector<Entry>& all = all_;
  all.clear();
  for (const auto& [id, stream] : streams) all.push_back(Entry{id, &stream, stream->priority()});
  // IDs are unique map keys, so ties are fully resolved and the table's hash order never shows.
  std::sort(all.begin(), all.end(), [](const Entry& a, const Entry& b) {
    return a.priority.urgency != b.priority.urgency ? a.priority.urgency < b.priority.urgency : a.id < b.id;
  });
  std::vector<ScheduledStream> out;
  out.reserve(all.size());
  const auto emit = [&](const Entry& e) { out.push_back(ScheduledStream{e.id, *e.owner}); };
  std::vector<const Entry*>& plain = plain_;
  std::vector<const Entry*>& incrementals = incrementals_;
  std::size_t begin = 0;
  while (begin < all.size()) {
    const std::uint8_t u = all[begin].priority.urgency;
    std::size_t end = begin;
    while (end < all.size() && all[end].priority.urgency == u) ++end;
    const auto count = static_cast<std::int64_t>(end - begin);
    if (useIncrementalScheduling) {
      plain.clear();
      incrementals.clear();
      // These pointers stay valid because all_ no longer grows once filled.
      for (std::size_t k = begin; k < end; ++k) (all[k].priority.incremental ? incrementals : plain).push_back(&all[k]);
      const auto n = static_cast<std::int64_t>(plain.size());
      const auto m = static_cast<std::int64_t>(incrementals.size());
      const auto nth = [&](bool incremental, std::int64_t k) -> const Entry& {
        return *(incremental ? incrementals : plain)[static_cast<std::size_t>(k)];
      };
      const auto emitIncremental = [&](std::int64_t start) {
        for (std::int64_t k = 0; k < m; ++k) emit(nth(true, positiveModulo(start + k, m)));
      };
      // One non-incremental stream leads, then all incrementals, then the other non-incrementals.
      // With A, B, C, incrementals X, Y and cursors 4 and 1: B, Y, X, C, A.
      if (n > 0) {
        const std::int64_t s = positiveModulo(cursor(u), n);
        emit(nth(false, s));
        if (m > 0) emitIncremental(cursor(static_cast<std::uint8_t>(u + 128)));
        for (std::int64_t k = 1; k < n; ++k) emit(nth(false, (s + k) % n));
      } else {
        // Without non-incremental streams the incrementals rotate by the main cursor, so
        // advanceCursor moves them.
        emitIncremental(cursor(u));
      }
    } else {
      const std::int64_t s = positiveModulo(cursor(u), count);
      for (std::int64_t k = 0; k < count; ++k) emit(all[begin + static_cast<std::size_t>((s + k) % count)]);
      cursors_[u] = s;
    }
    begin = end;
  }
  return out;
}

void StreamScheduler::advanceCursor(std::uint8_t urgency, std::int64_t groupSize) {
  // A modulus of zero would be undefined behaviour.
  if (groupSize <= 0) return;
  cursors_[urgency] = positiveModulo(cursor(urgency) + 1, groupSize);
}

void StreamScheduler::advanceIncrementalCursor(std::uint8_t urgency, std::int64_t groupSize) {
  if (groupSize <= 0) return;
  const auto key = static_cast<std::uint8_t>(urgency + 128);
  cursors_[key] = positiveModulo(cursor(key) + 1, groupSize);
}

void StreamScheduler::removeCursor(std::uint8_t urgency) {
  cursors_.erase(urgency);
  cursors_.erase(static_cast<std::uint8_t>(urgency + 128));
}

bool StreamScheduler::applyPriorityUpdate(const PriorityUpdate& update, const StreamTable& streams) {
  auto it = streams.find(update.elementID);
  if (it == streams.end()) return false;
  // Takes effect at the next scheduleStreams, which reads each priority afresh.
  it->second->setPriority(update.priority);
  return true;
}

}  // namespace corvalis::quic
