// An ordered set of disjoint, non-adjacent half-open byte ranges [start, end).
// Insertion and removal cost O(log n) plus the ranges they merge or split.
#pragma once

#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <utility>

namespace corvalis::quic {

class IntervalSet {
 public:
  using Map = std::map<std::uint64_t, std::uint64_t>;  // start -> end
  using const_iterator = Map::const_iterator;

  IntervalSet() = default;
  IntervalSet(const IntervalSet& other) : ranges_(other.ranges_) {}
  IntervalSet& operator=(const IntervalSet& other) {
    if (this != &other) ranges_ = other.ranges_;
    return *this;
  }
  IntervalSet(IntervalSet&& other) noexcept : ranges_(std::move(other.ranges_)) { other.ranges_.clear(); }
  IntervalSet& operator=(IntervalSet&& other) noexcept {
    if (this != &other) {
      ranges_ = std::move(other.ranges_);
      other.ranges_.clear();
    }
    return *this;
  }

  bool empty() const noexcept { return ranges_.empty(); }
  std::size_t size() const noexcept { return ranges_.size(); }
  const_iterator begin() const noexcept { return ranges_.begin(); }
  const_iterator end() const noexcept { return ranges_.end(); }
  void clear() noexcept { ranges_.clear(); }

  std::optional<std::pair<std::uint64_t, std::uint64_t>> first() const {
    if (ranges_.empty()) return std::nullopt;
    return *ranges_.begin();
  }
  std::optional<std::pair<std::uint64_t, std::uint64_t>> last() const {
    if (ranges_.empty()) return std::nullopt;
    return *ranges_.rbegin();
  }

  // Adds [start, end); returns how many of its bytes were not covered before.
  std::uint64_t insert(std::uint64_t start, std::uint64_t end) {
    if (start >= end) return 0;
    const std::uint64_t added = (end - start) - coveredIn(start, end);
    if (added == 0) return 0;
    auto it = ranges_.upper_bound(start);
    if (it != ranges_.begin()) {
      auto prev = std::prev(it);
      if (prev->second >= start) {  // overlaps or touches the range below: grow it in place
        if (end > prev->second) prev->second = end;
        while (it != ranges_.end() && it->first <= prev->second) {
          if (it->second > prev->second) prev->second = it->second;
          it = drop(it);
        }
        return added;
      }
    }
    while (it != ranges_.end() && it->first <= end) {
      if (it->second > end) end = it->second;
      it = drop(it);
    }
    place(it, start, end);
    return added;
  }

  // Removes [start, end) from the set.
  void erase(std::uint64_t start, std::uint64_t end) {
    if (start >= end || ranges_.empty()) return;
    auto it = ranges_.upper_bound(start);
    if (it != ranges_.begin()) {
      auto prev = std::prev(it);
      if (prev->second > start) {
        const std::uint64_t prevEnd = prev->second;
        if (prev->first < start) {
          prev->second = start;
        } else {
          drop(prev);
        }
        if (prevEnd > end) {
          place(it, end, prevEnd);
          return;
        }
      }
    }
    it = ranges_.lower_bound(start);
    while (it != ranges_.end() && it->first < end) {
      if (it->second > end) {
        const std::uint64_t e = it->second;
        place(drop(it), end, e);
        return;
      }
      it = drop(it);
    }
  }

  // Bytes of [start, end) that the set covers.
  std::uint64_t coveredIn(std::uint64_t start, std::uint64_t end) const {
    if (start >= end) return 0;
    std::uint64_t total = 0;
    auto it = ranges_.upper_bound(start);
    if (it != ranges_.begin()) --it;
    for (; it != ranges_.end() && it->first < end; ++it) {
      const std::uint64_t s = it->first > start ? it->first : start;
      const std::uint64_t e = it->second < end ? it->second : end;
      if (e > s) total += e - s;
    }
    return total;
  }

  bool contains(std::uint64_t start, std::uint64_t end) const {
    if (start >= end) return true;
    auto it = ranges_.upper_bound(start);
    if (it == ranges_.begin()) return false;
    --it;
    return it->first <= start && it->second >= end;
  }

  // How many ranges overlap or touch [start, end): inserting it leaves
  // size() + 1 - touching(start, end) ranges.
  std::size_t touching(std::uint64_t start, std::uint64_t end) const {
    auto it = ranges_.upper_bound(start);
    if (it != ranges_.begin() && std::prev(it)->second >= start) --it;
    std::size_t n = 0;
    for (; it != ranges_.end() && it->first <= end; ++it) ++n;
    return n;
  }

  // The end of the range that holds `pos` or starts at it; `pos` itself when
  // no range does.
  std::uint64_t runEndFrom(std::uint64_t pos) const {
    auto it = ranges_.upper_bound(pos);
    if (it == ranges_.begin()) return pos;
    --it;
    return it->second > pos ? it->second : pos;
  }

  // Where the first range that starts past `pos` starts (UINT64_MAX: none).
  std::uint64_t nextStartAfter(std::uint64_t pos) const {
    auto it = ranges_.upper_bound(pos);
    return it == ranges_.end() ? UINT64_MAX : it->first;
  }

  // Calls f(s, e) for each maximal piece of [start, end) that the set
  // covers, in ascending order.
  template <class F>
  void forEachCovered(std::uint64_t start, std::uint64_t end, F&& f) const {
    if (start >= end) return;
    auto it = ranges_.upper_bound(start);
    if (it != ranges_.begin()) --it;
    for (; it != ranges_.end() && it->first < end; ++it) {
      const std::uint64_t s = it->first > start ? it->first : start;
      const std::uint64_t e = it->second < end ? it->second : end;
      if (e > s) f(s, e);
    }
  }

  // Calls f(s, e) for each maximal piece of [start, end) that the set does
  // not cover, in ascending order.
  template <class F>
  void forEachGap(std::uint64_t start, std::uint64_t end, F&& f) const {
    if (start >= end) return;
    std::uint64_t cursor = start;
    auto it = ranges_.upper_bound(start);
    if (it != ranges_.begin()) --it;
    for (; it != ranges_.end() && it->first < end && cursor < end; ++it) {
      if (it->second <= cursor) continue;
      if (it->first > cursor) f(cursor, it->first < end ? it->first : end);
      cursor = it->second;
    }
    if (cursor < end) f(cursor, end);
  }

  // Drops every byte below `offset`.
  void eraseBelow(std::uint64_t offset) { erase(0, offset); }

 private:
  // Nodes taken out of the map are kept (a few) for the next ranges, so that a set whose
  // ranges come and go (a receive buffer drained by every read, gaps opened and closed by
  // loss) does not allocate each time.
  static constexpr std::size_t maxSpareNodes = 8;

  Map::iterator drop(Map::iterator it) {
    auto next = std::next(it);
    if (spareCount_ < maxSpareNodes) {
      spares_[spareCount_++] = ranges_.extract(it);
    } else {
      ranges_.erase(it);
    }
    return next;
  }
  void place(Map::const_iterator hint, std::uint64_t start, std::uint64_t end) {
    if (spareCount_ == 0) {
      ranges_.emplace_hint(hint, start, end);
      return;
    }
    Map::node_type& spare = spares_[--spareCount_];
    spare.key() = start;
    spare.mapped() = end;
    ranges_.insert(hint, std::move(spare));
  }

  Map ranges_;
  Map::node_type spares_[maxSpareNodes];
  std::size_t spareCount_ = 0;
};

}  // namespace corvalis::quic
