// Block indexes and block matching for delta updates: the publisher describes a file's blocks,
// and a launcher holding any older version finds those blocks in it, at any offset, and fetches
// only the rest.
//
// An index has two levels in one file. The head (header, coarse blocks, fine-segment digests) is
// small and is what the manifest's digest covers; the fine level, one segment per group of
// coarse blocks, is read by range only for the coarse blocks that were not found, and each
// segment is checked against its digest in the head. Block hashes are not cryptographic: the
// whole file's SHA-256 decides, and a wrong assembly costs one whole download.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace delta {

// The publisher's block sizes; an index may carry others within the bounds ParseHead checks.
inline constexpr std::uint32_t kCoarseBlock = 64 * 1024;
inline constexpr std::uint32_t kFineBlock = 2 * 1024;
inline constexpr std::uint32_t kGroup = 8;  // coarse blocks per fine segment
// Files smaller than this are downloaded whole: they take about as long as the round trips of a
// delta (index, blocks, ranges) on a distant server.
inline constexpr std::int64_t kMinIndexedSize = 4 << 20;

// 64-bit hash of a block (non-cryptographic, a few GB/s).
std::uint64_t Hash64(const char* p, std::size_t n);

// The rolling checksum of a window: two 32-bit sums, rolled one byte at a time.
struct Rolling {
  std::uint32_t A = 0, B = 0;
  void Init(const unsigned char* p, std::size_t n);
  void Roll(unsigned char out, unsigned char in, std::uint32_t n) {
    A += in - out;
    B += A - n * static_cast<std::uint32_t>(out);
  }
  std::uint32_t Value() const { return (A & 0xffff) | (B << 16); }
};
std::uint32_t WeakSum(const char* p, std::size_t n);

struct Layout {
  std::int64_t FileSize = 0;
  std::uint32_t Coarse = kCoarseBlock, Fine = kFineBlock, Group = kGroup;
  std::uint64_t CoarseCount = 0, SegmentCount = 0;
  std::uint64_t FinePerSegment() const { return std::uint64_t{Group} * (Coarse / Fine); }
  std::uint64_t HeadSize() const;
  std::uint64_t Size() const;  // the whole index
  // The byte range [first, last) of segment s within the index, and the file range it covers.
  std::pair<std::uint64_t, std::uint64_t> SegmentBytes(std::uint64_t s) const;
  std::pair<std::int64_t, std::int64_t> SegmentCovers(std::uint64_t s) const;
  std::int64_t CoarseLen(std::uint64_t i) const;
};
// The publisher's layout for a file of this size.
Layout DefaultLayout(std::int64_t fileSize);

inline constexpr std::size_t kHeaderSize = 40;
// The most an index may be, so that a manifest naming a larger one is refused before a byte is
// fetched: the head and the fine level of the smallest blocks an index may use.
std::uint64_t MaxIndexSize(std::int64_t fileSize);

// Builds a file's index from its bytes in order.
class IndexBuilder {
 public:
  explicit IndexBuilder(std::int64_t fileSize);
  void Update(std::string_view piece);
  // The whole index; fails when the bytes fed differ from the size given.
  core::Result<std::string> Finish();
  const delta::Layout& Layout() const { return l_; }

 private:
  void Block(const char* p, std::size_t n, bool coarse);
  delta::Layout l_;
  std::int64_t fed_ = 0;
  // The raw sums of the fine blocks read ahead of the coarse block they belong to: a coarse
  // block's rolling sum is made from them, not from a second pass over its bytes.
  std::vector<Rolling> fineSums_;
  std::size_t fineTaken_ = 0;
  std::string coarseBuf_, fineBuf_;
  std::string coarseLevel_, fineLevel_;
};

struct CoarseBlock {
  std::uint32_t Weak = 0;
  std::uint64_t Strong = 0;
};
struct FineBlock {
  std::uint32_t Weak = 0;
  std::uint32_t Strong = 0;  // the low half of Hash64
};
struct Head {
  delta::Layout Layout;
  std::vector<CoarseBlock> Coarse;
  std::vector<std::uint64_t> SegmentDigest;
};
// Reads a head, refusing any layout that does not describe a file of fileSize with block sizes
// and counts in range, or whose sizes differ from the manifest's (headSize, indexSize).
core::Result<Head> ParseHead(std::string_view bytes, std::int64_t fileSize, std::uint64_t headSize,
                             std::uint64_t indexSize);
// The fine blocks of segment s from its bytes, checked against the head's digest.
core::Result<std::vector<FineBlock>> ParseSegment(const Head& h, std::uint64_t s, std::string_view bytes);

// Random reads of an installed file, bounded by its size when opened.
class OldFile {
 public:
  static core::Result<OldFile> Open(const std::filesystem::path& p);
  std::int64_t Size() const { return size_; }
  // Exactly n bytes at off; fails outside the file or on a short read.
  core::Status ReadAt(std::int64_t off, char* buf, std::size_t n);

 private:
  std::ifstream in_;
  std::int64_t size_ = 0;
};

// A piece of the new file: copied from the old one at oldOff, or fetched (oldOff < 0).
struct Piece {
  std::int64_t NewOff = 0, Len = 0, OldOff = -1;
  bool Fetched() const { return OldOff < 0; }
};

// What the coarse pass found: the old offset of each coarse block, -1 where none.
struct CoarseMatch {
  std::vector<std::int64_t> OldOff;
  std::int64_t Scanned = 0;  // bytes of the old file scanned
};
// Scans the whole old file (one pass, streamed) for the head's coarse blocks. cancel is asked
// between buffers; a non-OK status stops the scan.
core::Result<CoarseMatch> MatchCoarse(const Head& h, OldFile& old, const std::function<core::Status()>& cancel);

// The runs of coarse blocks not found, as the fine segments they need.
std::vector<std::uint64_t> SegmentsNeeded(const Head& h, const CoarseMatch& m, std::uint64_t fromBlock);

// The plan for the new file from fromBlock on: coarse matches, fine blocks found near them in
// the old file (fine holds the fine blocks of the segments fetched, by segment), and the rest
// fetched; adjacent pieces joined.
core::Result<std::vector<Piece>> Plan(const Head& h, const CoarseMatch& m, OldFile& old,
                                      const std::vector<std::pair<std::uint64_t, std::vector<FineBlock>>>& fine,
                                      std::uint64_t fromBlock, const std::function<core::Status()>& cancel,
                                      std::int64_t* scanned = nullptr);

}  // namespace delta
