// Ed25519 verification against the published test vectors, and the forgeries it must refuse.
#include "platform/signature.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace {

std::string Hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> Bytes(std::string_view hex) {
  std::string b = Hex(hex);
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N && i < b.size(); ++i) out[i] = static_cast<std::uint8_t>(b[i]);
  return out;
}

struct Vector {
  const char* Name;
  std::string Key, Message, Sig;  // key and sig in hex
};

// RFC 8032, section 7.1 (TEST 1, 2, 3 and SHA(abc)), and a message of several hash blocks signed
// with the first key.
std::vector<Vector> Vectors() {
  std::string longMessage;
  for (int i = 0; i < 3000; ++i) longMessage += static_cast<char>((i * 7 + 3) % 256);
  return {
      {"empty message", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"one byte", "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", Hex("72"),
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"two bytes", "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", Hex("af82"),
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
      {"SHA(abc)", "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
       Hex("ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"),
       "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704"},
      {"3000 bytes", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", longMessage,
       "d6b0f5ee377910e4abe7c209fce35a159026109802a99969d207d4cad93c9a8f6c66001e0a99f1147ecfef303ac42f84982df2ef40f5c0359045e5dd6eadd304"},
  };
}

TEST(VerifyEd25519, AcceptsEachVectorAndRefusesEveryFlippedBit) {
  for (const auto& v : Vectors()) {
    SCOPED_TRACE(v.Name);
    const auto key = Bytes<32>(v.Key);
    const auto sig = Bytes<64>(v.Sig);
    auto ok = platform::VerifyEd25519(key, v.Message, sig);
    EXPECT_TRUE(ok) << ok.error().Text();

    // One bit of the message, of either half of the signature, or of the key.
    if (!v.Message.empty()) {
      for (std::size_t at : {std::size_t{0}, v.Message.size() - 1}) {
        std::string m = v.Message;
        m[at] = static_cast<char>(m[at] ^ 0x01);
        EXPECT_FALSE(platform::VerifyEd25519(key, m, sig)) << "message byte " << at;
      }
    }
    EXPECT_FALSE(platform::VerifyEd25519(key, v.Message + "x", sig)) << "appended byte";
    for (std::size_t at : {0, 31, 32, 40, 63}) {
      auto s = sig;
      s[at] ^= 0x04;
      EXPECT_FALSE(platform::VerifyEd25519(key, v.Message, s)) << "signature byte " << at;
    }
    for (std::size_t at : {0, 17, 31}) {
      auto k = key;
      k[at] ^= 0x02;
      EXPECT_FALSE(platform::VerifyEd25519(k, v.Message, sig)) << "key byte " << at;
    }
  }
}

// 2^252 + 27742317777372353535851937790883648493, little-endian.
constexpr std::array<std::uint8_t, 32> kOrder = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                                 0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                                 0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

// S + L satisfies the group equation exactly as S does: a verifier that skips the range check
// accepts a second signature for the same message.
TEST(VerifyEd25519, RefusesAScalarAtOrAboveTheGroupOrder) {
  for (const auto& v : Vectors()) {
    SCOPED_TRACE(v.Name);
    const auto key = Bytes<32>(v.Key);
    auto sig = Bytes<64>(v.Sig);
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
      const unsigned sum = sig[32 + i] + kOrder[i] + carry;
      sig[32 + i] = static_cast<std::uint8_t>(sum);
      carry = sum >> 8;
    }
    ASSERT_EQ(carry, 0u);
    EXPECT_FALSE(platform::VerifyEd25519(key, v.Message, sig));
  }
  // S = L itself, with any R.
  std::array<std::uint8_t, 64> sig{};
  std::copy(kOrder.begin(), kOrder.end(), sig.begin() + 32);
  EXPECT_FALSE(platform::VerifyEd25519(Bytes<32>(Vectors()[0].Key), "", sig));
}

TEST(VerifyEd25519, RefusesAKeyThatIsNoCurvePoint) {
  // y = 2 has no x on the curve.
  std::array<std::uint8_t, 32> key{};
  key[0] = 2;
  auto st = platform::VerifyEd25519(key, "", Bytes<64>(Vectors()[0].Sig));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "signature does not match");
}

// The encodings of the eight points of small order (y = 1, p - 1, 0 and the two of order 8, each
// sign), and the unreduced ones of y = 0 and 1 (y = p, p + 1) and of the neutral point with its
// sign bit set. Under any of them some messages verify with the forged signature R = the
// neutral point, S = 0 ([k]A is the neutral point whenever the point's order divides k).
const char* const kWeakKeys[] = {
    "0000000000000000000000000000000000000000000000000000000000000000",
    "0000000000000000000000000000000000000000000000000000000000000080",
    "0100000000000000000000000000000000000000000000000000000000000000",
    "0100000000000000000000000000000000000000000000000000000000000080",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
    "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
    "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
    "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
};

TEST(VerifyEd25519, RefusesKeysOfSmallOrderThatVerifyForgeries) {
  std::array<std::uint8_t, 64> forged{};
  forged[0] = 1;  // R: the neutral point; S = 0
  for (const char* hex : kWeakKeys) {
    SCOPED_TRACE(hex);
    const auto key = Bytes<32>(hex);
    EXPECT_TRUE(platform::IsWeakEd25519Point(key));
    // With order at most 8, one message in eight at least would pass; none may.
    for (int i = 0; i < 64; ++i) {
      const std::string message = "{\"version\":\"9." + std::to_string(i) + "\",\"files\":[]}";
      EXPECT_FALSE(platform::VerifyEd25519(key, message, forged)) << message;
    }
  }
  for (const auto& v : Vectors()) EXPECT_FALSE(platform::IsWeakEd25519Point(Bytes<32>(v.Key))) << v.Key;
}

}  // namespace
