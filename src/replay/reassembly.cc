#include "replay/reassembly.h"

#include <algorithm>

namespace halvex {
namespace {

constexpr uint32_t kMaxDatagram = 65535 - 20;  // largest IP payload behind a 20-byte header

}  // namespace

void Reassembler::discard(Key k) {
  auto it = pending_.find(k);
  if (it == pending_.end()) return;
  discarded_ += it->second.Frames;
  held_ -= it->second.Bytes.size();
  pending_.erase(it);
}

void Reassembler::expire(int64_t at_ns) {
  while (!order_.empty() && at_ns - order_.front().first > kLifeNS) {
    auto it = pending_.find(order_.front().second);
    // Only the entry this record was made for: a later datagram may reuse the key.
    if (it != pending_.end() && it->second.FirstNS == order_.front().first) {
      discard(order_.front().second);
    }
    order_.pop_front();
  }
}

void Reassembler::finish() {
  for (const auto& [key, p] : pending_) discarded_ += p.Frames;
  pending_.clear();
  order_.clear();
  held_ = 0;
}

std::optional<Reassembler::Whole> Reassembler::add(const Ipv4Fragment& f, int64_t at_ns) {
  expire(at_ns);
  const Key key{f.Src, f.Dst, f.Id};
  const uint32_t from = f.Offset;
  const uint32_t to = f.Offset + static_cast<uint32_t>(f.Data.size());
  auto it = pending_.find(key);
  const bool bad_size = to > kMaxDatagram || (f.More && (f.Data.size() % 8 != 0 || f.Data.empty()));
  if (bad_size) {
    ++discarded_;
    discard(key);
    return std::nullopt;
  }
  if (it == pending_.end()) {
    if (held_ + f.Data.size() > kMaxHeldBytes) {
      ++discarded_;
      return std::nullopt;
    }
    it = pending_.try_emplace(key).first;
    it->second.FirstNS = at_ns;
    order_.emplace_back(at_ns, key);
  }
  Pending& p = it->second;
  // An end that contradicts the known one, or data past it.
  if ((!f.More && p.Total >= 0 && to != p.Total) || (p.Total >= 0 && to > p.Total) ||
      (!f.More && to < p.Bytes.size())) {
    ++discarded_;
    discard(key);
    return std::nullopt;
  }
  auto at = std::lower_bound(p.Have.begin(), p.Have.end(), std::make_pair(from, to));
  const bool repeat = at != p.Have.end() && at->first == from && at->second == to;
  if (repeat) {
    ++discarded_;  // the kernel drops the copy and keeps the datagram
    return std::nullopt;
  }
  const bool overlaps_next = at != p.Have.end() && at->first < to;
  const bool overlaps_prev = at != p.Have.begin() && std::prev(at)->second > from;
  if (overlaps_next || overlaps_prev) {
    ++discarded_;
    discard(key);
    return std::nullopt;
  }
  const size_t grow = to > p.Bytes.size() ? to - p.Bytes.size() : 0;
  if (held_ + grow > kMaxHeldBytes) {
    ++discarded_;
    return std::nullopt;
  }
  if (grow > 0) p.Bytes.resize(to);
  held_ += grow;
  std::copy(f.Data.begin(), f.Data.end(), p.Bytes.begin() + from);
  p.Have.insert(at, {from, to});
  ++p.Frames;
  if (!f.More) p.Total = to;

  // Whole: the last fragment is in and the pieces join from 0 to it.
  if (p.Total < 0 || p.Have.front().first != 0) return std::nullopt;
  for (size_t i = 1; i < p.Have.size(); ++i) {
    if (p.Have[i].first != p.Have[i - 1].second) return std::nullopt;
  }
  whole_ = std::move(p.Bytes);
  held_ -= whole_.size();
  pending_.erase(it);
  return Whole{.Src = f.Src, .Dst = f.Dst, .Payload = whole_};
}

}  // namespace halvex
