// Finding an index's blocks in an old file, and the plan of copies and fetches that follows.
#include <algorithm>
#include <bit>
#include <cstring>

#include "core/format.h"
#include "core/path.h"
#include "delta/delta.h"

namespace delta {

namespace fs = std::filesystem;

core::Result<OldFile> OldFile::Open(const fs::path& p) {
  std::error_code ec;
  if (fs::status(p, ec).type() != fs::file_type::regular) return core::Failf("%s: not a regular file", core::PathToUTF8(p));
  const auto size = fs::file_size(p, ec);
  if (ec) return core::Failf("%s: %s", core::PathToUTF8(p), ec.message());
  OldFile f;
  f.in_.open(p, std::ios::binary);
  if (!f.in_) return core::Failf("%s: cannot open", core::PathToUTF8(p));
  f.size_ = static_cast<std::int64_t>(size);
  return f;
}

core::Status OldFile::ReadAt(std::int64_t off, char* buf, std::size_t n) {
  if (off < 0 || off > size_ || static_cast<std::int64_t>(n) > size_ - off) return core::Failf("read outside the old file");
  in_.clear();
  in_.seekg(off);
  in_.read(buf, static_cast<std::streamsize>(n));
  if (static_cast<std::size_t>(in_.gcount()) != n) return core::Failf("old file: short read at %d", off);
  return {};
}

namespace {

// The blocks sought by one scan: sorted by weak sum, behind a bit filter that turns away almost
// every window with one memory read.
class Table {
 public:
  struct Entry {
    std::uint32_t Weak;
    std::uint64_t Strong;
    std::uint32_t Idx;
  };
  Table(std::vector<Entry> e, std::uint64_t mask) : e_(std::move(e)), mask_(mask) {
    std::sort(e_.begin(), e_.end(), [](const Entry& x, const Entry& y) {
      return x.Weak != y.Weak ? x.Weak < y.Weak : x.Strong < y.Strong;
    });
    // About one window in 256 passes the filter; 128 KiB of bits for a 256 MiB file's blocks.
    unsigned bits = 20;
    while (bits < 26 && (std::size_t{1} << bits) < e_.size() * 256) ++bits;
    shift_ = 32 - bits;
    filter_.assign((std::size_t{1} << bits) / 64, 0);
    for (const auto& x : e_) {
      const auto k = Key(x.Weak);
      filter_[k >> 6] |= std::uint64_t{1} << (k & 63);
    }
  }
  bool Empty() const { return e_.empty(); }
  bool Maybe(std::uint32_t weak) const {
    const auto k = Key(weak);
    return (filter_[k >> 6] >> (k & 63)) & 1;
  }
  // The entries whose sums equal (weak, strong).
  std::pair<const Entry*, const Entry*> Find(std::uint32_t weak, std::uint64_t strong) const {
    auto lo = std::lower_bound(e_.begin(), e_.end(), weak, [](const Entry& x, std::uint32_t w) { return x.Weak < w; });
    const Entry* first = nullptr;
    const Entry* last = nullptr;
    for (auto it = lo; it != e_.end() && it->Weak == weak; ++it) {
      if (it->Strong != (strong & mask_)) continue;
      if (!first) first = &*it;
      last = &*it + 1;
    }
    return {first, last};
  }
  bool HasWeak(std::uint32_t weak) const {
    auto lo = std::lower_bound(e_.begin(), e_.end(), weak, [](const Entry& x, std::uint32_t w) { return x.Weak < w; });
    return lo != e_.end() && lo->Weak == weak;
  }
  std::uint64_t Mask() const { return mask_; }

 private:
  std::uint32_t Key(std::uint32_t weak) const { return (weak * 0x9E3779B1u) >> shift_; }
  std::vector<Entry> e_;
  std::vector<std::uint64_t> filter_;
  std::uint64_t mask_;
  unsigned shift_ = 16;
};

// Scans old[from, to) for windows of w bytes that are blocks of t; found(entry range, offset)
// records a match, after which the scan goes on past it.
core::Status Scan(OldFile& old, std::int64_t from, std::int64_t to, std::uint32_t w, const Table& t,
                  const std::function<void(const Table::Entry*, const Table::Entry*, std::int64_t)>& found,
                  const std::function<core::Status()>& cancel, std::int64_t& scanned) {
  if (t.Empty() || to - from < w) return {};
  const std::size_t chunk = std::max<std::size_t>(std::size_t{1} << 20, w);
  std::vector<char> storage(w + chunk);
  auto* buf = reinterpret_cast<unsigned char*>(storage.data());
  std::int64_t pos = from;  // old offset of buf[0]
  std::size_t len = 0;
  auto refill = [&](std::size_t keepFrom) -> core::Result<bool> {
    std::memmove(buf, buf + keepFrom, len - keepFrom);
    len -= keepFrom;
    pos += static_cast<std::int64_t>(keepFrom);
    const std::int64_t avail = to - (pos + static_cast<std::int64_t>(len));
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(avail, static_cast<std::int64_t>(storage.size() - len)));
    if (want == 0) return false;
    if (cancel)
      if (auto st = cancel(); !st) return std::unexpected(st.error());
    if (auto st = old.ReadAt(pos + static_cast<std::int64_t>(len), storage.data() + len, want); !st)
      return std::unexpected(st.error());
    len += want;
    scanned += static_cast<std::int64_t>(want);
    return true;
  };
  if (auto r = refill(0); !r) return std::unexpected(r.error());
  Rolling roll;
  bool fresh = true;  // the sums must be computed anew at i
  std::size_t i = 0;
  for (;;) {
    if (i + w > len) {
      auto more = refill(std::min(i, len));
      if (!more) return std::unexpected(more.error());
      i = 0;
      if (!*more || len < w) return {};
      continue;
    }
    if (fresh) {
      roll.Init(buf + i, w);
      fresh = false;
    }
    // The hot loop: roll through the buffer while the filter turns the windows away.
    const std::size_t stop = len - w;  // last window start in this buffer
    for (;;) {
      const std::uint32_t weak = roll.Value();
      if (t.Maybe(weak) && t.HasWeak(weak)) {
        auto [first, last] = t.Find(weak, Hash64(reinterpret_cast<const char*>(buf + i), w));
        if (first) {
          found(first, last, pos + static_cast<std::int64_t>(i));
          i += w;
          fresh = true;
          break;
        }
      }
      if (i == stop) {
        // The next window needs bytes beyond the buffer: keep this window and read on.
        auto more = refill(i);
        if (!more) return std::unexpected(more.error());
        i = 0;
        if (!*more) return {};
        break;
      }
      roll.Roll(buf[i], buf[i + w], w);
      ++i;
    }
  }
}

// Whether old[off, off+len) is the block (weak, strong) under mask; any read failure is a no.
bool BlockAt(OldFile& old, std::int64_t off, std::int64_t len, std::uint32_t weak, std::uint64_t strong,
             std::uint64_t mask, std::vector<char>& buf) {
  if (off < 0 || len <= 0 || off > old.Size() - len) return false;
  buf.resize(static_cast<std::size_t>(len));
  if (!old.ReadAt(off, buf.data(), buf.size())) return false;
  return WeakSum(buf.data(), buf.size()) == weak && (Hash64(buf.data(), buf.size()) & mask) == strong;
}

}  // namespace

core::Result<CoarseMatch> MatchCoarse(const Head& h, OldFile& old, const std::function<core::Status()>& cancel) {
  const Layout& l = h.Layout;
  CoarseMatch m;
  m.OldOff.assign(l.CoarseCount, -1);
  std::vector<Table::Entry> entries;
  entries.reserve(l.CoarseCount);
  for (std::uint64_t i = 0; i < l.CoarseCount; ++i)
    if (l.CoarseLen(i) == l.Coarse)
      entries.push_back({h.Coarse[i].Weak, h.Coarse[i].Strong, static_cast<std::uint32_t>(i)});
  Table t(std::move(entries), ~std::uint64_t{0});
  auto st = Scan(old, 0, old.Size(), l.Coarse, t,
                 [&](const Table::Entry* a, const Table::Entry* b, std::int64_t off) {
                   for (; a != b; ++a)
                     if (m.OldOff[a->Idx] < 0) m.OldOff[a->Idx] = off;
                 },
                 cancel, m.Scanned);
  if (!st) return std::unexpected(st.error());
  // A short last block cannot be met by the rolling window: tried where it would follow its
  // neighbour and at the old file's end.
  if (l.CoarseCount > 0) {
    const std::uint64_t last = l.CoarseCount - 1;
    const std::int64_t len = l.CoarseLen(last);
    if (len < l.Coarse) {
      std::vector<char> buf;
      for (std::int64_t at : {last > 0 && m.OldOff[last - 1] >= 0 ? m.OldOff[last - 1] + l.Coarse : -1, old.Size() - len})
        if (BlockAt(old, at, len, h.Coarse[last].Weak, h.Coarse[last].Strong, ~std::uint64_t{0}, buf)) {
          m.OldOff[last] = at;
          break;
        }
    }
  }
  return m;
}

std::vector<std::uint64_t> SegmentsNeeded(const Head& h, const CoarseMatch& m, std::uint64_t fromBlock) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t i = fromBlock; i < h.Layout.CoarseCount; ++i) {
    if (m.OldOff[i] >= 0) continue;
    const std::uint64_t s = i / h.Layout.Group;
    if (out.empty() || out.back() != s) out.push_back(s);
  }
  return out;
}

core::Result<std::vector<Piece>> Plan(const Head& h, const CoarseMatch& m, OldFile& old,
                                      const std::vector<std::pair<std::uint64_t, std::vector<FineBlock>>>& fine,
                                      std::uint64_t fromBlock, const std::function<core::Status()>& cancel,
                                      std::int64_t* scanned) {
  const Layout& l = h.Layout;
  const std::uint64_t perCoarse = l.Coarse / l.Fine;
  const std::int64_t fineTotal = static_cast<std::int64_t>((static_cast<std::uint64_t>(l.FileSize) + l.Fine - 1) / l.Fine);
  // The fine blocks at hand, by their number in the file, for the coarse blocks not found.
  std::vector<const FineBlock*> have;
  std::vector<std::int64_t> fineOld;
  std::vector<std::uint64_t> fineIds;
  for (const auto& [s, blocks] : fine) {
    const std::uint64_t first = s * l.FinePerSegment();
    for (std::size_t k = 0; k < blocks.size(); ++k) {
      const std::uint64_t id = first + k;
      if (static_cast<std::int64_t>(id) >= fineTotal) break;
      const std::uint64_t c = id / perCoarse;
      if (c < fromBlock || m.OldOff[c] >= 0) continue;
      fineIds.push_back(id);
    }
  }
  std::sort(fineIds.begin(), fineIds.end());
  fineIds.erase(std::unique(fineIds.begin(), fineIds.end()), fineIds.end());
  auto fineLen = [&](std::uint64_t id) {
    return std::min<std::int64_t>(l.Fine, l.FileSize - static_cast<std::int64_t>(id * l.Fine));
  };
  std::vector<std::pair<std::uint64_t, const std::vector<FineBlock>*>> bySegment;
  for (const auto& [s, blocks] : fine) bySegment.emplace_back(s * l.FinePerSegment(), &blocks);
  std::sort(bySegment.begin(), bySegment.end());
  auto fineBlock = [&](std::uint64_t id) -> const FineBlock* {
    auto it = std::upper_bound(bySegment.begin(), bySegment.end(), id,
                               [](std::uint64_t v, const auto& e) { return v < e.first; });
    if (it == bySegment.begin()) return nullptr;
    --it;
    return id - it->first < it->second->size() ? &(*it->second)[id - it->first] : nullptr;
  };
  fineOld.assign(fineIds.size(), -1);
  have.resize(fineIds.size());
  std::vector<Table::Entry> entries;
  for (std::size_t k = 0; k < fineIds.size(); ++k) {
    have[k] = fineBlock(fineIds[k]);
    if (have[k] && fineLen(fineIds[k]) == l.Fine) entries.push_back({have[k]->Weak, have[k]->Strong, static_cast<std::uint32_t>(k)});
  }
  std::int64_t scannedHere = 0;
  if (!entries.empty()) {
    Table t(std::move(entries), 0xffffffffULL);
    // Each run of coarse blocks not found is sought between its neighbours' places in the old
    // file, a block's length of slack on either side, and at most a few times the run's length:
    // the fine scan costs about what is missing, not the file.
    for (std::uint64_t i = fromBlock; i < l.CoarseCount;) {
      if (m.OldOff[i] >= 0) {
        ++i;
        continue;
      }
      std::uint64_t j = i;
      while (j < l.CoarseCount && m.OldOff[j] < 0) ++j;
      const std::int64_t runLen = static_cast<std::int64_t>(j - i) * l.Coarse;
      std::int64_t lo = i > 0 && m.OldOff[i - 1] >= 0 ? m.OldOff[i - 1] + l.Coarse : static_cast<std::int64_t>(i) * l.Coarse;
      std::int64_t hi = j < l.CoarseCount ? m.OldOff[j] : old.Size();
      if (hi < lo) std::swap(lo, hi);
      lo = std::max<std::int64_t>(0, lo - l.Coarse);
      hi = std::min<std::int64_t>(old.Size(), std::max(hi, lo + runLen) + l.Coarse);
      hi = std::min(hi, lo + 4 * runLen + 2 * static_cast<std::int64_t>(l.Coarse));
      auto st = Scan(old, lo, hi, l.Fine, t,
                     [&](const Table::Entry* a, const Table::Entry* b, std::int64_t off) {
                       for (; a != b; ++a)
                         if (fineOld[a->Idx] < 0) fineOld[a->Idx] = off;
                     },
                     cancel, scannedHere);
      if (!st) return std::unexpected(st.error());
      i = j;
    }
  }
  if (scanned) *scanned = scannedHere;
  // The short last fine block, as the short last coarse one.
  std::vector<char> buf;
  if (!fineIds.empty() && fineLen(fineIds.back()) < l.Fine) {
    const std::size_t k = fineIds.size() - 1;
    const std::int64_t len = fineLen(fineIds[k]);
    const std::int64_t prev = k > 0 && fineIds[k - 1] + 1 == fineIds[k] && fineOld[k - 1] >= 0 ? fineOld[k - 1] + l.Fine : -1;
    for (std::int64_t at : {prev, old.Size() - len})
      if (BlockAt(old, at, len, have[k]->Weak, have[k]->Strong, 0xffffffffULL, buf)) {
        fineOld[k] = at;
        break;
      }
  }

  std::vector<Piece> out;
  auto add = [&](std::int64_t newOff, std::int64_t len, std::int64_t oldOff) {
    if (!out.empty()) {
      Piece& b = out.back();
      const bool joins = b.Fetched() ? oldOff < 0 : oldOff >= 0 && b.OldOff + b.Len == oldOff;
      if (joins && b.NewOff + b.Len == newOff) {
        b.Len += len;
        return;
      }
    }
    out.push_back({newOff, len, oldOff});
  };
  std::size_t k = 0;
  for (std::uint64_t i = fromBlock; i < l.CoarseCount; ++i) {
    const std::int64_t at = static_cast<std::int64_t>(i) * l.Coarse;
    const std::int64_t len = l.CoarseLen(i);
    if (m.OldOff[i] >= 0) {
      add(at, len, m.OldOff[i]);
      continue;
    }
    for (std::uint64_t id = i * perCoarse; id < (i + 1) * perCoarse && static_cast<std::int64_t>(id) < fineTotal; ++id) {
      while (k < fineIds.size() && fineIds[k] < id) ++k;
      const std::int64_t fo = k < fineIds.size() && fineIds[k] == id ? fineOld[k] : -1;
      add(static_cast<std::int64_t>(id * l.Fine), fineLen(id), fo);
    }
  }
  return out;
}

}  // namespace delta
