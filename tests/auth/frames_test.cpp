// The frame codec and the login reply decoder, byte for byte.
#include <gtest/gtest.h>

#include <zlib.h>

#include "auth/frames.h"
#include "services/auth_frames.h"

namespace {

using testing_support::EncodeLoginReply;
using testing_support::EncodeRawServerFrame;
using testing_support::EncodeServerFrame;
using testing_support::FakeGameServer;
using testing_support::LoginReplyBody;

// Turns spaced hex digits into raw bytes, zero bytes included, so that the tables can show frames
// as they travel.
std::string H(std::string_view hex) { return testing_support::Unhex(hex); }

// compressBound gives the worst-case size and compress2 puts the real one in n. Without the
// resize, zero bytes would trail the stream, and the cuts that count back from its end would miss
// their place.
std::string Zlib(std::string_view data) {
  uLongf n = compressBound(data.size());
  std::string z(n, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(data.data()), data.size(), 9), Z_OK);
  z.resize(n);
  return z;
}

// ---------------------------------------------------------------------------------------------
// Login frame and string fields

TEST(LoginFrame, TwentyOneBytesForAbcAndSixBytePassword) {
  auto f = auth::BuildLoginFrame("abc", "s3cr3t");
  ASSERT_TRUE(f) << f.error().Text();
  // The big-endian length 0x11 = 17 counts what follows it: 4 bytes of action id (0x65 = 101), 2 +
  // 3 for the user name and 2 + 6 for the password. The length field's own 4 bytes make it 21.
  EXPECT_EQ(*f, H("00 00 00 11  00 00 00 65  00 03 61 62 63  00 06") + "s3cr3t");
  EXPECT_EQ(f->size(), 21u);
}

// Field counts are bytes, not letters: ten two-byte letters give 0x14 = 20, and the frame length
// is 4 + 2 + 20 + 2 + 1 = 29 = 0x1d. The raw case passes its size 3 explicitly, because the
// literal would otherwise end at the embedded zero. That zero travels as one 00 byte, where Java's
// writeUTF would write C0 80.
TEST(LoginFrame, FieldEncodings) {
  struct Case {
    const char* Name;
    std::string User, Password, Want;
  } cases[] = {
      {"empty password is 00 00", "abc", "", H("00 00 00 0b 00 00 00 65 00 03 61 62 63 00 00")},
      {"ten Cyrillic letters count 20 bytes", "абвгдеёжзи", "p",
       H("00 00 00 1d 00 00 00 65 00 14") + "абвгдеёжзи" + H("00 01") + "p"},
      {"raw bytes pass unchanged", std::string("\xff\x00z", 3), "p", H("00 00 00 0c 00 00 00 65 00 03 ff 00 7a 00 01 70")},
  };
  for (const auto& c : cases) {
    auto f = auth::BuildLoginFrame(c.User, c.Password);
    ASSERT_TRUE(f) << c.Name;
    EXPECT_EQ(*f, c.Want) << c.Name;
  }
}

TEST(LoginFrame, LengthLimits) {
  // 65535 is the largest value the two-byte count can hold, so this name is the longest that can
  // be sent.
  auto ok = auth::BuildLoginFrame(std::string(65535, 'u'), "pw");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->size(), 8u + 2 + 65535 + 2 + 2);
  // length 4 + (2 + 65535 + 2 + 2) = 65545 = 0x10009, then action 101, then the count FF FF.
  EXPECT_EQ(ok->substr(0, 10), H("00 01 00 09 00 00 00 65 ff ff"));

  // One byte more no longer fits the count. BuildLoginFrame puts the field's name in front of the
  // text that WriteUtf reports, so the two failures can be told apart.
  auto longUser = auth::BuildLoginFrame(std::string(65536, 'u'), "pw");
  ASSERT_FALSE(longUser);
  EXPECT_EQ(longUser.error().Text(), "encode username: string too long for writeUTF: 65536 bytes");

  auto longPassword = auth::BuildLoginFrame("u", std::string(65536, 'p'));
  ASSERT_FALSE(longPassword);
  EXPECT_EQ(longPassword.error().Text(), "encode password: string too long for writeUTF: 65536 bytes");
}

TEST(StringField, WriteThenReadRoundTrips) {
  const std::string texts[] = {"", "a", "сервер", std::string("\xff\xfe\x00", 3), std::string(65535, 'x')};
  // All fields share one buffer, so each read must stop exactly where the next field begins.
  std::string w;
  for (const auto& t : texts) ASSERT_TRUE(auth::WriteUtf(w, t));
  // The first "a" in the buffer is the text of the second field, and its count is the two bytes
  // before it.
  EXPECT_EQ(w.substr(w.find("a") - 2, 3), H("00 01 61"));
  EXPECT_EQ(w.substr(0, 2), H("00 00"));  // the empty string is two zero bytes and nothing else
  auth::ByteReader r(w);
  for (const auto& t : texts) {
    auto got = auth::ReadUtf(r);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, t);
  }
  EXPECT_EQ(r.Remaining(), 0u);
  // The buffer ends on a field boundary, so reading the next count finds nothing and gives the
  // plain "EOF".
  auto past = auth::ReadUtf(r);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().Text(), "EOF");
}

TEST(StringField, TooLongWritesNothing) {
  // The buffer starts non-empty to show that the length is checked before anything is appended: a
  // refused field leaves earlier content as it was, without a stray count.
  std::string w = "keep";
  auto st = auth::WriteUtf(w, std::string(70000, 'x'));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "string too long for writeUTF: 70000 bytes");
  EXPECT_EQ(w, "keep");
}

// A read that finds no bytes gives "EOF"; one that finds some but too few gives "unexpected EOF".
// A string field is two reads, count and then text, which is why a complete count with nothing
// after it gives the plain form.
TEST(StringField, ReadsThatRunOutOfData) {
  struct Case {
    std::string Bytes;
    const char* Want;
  } cases[] = {
      {"", "EOF"},                       // nothing at all
      {H("00"), "unexpected EOF"},       // half a count
      {H("00 05"), "EOF"},               // a count and no text
      {H("00 05 61 62 63"), "unexpected EOF"},  // a count that runs past the end
  };
  for (const auto& c : cases) {
    auth::ByteReader r(c.Bytes);
    auto got = auth::ReadUtf(r);
    ASSERT_FALSE(got) << c.Want;
    EXPECT_EQ(got.error().Text(), c.Want);
  }
}

// ---------------------------------------------------------------------------------------------
// Server frames

TEST(IncomingFrame, Errors) {
  // A server frame is a signed four-byte length, a flag byte and a payload that starts with the
  // action id. The length counts the flag too, so "hello" with its flag declares 6.
  std::string notZlib = H("00 00 00 06 01") + "hello";
  // The bad lengths come with a fifth byte, which takes them past the "too short" check. The
  // declared size in a message adds the 4 length bytes: 10 becomes 14, and 2147483647 becomes
  // 2147483651, a sum that does not fit 32 bits. The payload size is counted without the flag and,
  // for flag 1, after inflating, so the compressed "abc" reports 3.
  struct Case {
    const char* Name;
    std::string Msg;
    std::string Want;
  } cases[] = {
      {"4 bytes", H("00 00 00 01"), "frame too short: 4 bytes"},
      {"empty", "", "frame too short: 0 bytes"},
      {"length -1", H("ff ff ff ff 00"), "invalid frame len: -1"},
      {"length 0", H("00 00 00 00 00"), "invalid frame len: 0"},
      {"length min int", H("80 00 00 00 00"), "invalid frame len: -2147483648"},
      {"length 10 in 9 bytes", H("00 00 00 0a 00 00 00 00 65"), "frame truncated: declared 14, have 9"},
      {"length max int does not wrap", H("7f ff ff ff 00"), "frame truncated: declared 2147483651, have 5"},
      {"flag byte only", H("00 00 00 01 00"), "payload too short for action id: 0"},
      {"3-byte stored payload", H("00 00 00 04 00 00 00 65"), "payload too short for action id: 3"},
      {"flag 1, not zlib", notZlib, "decompress payload: zlib: incorrect header check"},
      {"flag 1, nothing to inflate", H("00 00 00 01 01"), "decompress payload: EOF"},
      {"flag 1, inflates to 3 bytes", EncodeRawServerFrame(1, Zlib("abc")), "payload too short for action id: 3"},
  };
  for (const auto& c : cases) {
    auto got = auth::ParseIncomingFrame(c.Msg);
    ASSERT_FALSE(got) << c.Name;
    EXPECT_EQ(got.error().Text(), c.Want) << c.Name;
  }
}

TEST(IncomingFrame, CorruptZlibStreams) {
  std::string z = Zlib(H("00 00 00 65") + "a body long enough to matter");
  std::string badSum = z;
  // The last four bytes of a zlib stream are its Adler-32 checksum. Flipping one bit there leaves
  // the deflate data intact, so the error must come from comparing the sum.
  badSum.back() = static_cast<char>(badSum.back() ^ 0x01);
  // Each piece is framed again with a length that fits it, so the inflater meets the cut rather
  // than the "frame truncated" check. Dropping just the four checksum bytes still fails, though
  // all the data is there. One header byte gives "unexpected EOF", whereas an empty stream gives
  // "EOF".
  struct Case {
    const char* Name;
    std::string Stream;
    std::string Want;
  } cases[] = {
      {"adler-32 mismatch", badSum, "decompress payload: zlib: incorrect data check"},
      {"cut inside deflate data", z.substr(0, z.size() / 2), "decompress payload: unexpected EOF"},
      {"cut before the trailer", z.substr(0, z.size() - 4), "decompress payload: unexpected EOF"},
      {"one byte of header", z.substr(0, 1), "decompress payload: unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto got = auth::ParseIncomingFrame(EncodeRawServerFrame(1, c.Stream));
    ASSERT_FALSE(got) << c.Name;
    EXPECT_EQ(got.error().Text(), c.Want) << c.Name;
  }
}

TEST(IncomingFrame, Splits) {
  std::string body = "xyz";
  // Flag 1 alone means compressed; 0, 2 and ff are all read as stored. In the stored rows the
  // length 8 is 1 for the flag, 4 for the action id and 3 for the body. Extra bytes are dropped in
  // two places: after the declared frame, and inside the frame after the end of the zlib stream.
  struct Case {
    const char* Name;
    std::string Msg;
    std::int32_t Action;
    std::string Body;
  } cases[] = {
      {"stored, action 101, 3-byte body", H("00 00 00 08 00 00 00 00 65 78 79 7a"), 101, "xyz"},
      {"flag 2 is stored too", H("00 00 00 08 02 00 00 00 65 78 79 7a"), 101, "xyz"},
      {"flag ff is stored too", H("00 00 00 08 ff 00 00 00 65 78 79 7a"), 101, "xyz"},
      {"empty body", H("00 00 00 05 00 00 00 00 65"), 101, ""},
      {"bytes past the frame are ignored", H("00 00 00 08 00 00 00 00 65 78 79 7a de ad be ef"), 101, "xyz"},
      {"action id is signed", H("00 00 00 05 00 ff ff ff fe"), -2, ""},
      {"compressed", EncodeRawServerFrame(1, Zlib(H("00 00 00 66") + "zipped body")), 102, "zipped body"},
      {"compressed, junk after the stream", EncodeRawServerFrame(1, Zlib(H("00 00 00 65") + "b") + "junk"), 101, "b"},
      {"compressed, empty body", EncodeRawServerFrame(1, Zlib(H("00 00 00 65"))), 101, ""},
  };
  for (const auto& c : cases) {
    auto got = auth::ParseIncomingFrame(c.Msg);
    ASSERT_TRUE(got) << c.Name << ": " << got.error().Text();
    EXPECT_EQ(got->Action, c.Action) << c.Name;
    EXPECT_EQ(got->Body, c.Body) << c.Name;
  }
}

TEST(Inflate, LargestMessageInflatesWhole) {
  // Zeros deflate best (run-length matches of 258 bytes): 64 MiB fit in one 64 KiB message.
  std::string plain(64u << 20, '\0');
  // Zero-initialised because deflateInit2 reads the allocator fields, and null there selects
  // zlib's own allocator.
  z_stream zs{};
  ASSERT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, 15, 9, Z_RLE), Z_OK);
  // deflateBound leaves room for the whole result, so one deflate call with Z_FINISH can reach
  // Z_STREAM_END.
  std::string z(deflateBound(&zs, plain.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(plain.data());
  zs.avail_in = static_cast<uInt>(plain.size());
  zs.next_out = reinterpret_cast<Bytef*>(z.data());
  zs.avail_out = static_cast<uInt>(z.size());
  ASSERT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  z.resize(zs.total_out);
  deflateEnd(&zs);
  std::string msg = EncodeRawServerFrame(1, z);
  // Deflate shrinks data by at most about 1032 to 1, so 67108864 zeros take roughly 65028 bytes.
  // That leaves some 500 for block headers, the zlib wrapper and the 5 bytes in front of the
  // payload.
  ASSERT_LE(msg.size(), 65536u);
  auto got = auth::ParseIncomingFrame(msg);
  ASSERT_TRUE(got) << got.error().Text();
  // The first four inflated zeros are taken as the action id, which makes it 0 and the body 4
  // bytes shorter than the input.
  EXPECT_EQ(got->Action, 0);
  EXPECT_EQ(got->Body.size(), plain.size() - 4);
}

// The limit applies to the inflated size and is inclusive: 1000 bytes pass a limit of 1000, while
// 1001 fail with an error instead of being cut short.
TEST(Inflate, BoundIsEnforced) {
  std::string z = Zlib(std::string(1001, 'a'));
  auto over = auth::ZlibInflate(z, 1000);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(), "zlib: inflated data exceeds 1000 bytes");
  auto exact = auth::ZlibInflate(Zlib(std::string(1000, 'a')), 1000);
  ASSERT_TRUE(exact) << exact.error().Text();
  EXPECT_EQ(exact->size(), 1000u);
}

// ---------------------------------------------------------------------------------------------
// Login reply body

TEST(ReplyBody, DecodesRecords) {
  LoginReplyBody b{"hi", "v1",
                   {{7, "127.0.0.1", 30101, "Velmor", 1},
                    {-5, "::1", -1, "", 0},
                    {2147483647, "10.0.0.2", 0, "Кандрел", 2},
                    {0, "h", 1, "n", -1},
                    {1, "h", 1, "n", 127}},
                   "sess"};
  // Parsing stops after the session id, so whatever follows it does not make the reply fail.
  auto got = auth::ParseServerListBody(EncodeLoginReply(b) + "trailing bytes are ignored");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Msg, "hi");
  EXPECT_EQ(got->VCode, "v1");
  EXPECT_EQ(got->SessionID, "sess");
  // The id becomes decimal text, and the host is ip, colon and port joined as they come: no
  // brackets around "::1" and no range check on -1. The reply has no region or player count, so
  // those stay empty and 0.
  std::vector<auth::Server> want = {
      {"7", "Velmor", "", "127.0.0.1:30101", 0, "online"},
      {"-5", "", "", "::1:-1", 0, "offline"},
      {"2147483647", "Кандрел", "", "10.0.0.2:0", 0, "maintenance"},
      {"0", "n", "", "h:1", 0, "maintenance"},
      {"1", "n", "", "h:1", 0, "maintenance"},
  };
  EXPECT_EQ(got->Servers, want);
}

// Written by hand instead of with EncodeLoginReply, so a mistake shared by encoder and decoder
// would still show. The first four bytes are two empty strings, the next four the count 1. 0x7595
// is 30101, and state FF reads as -1, hence "maintenance".
TEST(ReplyBody, WireBytesOfOneRecord) {
  // id FF FF FF FB, ip "127.0.0.1", port 00 00 75 95, name "S", state FF.
  std::string body = H("00 00 00 00 00 00 00 01 ff ff ff fb 00 09") + "127.0.0.1" + H("00 00 75 95 00 01") + "S" + H("ff 00 01") + "x";
  auto got = auth::ParseServerListBody(body);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->Servers.size(), 1u);
  EXPECT_EQ(got->Servers[0].ID, "-5");
  EXPECT_EQ(got->Servers[0].Host, "127.0.0.1:30101");
  EXPECT_EQ(got->Servers[0].Status, "maintenance");
  EXPECT_EQ(got->SessionID, "x");
}

// The code is a signed byte. 0 and 1 have their own words, and the other codes tried, up to both
// ends of the range, give "maintenance".
TEST(ReplyBody, StateCodes) {
  struct Case {
    std::int8_t Code;
    const char* Want;
  } cases[] = {{0, "offline"}, {1, "online"}, {2, "maintenance"}, {-1, "maintenance"}, {127, "maintenance"}, {-128, "maintenance"}};
  // Cast to int because a stream prints an int8_t as a character.
  for (const auto& c : cases) EXPECT_EQ(auth::MapServerState(c.Code), c.Want) << int(c.Code);
}

TEST(ReplyBody, Counts) {
  // Puts two empty strings before the count and an empty session id after it, so a count of 0
  // makes a complete reply. The count is read as signed: 80 00 00 05 is refused as a negative
  // number, not as a huge one.
  auto withCount = [](std::string_view count) { return H("00 00 00 00") + std::string(count) + H("00 00"); };
  struct Case {
    const char* Name;
    std::string Body;
    std::string Want;  // empty: success
  } cases[] = {
      {"zero servers", withCount(H("00 00 00 00")), ""},
      {"10001", withCount(H("00 00 27 11")), "server count out of range: 10001"},
      {"top bit set", withCount(H("80 00 00 05")), "server count out of range: -2147483643"},
      {"minus one", withCount(H("ff ff ff ff")), "server count out of range: -1"},
  };
  for (const auto& c : cases) {
    auto got = auth::ParseServerListBody(c.Body);
    if (c.Want.empty()) {
      ASSERT_TRUE(got) << c.Name << ": " << got.error().Text();
      EXPECT_TRUE(got->Servers.empty());
    } else {
      ASSERT_FALSE(got) << c.Name;
      EXPECT_EQ(got.error().Text(), c.Want) << c.Name;
    }
  }
  // 10000 is the last count accepted; 10001 is refused above.
  LoginReplyBody most{"", "", std::vector<FakeGameServer>(10000, {1, "a", 2, "b", 1}), "s"};
  auto got = auth::ParseServerListBody(EncodeLoginReply(most));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Servers.size(), 10000u);
}

// Every cut of a reply fails with the field it cut, and "EOF" exactly when the cut falls between
// two reads.
TEST(ReplyBody, EveryTruncationNamesItsField) {
  // No string here is empty, so every read covers at least one byte and gets its own "EOF" case.
  LoginReplyBody b{"msg", "vc", {{1, "ip0", 1, "n0", 1}, {2, "ip1", 2, "name1", 0}}, "sid"};
  std::string body = EncodeLoginReply(b);
  // The reads in order: a label and the size of each read (a string field is two reads).
  std::vector<std::pair<std::string, std::size_t>> reads = {{"read msg", 2}, {"read msg", 3}, {"read vcode", 2}, {"read vcode", 2},
                                                             {"read server count", 4}};
  for (int i = 0; i < 2; ++i) {
    auto p = "server[" + std::to_string(i) + "] ";
    const auto& s = b.Servers[i];
    reads.insert(reads.end(), {{p + "id", 4}, {p + "ip", 2}, {p + "ip", s.Ip.size()}, {p + "port", 4}, {p + "name", 2},
                               {p + "name", s.Name.size()}, {p + "state", 1}});
  }
  reads.insert(reads.end(), {{"read sessionId", 2}, {"read sessionId", 3}});
  std::size_t total = 0;
  for (const auto& r : reads) total += r.second;
  // Ties the table to the encoder: 13 bytes before the records, 18 and 21 for the two records and
  // 5 for the session id make 57. If the layout changes, this fails before the cuts give
  // misleading labels.
  ASSERT_EQ(total, body.size());

  std::size_t start = 0;
  for (const auto& [label, size] : reads) {
    // cut is the number of bytes kept. For the first string, with reads of 2 and 3 bytes, cuts 0
    // and 2 give "EOF" and cuts 1, 3 and 4 give "unexpected EOF".
    for (std::size_t cut = start; cut < start + size; ++cut) {
      auto got = auth::ParseServerListBody(body.substr(0, cut));
      ASSERT_FALSE(got) << "cut " << cut;
      EXPECT_EQ(got.error().Text(), label + ": " + (cut == start ? "EOF" : "unexpected EOF")) << "cut " << cut;
    }
    start += size;
  }
  // The uncut body parses, so the failures above come from the cuts alone.
  EXPECT_TRUE(auth::ParseServerListBody(body));
}

TEST(ReplyBody, NumberReaders) {
  // Holds -5 as four bytes, then 80 and 7f as the two ends of a signed byte, then two bytes that
  // are too few for another int.
  const std::string bytes = H("ff ff ff fb 80 7f 00 00");
  auth::ByteReader r(bytes);
  EXPECT_EQ(*auth::ReadInt32(r), -5);
  EXPECT_EQ(*auth::ReadByte(r), -128);
  EXPECT_EQ(*auth::ReadByte(r), 127);
  auto partial = auth::ReadInt32(r);
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().Text(), "unexpected EOF");
  EXPECT_EQ(r.Remaining(), 2u);  // a failed read consumes nothing
  auth::ByteReader empty{std::string_view{}};
  EXPECT_EQ(auth::ReadByte(empty).error().Text(), "EOF");
  EXPECT_EQ(auth::ReadInt32(empty).error().Text(), "EOF");
}

}  // namespace
