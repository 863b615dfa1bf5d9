// The index: its hashes, its layout, building it and reading its head and segments.
#include <algorithm>
#include <bit>
#include <cstring>

#include "core/format.h"
#include "delta/delta.h"

namespace delta {

namespace {

constexpr char kMagic[8] = {'M', 'V', 'B', 'L', 'K', 'I', 'X', '1'};
constexpr std::uint64_t kP1 = 11400714785074694791ULL, kP2 = 14029467366897019727ULL,
                        kP3 = 1609587929392839161ULL, kP4 = 9650029242287828579ULL, kP5 = 2870177450012600261ULL;
// Bounds on what an index may say, so that a hostile one cannot ask for much memory or work.
constexpr std::uint32_t kMinCoarse = 16 * 1024, kMaxCoarse = 16 << 20, kMinFine = 512, kMaxGroup = 256;

std::uint64_t Load64(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}
std::uint32_t Load32(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}
void Put64(std::string& out, std::uint64_t v) {
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  out.append(reinterpret_cast<const char*>(&v), 8);
}
void Put32(std::string& out, std::uint32_t v) {
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  out.append(reinterpret_cast<const char*>(&v), 4);
}
std::uint64_t Round(std::uint64_t acc, std::uint64_t in) { return std::rotl(acc + in * kP2, 31) * kP1; }
std::uint64_t Merge(std::uint64_t acc, std::uint64_t v) { return (acc ^ Round(0, v)) * kP1 + kP4; }
std::uint64_t Ceil(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

}  // namespace

std::uint64_t Hash64(const char* p, std::size_t n) {
  const char* end = p + n;
  std::uint64_t h;
  if (n >= 32) {
    std::uint64_t v1 = kP1 + kP2, v2 = kP2, v3 = 0, v4 = 0 - kP1;
    const char* limit = end - 32;
    do {
      v1 = Round(v1, Load64(p));
      v2 = Round(v2, Load64(p + 8));
      v3 = Round(v3, Load64(p + 16));
      v4 = Round(v4, Load64(p + 24));
      p += 32;
    } while (p <= limit);
    h = std::rotl(v1, 1) + std::rotl(v2, 7) + std::rotl(v3, 12) + std::rotl(v4, 18);
    h = Merge(Merge(Merge(Merge(h, v1), v2), v3), v4);
  } else {
    h = kP5;
  }
  h += n;
  for (; p + 8 <= end; p += 8) h = std::rotl(h ^ Round(0, Load64(p)), 27) * kP1 + kP4;
  if (p + 4 <= end) {
    h = std::rotl(h ^ (std::uint64_t{Load32(p)} * kP1), 23) * kP2 + kP3;
    p += 4;
  }
  for (; p < end; ++p) h = std::rotl(h ^ (static_cast<unsigned char>(*p) * kP5), 11) * kP1;
  h ^= h >> 33;
  h *= kP2;
  h ^= h >> 29;
  h *= kP3;
  h ^= h >> 32;
  return h;
}

void Rolling::Init(const unsigned char* p, std::size_t n) {
  // b = sum of (n - i) x_i: the running a added after each byte.
  std::uint32_t x = 0, y = 0;
  for (std::size_t i = 0; i < n; ++i) {
    x += p[i];
    y += x;
  }
  A = x;
  B = y;
}

std::uint32_t WeakSum(const char* p, std::size_t n) {
  Rolling r;
  r.Init(reinterpret_cast<const unsigned char*>(p), n);
  return r.Value();
}

// --- Layout ------------------------------------------------------------------------------------

std::uint64_t Layout::HeadSize() const { return kHeaderSize + 12 * CoarseCount + 8 * SegmentCount; }

std::pair<std::int64_t, std::int64_t> Layout::SegmentCovers(std::uint64_t s) const {
  const std::uint64_t span = std::uint64_t{Group} * Coarse;
  const auto from = static_cast<std::int64_t>(s * span);
  return {from, std::min<std::int64_t>(FileSize, from + static_cast<std::int64_t>(span))};
}

std::pair<std::uint64_t, std::uint64_t> Layout::SegmentBytes(std::uint64_t s) const {
  auto [from, to] = SegmentCovers(s);
  const std::uint64_t first = HeadSize() + 8 * s * FinePerSegment();
  return {first, first + 8 * Ceil(static_cast<std::uint64_t>(to - from), Fine)};
}

std::uint64_t Layout::Size() const {
  return HeadSize() + 8 * Ceil(static_cast<std::uint64_t>(FileSize), Fine);
}

std::int64_t Layout::CoarseLen(std::uint64_t i) const {
  const auto from = static_cast<std::int64_t>(i) * Coarse;
  return std::min<std::int64_t>(Coarse, FileSize - from);
}

namespace {
Layout MakeLayout(std::int64_t fileSize, std::uint32_t coarse, std::uint32_t fine, std::uint32_t group) {
  Layout l;
  l.FileSize = fileSize;
  l.Coarse = coarse;
  l.Fine = fine;
  l.Group = group;
  l.CoarseCount = Ceil(static_cast<std::uint64_t>(fileSize), coarse);
  l.SegmentCount = Ceil(l.CoarseCount, group);
  return l;
}
}  // namespace

Layout DefaultLayout(std::int64_t fileSize) { return MakeLayout(fileSize, kCoarseBlock, kFineBlock, kGroup); }

std::uint64_t MaxIndexSize(std::int64_t fileSize) {
  const auto n = static_cast<std::uint64_t>(std::max<std::int64_t>(fileSize, 0));
  return kHeaderSize + 20 * (n / kMinCoarse + 1) + 8 * (n / kMinFine + 1);
}

// --- Building ----------------------------------------------------------------------------------

IndexBuilder::IndexBuilder(std::int64_t fileSize) : l_(DefaultLayout(fileSize)) {
  coarseLevel_.reserve(12 * l_.CoarseCount);
  fineLevel_.reserve(8 * Ceil(static_cast<std::uint64_t>(fileSize), l_.Fine));
}

void IndexBuilder::Block(const char* p, std::size_t n, bool coarse) {
  if (coarse) {
    // Fine block j (length m, at jF) adds its sums, b shifted by the bytes after it:
    // b = sum of (n - i) x_i = sum over j of (b_j + (n - jF - m) a_j).
    Rolling sum;
    std::size_t at = 0;
    while (at < n) {
      const Rolling& f = fineSums_[fineTaken_++];
      const std::size_t m = std::min<std::size_t>(l_.Fine, n - at);
      sum.A += f.A;
      sum.B += f.B + static_cast<std::uint32_t>(n - at - m) * f.A;
      at += m;
    }
    if (fineTaken_ >= 1024 || fineTaken_ == fineSums_.size()) {
      fineSums_.erase(fineSums_.begin(), fineSums_.begin() + static_cast<std::ptrdiff_t>(fineTaken_));
      fineTaken_ = 0;
    }
    Put32(coarseLevel_, sum.Value());
    Put64(coarseLevel_, Hash64(p, n));
    return;
  }
  Rolling r;
  r.Init(reinterpret_cast<const unsigned char*>(p), n);
  fineSums_.push_back(r);
  Put32(fineLevel_, r.Value());
  Put32(fineLevel_, static_cast<std::uint32_t>(Hash64(p, n)));
}

void IndexBuilder::Update(std::string_view piece) {
  fed_ += static_cast<std::int64_t>(piece.size());
  // Whole fine blocks straight from the piece where none is pending; the rest through buffers.
  auto feed = [&](std::string& buf, std::size_t size, bool coarse) {
    std::string_view in = piece;
    if (!buf.empty()) {
      const std::size_t take = std::min(size - buf.size(), in.size());
      buf.append(in.substr(0, take));
      in.remove_prefix(take);
      if (buf.size() < size) return;
      Block(buf.data(), size, coarse);
      buf.clear();
    }
    while (in.size() >= size) {
      Block(in.data(), size, coarse);
      in.remove_prefix(size);
    }
    buf.append(in);
  };
  feed(fineBuf_, l_.Fine, false);
  feed(coarseBuf_, l_.Coarse, true);
}

core::Result<std::string> IndexBuilder::Finish() {
  if (fed_ != l_.FileSize) return core::Failf("index: %d bytes read, %d expected", fed_, l_.FileSize);
  if (!fineBuf_.empty()) Block(fineBuf_.data(), fineBuf_.size(), false);
  if (!coarseBuf_.empty()) Block(coarseBuf_.data(), coarseBuf_.size(), true);
  fineBuf_.clear();
  coarseBuf_.clear();
  std::string out;
  out.reserve(l_.Size());
  out.append(kMagic, 8);
  Put64(out, static_cast<std::uint64_t>(l_.FileSize));
  Put32(out, l_.Coarse);
  Put32(out, l_.Fine);
  Put32(out, l_.Group);
  Put32(out, 0);
  Put64(out, 0);
  out += coarseLevel_;
  for (std::uint64_t s = 0; s < l_.SegmentCount; ++s) {
    auto [from, to] = l_.SegmentBytes(s);
    from -= l_.HeadSize();
    to -= l_.HeadSize();
    Put64(out, Hash64(fineLevel_.data() + from, to - from));
  }
  out += fineLevel_;
  if (out.size() != l_.Size()) return core::Failf("index: %d bytes built, %d expected", out.size(), l_.Size());
  return out;
}

// --- Reading -----------------------------------------------------------------------------------

core::Result<Head> ParseHead(std::string_view bytes, std::int64_t fileSize, std::uint64_t headSize,
                             std::uint64_t indexSize) {
  if (bytes.size() < kHeaderSize || std::memcmp(bytes.data(), kMagic, 8) != 0)
    return core::Failf("index: not a block index");
  const std::uint64_t size = Load64(bytes.data() + 8);
  const std::uint32_t coarse = Load32(bytes.data() + 16), fine = Load32(bytes.data() + 20),
                      group = Load32(bytes.data() + 24);
  if (Load32(bytes.data() + 28) != 0 || Load64(bytes.data() + 32) != 0) return core::Failf("index: unknown flags");
  if (fileSize < 0 || size != static_cast<std::uint64_t>(fileSize))
    return core::Failf("index: describes %d bytes, the file has %d", size, fileSize);
  if (!std::has_single_bit(coarse) || coarse < kMinCoarse || coarse > kMaxCoarse || !std::has_single_bit(fine) ||
      fine < kMinFine || fine > coarse || group == 0 || group > kMaxGroup)
    return core::Failf("index: block sizes out of range (%d, %d, %d)", coarse, fine, group);
  Head h;
  h.Layout = MakeLayout(fileSize, coarse, fine, group);
  const Layout& l = h.Layout;
  if (l.HeadSize() != headSize || l.Size() != indexSize || bytes.size() != headSize)
    return core::Failf("index: sizes differ from the manifest's");
  h.Coarse.resize(l.CoarseCount);
  const char* p = bytes.data() + kHeaderSize;
  for (auto& c : h.Coarse) {
    c.Weak = Load32(p);
    c.Strong = Load64(p + 4);
    p += 12;
  }
  h.SegmentDigest.resize(l.SegmentCount);
  for (auto& d : h.SegmentDigest) {
    d = Load64(p);
    p += 8;
  }
  return h;
}

core::Result<std::vector<FineBlock>> ParseSegment(const Head& h, std::uint64_t s, std::string_view bytes) {
  if (s >= h.Layout.SegmentCount) return core::Failf("index: no segment %d", s);
  auto [from, to] = h.Layout.SegmentBytes(s);
  if (bytes.size() != to - from) return core::Failf("index: segment %d has %d bytes, %d expected", s, bytes.size(), to - from);
  if (Hash64(bytes.data(), bytes.size()) != h.SegmentDigest[s]) return core::Failf("index: segment %d is damaged", s);
  std::vector<FineBlock> out(bytes.size() / 8);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i].Weak = Load32(bytes.data() + 8 * i);
    out[i].Strong = Load32(bytes.data() + 8 * i + 4);
  }
  return out;
}

}  // namespace delta
