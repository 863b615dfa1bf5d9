// Ed25519 verification (RFC 8032, section 5.1.7) in portable C++, since CNG offers no Ed25519;
// SHA-512 comes from CNG. Only public data passes through here (key, message, signature), so
// speed and timing do not matter: the code favours plain arithmetic that is easy to check.
#include <windows.h>
#include <bcrypt.h>

#include <array>
#include <cstdint>
#include <cstdlib>

#include "platform/signature.h"

namespace platform {

namespace {

// --- The field of integers modulo p = 2^255 - 19 ------------------------------------------------
// Sixteen limbs of 16 bits, little-endian, held in 64-bit signed integers so that sums,
// differences and products need no carry until a multiplication ends. Since 2^256 = 2 * 2^255
// = 2 * 19 = 38 (mod p), whatever rises above limb 15 comes back into limb 0 times 38.

using Fe = std::array<std::int64_t, 16>;
using Bytes32 = std::array<std::uint8_t, 32>;

void Carry(Fe& a) {
  for (int i = 0; i < 16; ++i) {
    const std::int64_t c = a[i] >> 16;  // floor division by 2^16, negative limbs included
    a[i] -= c * 65536;
    if (i < 15) a[i + 1] += c;
    else a[0] += 38 * c;
  }
}

Fe Add(const Fe& a, const Fe& b) {
  Fe r;
  for (int i = 0; i < 16; ++i) r[i] = a[i] + b[i];
  return r;
}

Fe Sub(const Fe& a, const Fe& b) {
  Fe r;
  for (int i = 0; i < 16; ++i) r[i] = a[i] - b[i];
  return r;
}

Fe Mul(const Fe& a, const Fe& b) {
  std::array<std::int64_t, 31> t{};
  for (int i = 0; i < 16; ++i)
    for (int j = 0; j < 16; ++j) t[i + j] += a[i] * b[j];
  Fe r;
  for (int i = 0; i < 15; ++i) r[i] = t[i] + 38 * t[i + 16];
  r[15] = t[15];
  Carry(r);
  Carry(r);
  return r;
}

Fe FromInt(std::int64_t v) {
  Fe r{};
  r[0] = v;
  Carry(r);
  return r;
}

// a to the power e, e given as 32 little-endian bytes; square and multiply from the top bit.
Fe Pow(const Fe& a, const Bytes32& e) {
  Fe r = FromInt(1);
  for (int bit = 255; bit >= 0; --bit) {
    r = Mul(r, r);
    if ((e[bit / 8] >> (bit % 8)) & 1) r = Mul(r, a);
  }
  return r;
}

// 2^255 - 19 - k for a small k, as exponent bytes.
Bytes32 PMinus(int k) {
  Bytes32 e;
  e.fill(0xFF);
  e[31] = 0x7F;
  e[0] = static_cast<std::uint8_t>(0xED - k);  // p ends in 0xED
  return e;
}

// (p - 2): inversion by Fermat's little theorem.
Fe Invert(const Fe& a) { return Pow(a, PMinus(2)); }

// The canonical encoding: fully carried, then p subtracted while the value is at least p.
Bytes32 Pack(Fe a) {
  Carry(a);
  Carry(a);
  Carry(a);
  // Three passes leave every limb in [0, 2^16): the value is below 2^256 = 2p + 38.
  for (int pass = 0; pass < 2; ++pass) {
    Fe m;
    std::int64_t borrow = 0;
    for (int i = 0; i < 16; ++i) {
      const std::int64_t limb = i == 0 ? 0xFFED : i == 15 ? 0x7FFF : 0xFFFF;
      m[i] = a[i] - limb - borrow;
      borrow = (m[i] >> 16) & 1;
      m[i] &= 0xFFFF;
    }
    if (!borrow) a = m;
  }
  Bytes32 out;
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = static_cast<std::uint8_t>(a[i] & 0xFF);
    out[2 * i + 1] = static_cast<std::uint8_t>(a[i] >> 8);
  }
  return out;
}

// Bit 255 is ignored: it carries the sign of x in a point's encoding.
Fe Unpack(const std::uint8_t* b) {
  Fe r;
  for (int i = 0; i < 16; ++i) r[i] = b[2 * i] | (static_cast<std::int64_t>(b[2 * i + 1]) << 8);
  r[15] &= 0x7FFF;
  return r;
}

bool Equal(const Fe& a, const Fe& b) { return Pack(a) == Pack(b); }
bool IsOdd(const Fe& a) { return Pack(a)[0] & 1; }

// --- Points of the curve -x^2 + y^2 = 1 + d x^2 y^2 ------------------------------------------------
// Extended coordinates (X, Y, Z, T): x = X/Z, y = Y/Z, x*y = T/Z.

struct Point {
  Fe X, Y, Z, T;
};

struct Constants {
  Fe D, D2, SqrtMinus1;
};

const Constants& K() {
  static const Constants k = [] {
    Constants c;
    c.D = Mul(FromInt(-121665), Invert(FromInt(121666)));
    c.D2 = Add(c.D, c.D);
    // 2^((p-1)/4) squares to -1; (p-1)/4 = 2^253 - 5.
    Bytes32 e;
    e.fill(0xFF);
    e[31] = 0x1F;
    e[0] = 0xFB;
    c.SqrtMinus1 = Pow(FromInt(2), e);
    return c;
  }();
  return k;
}

Point Neutral() { return Point{FromInt(0), FromInt(1), FromInt(1), FromInt(0)}; }

// The unified addition law of RFC 8032 (section 5.1.4); it doubles a point as well.
Point PointAdd(const Point& p, const Point& q) {
  const Fe a = Mul(Sub(p.Y, p.X), Sub(q.Y, q.X));
  const Fe b = Mul(Add(p.Y, p.X), Add(q.Y, q.X));
  const Fe c = Mul(Mul(p.T, K().D2), q.T);
  const Fe z = Mul(p.Z, q.Z);
  const Fe d = Add(z, z);
  const Fe e = Sub(b, a), f = Sub(d, c), g = Add(d, c), h = Add(b, a);
  return Point{Mul(e, f), Mul(g, h), Mul(f, g), Mul(e, h)};
}

Point Negate(const Point& p) { return Point{Sub(FromInt(0), p.X), p.Y, p.Z, Sub(FromInt(0), p.T)}; }

Bytes32 Encode(const Point& p) {
  const Fe zi = Invert(p.Z);
  Bytes32 out = Pack(Mul(p.Y, zi));
  out[31] |= static_cast<std::uint8_t>(IsOdd(Mul(p.X, zi)) << 7);
  return out;
}

// Decoding (section 5.1.3). Fails for a y at or above p and for a y that has no x on the curve.
bool Decode(const std::uint8_t* b, Point& out) {
  const Fe y = Unpack(b);
  Bytes32 canonical;
  for (int i = 0; i < 32; ++i) canonical[i] = b[i];
  canonical[31] &= 0x7F;
  if (Pack(y) != canonical) return false;
  const Fe one = FromInt(1);
  const Fe yy = Mul(y, y);
  const Fe u = Sub(yy, one);
  const Fe v = Add(Mul(K().D, yy), one);
  // x = u v^3 (u v^7)^((p-5)/8); (p-5)/8 = 2^252 - 3.
  const Fe v3 = Mul(Mul(v, v), v);
  const Fe v7 = Mul(Mul(v3, v3), v);
  Bytes32 e;
  e.fill(0xFF);
  e[31] = 0x0F;
  e[0] = 0xFD;
  Fe x = Mul(Mul(u, v3), Pow(Mul(u, v7), e));
  const Fe vxx = Mul(v, Mul(x, x));
  if (Equal(vxx, u)) {
  } else if (Equal(vxx, Sub(FromInt(0), u))) {
    x = Mul(x, K().SqrtMinus1);
  } else {
    return false;
  }
  const bool sign = (b[31] >> 7) & 1;
  if (sign && Equal(x, FromInt(0))) return false;
  if (IsOdd(x) != sign) x = Sub(FromInt(0), x);
  out = Point{x, y, one, Mul(x, y)};
  return true;
}

// --- Scalars modulo the group order L = 2^252 + 27742317777372353535851937790883648493 ----------

constexpr Bytes32 kOrder = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                            0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                            0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

// Compares little-endian numbers of 32 bytes.
bool Below(const Bytes32& a, const Bytes32& b) {
  for (int i = 31; i >= 0; --i)
    if (a[i] != b[i]) return a[i] < b[i];
  return false;
}

// A 64-byte little-endian number modulo L, one bit at a time from the top: r = 2r + bit, less L
// when that reaches L. r stays below L < 2^253, so 2r + 1 fits in 32 bytes.
Bytes32 ReduceModOrder(const std::array<std::uint8_t, 64>& h) {
  Bytes32 r{};
  for (int bit = 511; bit >= 0; --bit) {
    unsigned carry = (h[bit / 8] >> (bit % 8)) & 1;
    for (int i = 0; i < 32; ++i) {
      const unsigned v = (static_cast<unsigned>(r[i]) << 1) | carry;
      r[i] = static_cast<std::uint8_t>(v);
      carry = v >> 8;
    }
    if (!Below(r, kOrder)) {
      int borrow = 0;
      for (int i = 0; i < 32; ++i) {
        const int v = r[i] - kOrder[i] - borrow;
        borrow = v < 0;
        r[i] = static_cast<std::uint8_t>(v + (borrow ? 256 : 0));
      }
    }
  }
  return r;
}

// --- SHA-512 from CNG ------------------------------------------------------------------------------

BCRYPT_ALG_HANDLE Sha512Provider() {
  static const BCRYPT_ALG_HANDLE alg = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA512_ALGORITHM, nullptr, 0))) std::abort();
    return h;
  }();
  return alg;
}

bool HashData(BCRYPT_HASH_HANDLE h, const void* data, std::size_t size) {
  // BCryptHashData takes at most 4 GiB - 1 at a time.
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (size) {
    const ULONG n = size < (1u << 30) ? static_cast<ULONG>(size) : (1u << 30);
    if (!BCRYPT_SUCCESS(::BCryptHashData(h, const_cast<PUCHAR>(p), n, 0))) return false;
    p += n;
    size -= n;
  }
  return true;
}

bool Sha512(std::span<const std::uint8_t, 64> prefix, std::string_view message,
            std::array<std::uint8_t, 64>& out) {
  BCRYPT_HASH_HANDLE h = nullptr;
  if (!BCRYPT_SUCCESS(::BCryptCreateHash(Sha512Provider(), &h, nullptr, 0, nullptr, 0, 0))) return false;
  const bool ok = HashData(h, prefix.data(), prefix.size()) &&
                  HashData(h, message.data(), message.size()) &&
                  BCRYPT_SUCCESS(::BCryptFinishHash(h, out.data(), static_cast<ULONG>(out.size()), 0));
  ::BCryptDestroyHash(h);
  return ok;
}

}  // namespace

core::Status VerifyEd25519(std::span<const std::uint8_t, 32> publicKey, std::string_view message,
                           std::span<const std::uint8_t, 64> sig) {
  Bytes32 s;
  for (int i = 0; i < 32; ++i) s[i] = sig[32 + i];
  // S + L would pass the group equation too; only the reduced form is accepted.
  if (!Below(s, kOrder)) return core::Fail("signature does not match");
  // Small order: such a key verifies forgeries, and no signer makes such an R.
  if (IsWeakEd25519Point(publicKey) || IsWeakEd25519Point(sig.first<32>()))
    return core::Fail("signature does not match");
  Point a;
  if (!Decode(publicKey.data(), a)) return core::Fail("signature does not match");

  // k = SHA-512(R || A || message) mod L
  std::array<std::uint8_t, 64> ra;
  for (int i = 0; i < 32; ++i) ra[i] = sig[i], ra[32 + i] = publicKey[i];
  std::array<std::uint8_t, 64> digest;
  if (!Sha512(ra, message, digest)) return core::Fail("SHA-512 failed");
  const Bytes32 k = ReduceModOrder(digest);

  // [S]B - [k]A, both scalars at once: one doubling and one addition of a table entry per bit.
  static const Point base = [] {
    Bytes32 enc;
    enc.fill(0x66);
    enc[0] = 0x58;  // y = 4/5, x even
    Point b;
    if (!Decode(enc.data(), b)) std::abort();
    return b;
  }();
  const Point minusA = Negate(a);
  const Point table[4] = {Neutral(), base, minusA, PointAdd(base, minusA)};
  Point r = Neutral();
  for (int bit = 255; bit >= 0; --bit) {
    r = PointAdd(r, r);
    const int sBit = (s[bit / 8] >> (bit % 8)) & 1, kBit = (k[bit / 8] >> (bit % 8)) & 1;
    r = PointAdd(r, table[sBit | (kBit << 1)]);
  }
  const Bytes32 encoded = Encode(r);
  for (int i = 0; i < 32; ++i)
    if (encoded[i] != sig[i]) return core::Fail("signature does not match");
  return {};
}

}  // namespace platform
