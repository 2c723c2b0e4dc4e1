/*
 * Tests the big-endian helpers, the packet encoder and decoder, framing-extras parsing, the length
 * limits, and command names. The helpers build headers byte by byte, so expected wire forms do not
 * depend on the encoder under test. Decode requires that a packet decodes cleanly and consumes the
 * whole input.
 */
#include "nvkitcore/memd_packet.h"

#include <gtest/gtest.h>

#include <string>

#include "nvkitcore/errors.h"

namespace nvkitcore {
namespace {

// Each int is truncated to its low byte, so values 0–255 map to one byte each.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// A 24-byte header with the given fields (body appended by the caller).
std::string Header(int magic, int opcode, int b2, int b3, int extlen, int datatype, int b67,
                   std::uint32_t bodylen, std::uint32_t opaque = 0, std::uint64_t cas = 0) {
  // b2 and b3 are written raw: a 16-bit key length for magic 0x80 or 0x81, or framing length then
  // key length for 0x18. b67 becomes status or vbucket.
  std::string h = Bytes({magic, opcode, b2, b3, extlen, datatype, (b67 >> 8) & 0xff, b67 & 0xff});
  for (int i = 3; i >= 0; --i) h.push_back(static_cast<char>(bodylen >> (8 * i)));
  for (int i = 3; i >= 0; --i) h.push_back(static_cast<char>(opaque >> (8 * i)));
  for (int i = 7; i >= 0; --i) h.push_back(static_cast<char>(cas >> (8 * i)));
  return h;
}

MemdPacket Decode(const std::string& wire) {
  MemdPacket p;
  std::size_t used = 0;
  backup::utils::Error err = DecodeMemdPacket(wire, p, used);
  // Failing the whole-input check means the decoder stopped early or claimed bytes beyond the
  // packet.
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(used, wire.size());
  return p;
}

// Each case is appended after "x", so the test also shows that AppendBigEndian leaves earlier
// bytes alone.
TEST(BigEndianTest, EveryWidthMostSignificantByteFirst) {
  struct Case {
    std::uint64_t value;
    int width;
    std::string bytes;
  } cases[] = {
      {0xab, 1, Bytes({0xab})},
      {0x0102, 2, Bytes({0x01, 0x02})},
      {0xfffe, 2, Bytes({0xff, 0xfe})},
      {0x01020304, 4, Bytes({0x01, 0x02, 0x03, 0x04})},
      {0x80000000, 4, Bytes({0x80, 0x00, 0x00, 0x00})},
      {0x0102030405060708, 8, Bytes({1, 2, 3, 4, 5, 6, 7, 8})},
      {0xffffffffffffffff, 8, Bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})},
      // Only the low bytes that fit are written.
      {0x1234, 1, Bytes({0x34})},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    AppendBigEndian(out, c.value, c.width);
    EXPECT_EQ(out, "x" + c.bytes) << c.value;
    // Width 8 needs its own mask because shifting 1ull by 64 bits is undefined. For 0x1234 at
    // width 1 the mask leaves 0x34.
    EXPECT_EQ(LoadBigEndian(out.data() + 1, c.width),
              c.value & (c.width == 8 ? ~0ull : (1ull << (8 * c.width)) - 1))
        << c.value;
    std::string stored(static_cast<std::size_t>(c.width), '\0');
    StoreBigEndian(stored.data(), c.value, c.width);
    EXPECT_EQ(stored, c.bytes) << c.value;
  }
}

TEST(MemdPacketTest, EmptyPacketEncodesToBareHeader) {
  MemdPacket p;
  p.magic = kReqMagic;
  p.opcode = cmd::kNoop;
  std::string out;
  ASSERT_FALSE(AppendMemdPacket(p, out));
  // A packet with no fields encodes to a bare 24-byte header with body length 0.
  EXPECT_EQ(out, Header(0x80, 0x0a, 0, 0, 0, 0, 0, 0));
}

TEST(MemdPacketTest, StatusOrVbucketGoesIntoBytesSixAndSeven) {
  struct Case {
    CommandMagic magic;
    int expected;
  } cases[] = {{kResMagic, 0x0102}, {kReqMagic, 0x0304}};
  for (const Case& c : cases) {
    MemdPacket p;
    p.magic = c.magic;
    p.status = 0x0102;
    p.vbucket = 0x0304;
    std::string out;
    ASSERT_FALSE(AppendMemdPacket(p, out));
    EXPECT_EQ((static_cast<std::uint8_t>(out[6]) << 8) | static_cast<std::uint8_t>(out[7]),
              c.expected)
        << int{c.magic};
  }
}

TEST(MemdPacketTest, RoundTripKeepsEveryField) {
  MemdPacket p;
  p.magic = kReqMagic;
  p.opcode = cmd::kSet;
  p.datatype = 0x03;
  p.vbucket = 777;
  p.opaque = 0xdeadbeef;
  p.cas = 0x0102030405060708ull;
  p.extras = Bytes({0, 0, 0, 6, 0, 0, 0, 0});
  p.key = "doc-1";
  p.value = std::string(300, 'v');
  std::string out;
  ASSERT_FALSE(AppendMemdPacket(p, out));
  // The expected size is 24 header + 8 extras + 5 key + 300 value = 337 bytes.
  EXPECT_EQ(out.size(), 24u + 8 + 5 + 300);
  MemdPacket q = Decode(out);
  EXPECT_EQ(q.magic, p.magic);
  EXPECT_EQ(q.opcode, p.opcode);
  EXPECT_EQ(q.datatype, p.datatype);
  // A request decodes into vbucket and leaves status at 0.
  EXPECT_EQ(q.vbucket, 777);
  EXPECT_EQ(q.status, 0);
  EXPECT_EQ(q.opaque, p.opaque);
  EXPECT_EQ(q.cas, p.cas);
  EXPECT_EQ(q.extras, p.extras);
  EXPECT_EQ(q.key, p.key);
  EXPECT_EQ(q.value, p.value);
  EXPECT_EQ(q.frame_extras, nullptr);
}

// A request whose value is shared goes out byte for byte like one that holds its own.
TEST(MemdPacketTest, SharedValueEncodesLikeAnOwnValue) {
  MemdPacket own;
  own.magic = kReqMagic;
  own.opcode = cmd::kSet;
  own.extras = Bytes({0, 0, 0, 6, 0, 0, 0, 0});
  own.key = "doc-1";
  own.value = std::string(300, 'v');
  // The copy shares nothing mutable; clearing its value makes RequestValue fall back to the shared
  // bytes.
  MemdPacket shared = own;
  shared.value.clear();
  shared.shared_value = std::make_shared<const std::string>(own.value);
  EXPECT_EQ(RequestValue(shared), own.value);
  std::string a, b;
  ASSERT_FALSE(AppendMemdPacket(own, a));
  ASSERT_FALSE(AppendMemdPacket(shared, b));
  EXPECT_EQ(a, b);
}

TEST(MemdPacketTest, RefusesFramingExtrasAndOversizedFields) {
  MemdPacket p;
  p.magic = kReqMagic;
  p.frame_extras = std::make_shared<MemdFrameExtras>();
  std::string out;
  EXPECT_EQ(AppendMemdPacket(p, out).Message(), "cannot write framing extras");
  // The refusal happens before any write, so out stays empty.
  EXPECT_TRUE(out.empty());

  MemdPacket k;
  // 65536 is one past the 16-bit key length limit; the 256 bytes below are one past the 8-bit
  // extras limit.
  k.key = std::string(65536, 'k');
  EXPECT_TRUE(AppendMemdPacket(k, out));
  MemdPacket e;
  e.extras = std::string(256, 'e');
  EXPECT_TRUE(AppendMemdPacket(e, out));
}

TEST(MemdPacketTest, ServerInitiatedRequestKeepsVbucket) {
  // Opcode 0x57 with request magic stands for a server-sent packet; its bytes 6–7 must land in
  // vbucket.
  std::string wire = Header(0x80, 0x57, 0, 1, 0, 0, 0x0203, 1) + "k";
  MemdPacket p = Decode(wire);
  EXPECT_EQ(p.vbucket, 0x0203);
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(p.key, "k");
}

TEST(MemdPacketTest, FramingExtrasMagicWithoutExtrasIsPlainResponse) {
  // Framing length 0 under magic 0x18: no frame extras object is made, the magic becomes 0x81, and
  // byte 3 alone gives key length 1.
  std::string wire = Header(0x18, 0x00, 0, 1, 0, 0, 0x0001, 3, 9) + "k" + "vv";
  MemdPacket p = Decode(wire);
  EXPECT_EQ(p.magic, kResMagic);
  EXPECT_EQ(p.status, 1);
  EXPECT_EQ(p.opaque, 9u);
  EXPECT_EQ(p.key, "k");
  EXPECT_EQ(p.value, "vv");
  EXPECT_EQ(p.frame_extras, nullptr);
}

TEST(MemdPacketTest, ServerDurationDecoding) {
  struct Case {
    int encoded;
    std::int64_t us;
  } cases[] = {{100, 1509}, {0, 0}, {1, 0}, {2, 1}};
  for (const Case& c : cases) {
    // Head byte 0x02 means id 0 with two data bytes; the header announces a 3-byte framing block
    // that fills the body.
    std::string fe = Bytes({0x02, c.encoded >> 8, c.encoded & 0xff});
    std::string wire = Header(0x18, 0x01, 3, 0, 0, 0, 0, 3) + fe;
    MemdPacket p = Decode(wire);
    ASSERT_NE(p.frame_extras, nullptr);
    EXPECT_TRUE(p.frame_extras->has_srv_duration);
    EXPECT_EQ(
        std::chrono::duration_cast<std::chrono::microseconds>(p.frame_extras->srv_duration).count(),
        c.us)
        << c.encoded;
  }
}

TEST(MemdPacketTest, UnknownFramingEntriesAreSkipped) {
  // id 1 with two bytes, then id 0 with the duration.
  std::string fe = Bytes({0x12, 0xff, 0xff, 0x02, 0x00, 0x64});
  // The body of 9 bytes is 6 framing + 1 key + 2 value.
  std::string wire = Header(0x18, 0x01, 6, 1, 0, 0, 0, 6 + 1 + 2) + fe + "k" + "vv";
  MemdPacket p = Decode(wire);
  ASSERT_NE(p.frame_extras, nullptr);
  EXPECT_TRUE(p.frame_extras->has_srv_duration);
  EXPECT_EQ(p.frame_extras->srv_duration, std::chrono::microseconds(1509));
  EXPECT_EQ(p.key, "k");
  EXPECT_EQ(p.value, "vv");
}

TEST(MemdPacketTest, EscapedIdAndLengthNibbles) {
  // id 15+1 = 16 with length 15+2 = 17 bytes of data, then nothing else.
  std::string fe = Bytes({0xff, 0x01, 0x02}) + std::string(17, 'x');
  MemdFrameExtras out;
  EXPECT_FALSE(DecodeFrameExtras(fe, out));
  // Id 16 is unknown, so parsing succeeds without recording a duration.
  EXPECT_FALSE(out.has_srv_duration);
}

TEST(MemdPacketTest, MalformedInputIsRefused) {
  const std::string cases[] = {
      // framing entry runs past its block
      Bytes({0x05, 0x00}),
      // server duration entry of one byte
      Bytes({0x01, 0x00}),
      // escaped length without its escape byte
      Bytes({0x0f}),
      // escaped id without its escape byte
      Bytes({0xf0}),
  };
  for (const std::string& fe : cases) {
    MemdFrameExtras out;
    EXPECT_TRUE(DecodeFrameExtras(fe, out).Is(ErrMalformedPacket()));
  }

  MemdPacket p;
  std::size_t used = 0;
  // extras + key longer than the body
  EXPECT_TRUE(DecodeMemdPacket(Header(0x81, 0, 0, 4, 4, 0, 0, 6) + std::string(6, 'x'), p, used)
                  .Is(ErrMalformedPacket()));
  // a body over 256 MiB
  EXPECT_TRUE(DecodeMemdPacket(Header(0x81, 0, 0, 0, 0, 0, 0, 256u * 1024 * 1024 + 1), p, used)
                  .Is(ErrMalformedPacket()));
  // short input is incomplete, not malformed
  EXPECT_EQ(DecodeMemdPacket(Header(0x81, 0, 0, 0, 0, 0, 0, 4) + "ab", p, used),
            ErrIncompletePacket());
}

TEST(MemdPacketTest, CommandNames) {
  // A code without a name prints as two lowercase hex digits; 0x0b is expected in that form too.
  EXPECT_EQ(GetCommandName(0x07), "CMD_x07");
  EXPECT_EQ(GetCommandName(0xfe), "CMD_GETERRORMAP");
  EXPECT_EQ(GetCommandName(0x01), "CMD_SET");
  EXPECT_EQ(GetCommandName(0x5c), "CMD_DCPNOOP");
  EXPECT_EQ(GetCommandName(0xff), "CMD_xff");
  EXPECT_EQ(GetCommandName(0x0b), "CMD_x0b");
}

}  // namespace
}  // namespace nvkitcore
