// The block index and the matcher alone: a new file is rebuilt from an old one and the plan's
// fetched ranges, and what it fetches stays near what changed; a damaged or hostile index is
// refused before it is used.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "delta/delta.h"
#include "support/tempdir.h"

namespace {

using testing_support::TempDir;

std::string Random(std::size_t n, unsigned seed) {
  std::mt19937_64 g(seed);
  std::string s(n, '\0');
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    const std::uint64_t v = g();
    std::memcpy(&s[i], &v, 8);
  }
  for (std::size_t i = n & ~std::size_t{7}; i < n; ++i) s[i] = static_cast<char>(g());
  return s;
}

std::string BuildIndex(const std::string& data, std::size_t piece = 100003) {
  delta::IndexBuilder b(static_cast<std::int64_t>(data.size()));
  for (std::size_t i = 0; i < data.size(); i += piece) b.Update(std::string_view(data).substr(i, piece));
  auto idx = b.Finish();
  EXPECT_TRUE(idx) << (idx ? "" : idx.error().Text());
  return idx ? *idx : std::string();
}

struct Rebuilt {
  std::string Bytes;
  std::int64_t Fetched = 0;      // file bytes taken from the new file
  std::int64_t IndexRead = 0;    // index bytes read: head and fine segments
};

// What the launcher does, with the new file standing in for the server.
Rebuilt Rebuild(const TempDir& dir, const std::string& oldData, const std::string& newData) {
  const std::string index = BuildIndex(newData);
  const auto layout = delta::DefaultLayout(static_cast<std::int64_t>(newData.size()));
  auto head = delta::ParseHead(std::string_view(index).substr(0, layout.HeadSize()),
                               static_cast<std::int64_t>(newData.size()), layout.HeadSize(), index.size());
  EXPECT_TRUE(head) << (head ? "" : head.error().Text());
  Rebuilt r;
  if (!head) return r;
  r.IndexRead = static_cast<std::int64_t>(layout.HeadSize());
  auto old = delta::OldFile::Open(dir.Write("old.pak", oldData));
  EXPECT_TRUE(old);
  auto coarse = delta::MatchCoarse(*head, *old, nullptr);
  EXPECT_TRUE(coarse);
  std::vector<std::pair<std::uint64_t, std::vector<delta::FineBlock>>> fine;
  for (auto s : delta::SegmentsNeeded(*head, *coarse, 0)) {
    auto [from, to] = layout.SegmentBytes(s);
    r.IndexRead += static_cast<std::int64_t>(to - from);
    auto blocks = delta::ParseSegment(*head, s, std::string_view(index).substr(from, to - from));
    EXPECT_TRUE(blocks);
    fine.emplace_back(s, std::move(*blocks));
  }
  auto plan = delta::Plan(*head, *coarse, *old, fine, 0, nullptr);
  EXPECT_TRUE(plan);
  std::int64_t at = 0;
  for (const auto& p : *plan) {
    EXPECT_EQ(p.NewOff, at);
    if (p.Fetched()) {
      r.Bytes += newData.substr(static_cast<std::size_t>(p.NewOff), static_cast<std::size_t>(p.Len));
      r.Fetched += p.Len;
    } else {
      std::string buf(static_cast<std::size_t>(p.Len), '\0');
      EXPECT_TRUE(old->ReadAt(p.OldOff, buf.data(), buf.size()));
      r.Bytes += buf;
    }
    at += p.Len;
  }
  return r;
}

TEST(Delta, RebuildsTheNewFileFetchingAboutWhatChanged) {
  const std::string base = Random(6 * 1024 * 1024 + 777, 1);
  struct Case {
    const char* Name;
    std::string OldData, NewData;
    std::int64_t MaxFetched;
  };
  auto overwrite = [](std::string s, std::size_t at, std::size_t n, unsigned seed) {
    s.replace(at, n, Random(n, seed));
    return s;
  };
  std::string scattered = base;
  for (int i = 0; i < 10; ++i) scattered = overwrite(scattered, 100000 + i * 600000, 65536, 100 + i);
  std::string inserted = base;
  inserted.insert(10000, Random(4096, 7));
  const std::vector<Case> cases = {
      {"unchanged", base, base, 0},
      {"1 MiB overwritten", base, overwrite(base, 3000000, 1 << 20, 2), (1 << 20) + 2 * 2048},
      {"4 KiB inserted", base, inserted, 4096 + 2 * 2048},
      {"4 KiB removed", base, base.substr(0, 20000) + base.substr(24096), 2 * 2048},
      {"ten 64 KiB changes", base, scattered, 10 * (65536 + 2 * 2048)},
      {"old file shorter", base.substr(0, 2000000), base, static_cast<std::int64_t>(base.size()) - 2000000 + 2048},
      {"old file longer", base + Random(500000, 3), base, 0},
      {"old file empty", "", base, static_cast<std::int64_t>(base.size())},
      {"old file another", Random(base.size(), 9), base, static_cast<std::int64_t>(base.size())},
      {"new file ends in a short block", base, base.substr(0, 5000001), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TempDir dir("delta");
    auto r = Rebuild(dir, c.OldData, c.NewData);
    ASSERT_EQ(r.Bytes.size(), c.NewData.size());
    EXPECT_TRUE(r.Bytes == c.NewData);
    EXPECT_LE(r.Fetched, c.MaxFetched);
  }
}

TEST(Delta, IndexIsSmallBesideItsFile) {
  // 256 MiB: the head is what every delta reads first.
  auto l = delta::DefaultLayout(256LL << 20);
  EXPECT_LT(l.HeadSize(), 56u * 1024);
  EXPECT_LE(l.Size(), delta::MaxIndexSize(256LL << 20));
}

TEST(Delta, HeadAndSegmentsRefuseWhatTheyCannotUse) {
  const std::string data = Random(3 * 1024 * 1024 + 5, 4);
  const std::string index = BuildIndex(data);
  const auto l = delta::DefaultLayout(static_cast<std::int64_t>(data.size()));
  const std::string head = index.substr(0, l.HeadSize());
  auto put32 = [](std::string s, std::size_t at, std::uint32_t v) {
    std::memcpy(&s[at], &v, 4);
    return s;
  };
  struct Case {
    const char* Name;
    std::string Bytes;
    std::int64_t FileSize;
    std::uint64_t HeadSize, IndexSize;
  };
  const std::int64_t size = static_cast<std::int64_t>(data.size());
  const std::vector<Case> cases = {
      {"another file's size", head, size + 1, l.HeadSize(), l.Size()},
      {"truncated", head.substr(0, head.size() - 1), size, l.HeadSize(), l.Size()},
      {"not an index", std::string(head.size(), 'x'), size, l.HeadSize(), l.Size()},
      {"coarse block of 1 byte", put32(head, 16, 1), size, l.HeadSize(), l.Size()},
      {"coarse block not a power of two", put32(head, 16, 65537), size, l.HeadSize(), l.Size()},
      {"huge coarse block", put32(head, 16, 1u << 31), size, l.HeadSize(), l.Size()},
      {"fine block above coarse", put32(head, 20, 1u << 17), size, l.HeadSize(), l.Size()},
      {"fine block of 16 bytes", put32(head, 20, 16), size, l.HeadSize(), l.Size()},
      {"no group", put32(head, 24, 0), size, l.HeadSize(), l.Size()},
      {"huge group", put32(head, 24, 1u << 30), size, l.HeadSize(), l.Size()},
      {"flags set", put32(head, 28, 1), size, l.HeadSize(), l.Size()},
      {"index size not the manifest's", head, size, l.HeadSize(), l.Size() + 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_FALSE(delta::ParseHead(c.Bytes, c.FileSize, c.HeadSize, c.IndexSize));
  }
  auto parsed = delta::ParseHead(head, size, l.HeadSize(), l.Size());
  ASSERT_TRUE(parsed);
  auto [from, to] = l.SegmentBytes(1);
  std::string seg = index.substr(from, to - from);
  EXPECT_TRUE(delta::ParseSegment(*parsed, 1, seg));
  EXPECT_FALSE(delta::ParseSegment(*parsed, 0, seg)) << "another segment's bytes";
  EXPECT_FALSE(delta::ParseSegment(*parsed, 1, seg.substr(1))) << "short";
  EXPECT_FALSE(delta::ParseSegment(*parsed, l.SegmentCount, seg)) << "past the last";
  seg[3] ^= 1;
  EXPECT_FALSE(delta::ParseSegment(*parsed, 1, seg)) << "damaged";
}

TEST(Delta, OldFileReadsStayInside) {
  TempDir dir("delta");
  auto f = delta::OldFile::Open(dir.Write("f", "0123456789"));
  ASSERT_TRUE(f);
  char buf[16];
  EXPECT_TRUE(f->ReadAt(6, buf, 4));
  EXPECT_FALSE(f->ReadAt(7, buf, 4));
  EXPECT_FALSE(f->ReadAt(-1, buf, 1));
  EXPECT_FALSE(f->ReadAt(INT64_MAX, buf, 1));
  EXPECT_FALSE(delta::OldFile::Open(dir.Path()));
  EXPECT_FALSE(delta::OldFile::Open(dir / "missing"));
}

}  // namespace
