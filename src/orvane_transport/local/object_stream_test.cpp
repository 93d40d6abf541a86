/*
 * Checks the byte format of the object stream that carries Message records, then the writer that
 * produces it and the reader that takes it back. Small helpers build expected bytes by hand on top
 * of the append functions, and the first encoding test pins those functions to literal bytes, so
 * the later expectations rest on it. A stream is a run of counted bodies: type definitions come
 * first, then values that name a defined type. In-memory sinks and sources stand in for the
 * connection and let a test count writes, force a failure, split the input or see how far the
 * reader went.
 */
#include "orvane_transport/local/object_stream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

using orvane_error::Code;
using orvane_error::Failed;
using orvane_error::Failure;

namespace orvane_transport {
namespace {

using orvane_msgs::Message;

// "FF 80 00" -> the three bytes.
std::string H(std::string_view hex) {
  // Digits are taken in pairs, and spaces may stand only between pairs: a space inside a pair
  // would put the rest of the string out of step.
  std::string out;
  for (size_t i = 0; i < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// Values up to 127 are a single byte. Larger ones start with the negated number of bytes that
// follow, then the value with its highest byte first: 256 needs two bytes, so it becomes FE 01 00,
// where FE is minus two.
std::string U(uint64_t v) {
  std::string s;
  AppendUnsigned(s, v);
  return s;
}
// The sign moves into the lowest bit before the unsigned encoding: a value that is not negative is
// doubled, and a negative v becomes twice its complement plus one. So 64 gives 128, sent as FF 80,
// and -65 gives 2 * 64 + 1 = 129, sent as FF 81.
std::string S(int64_t v) {
  std::string s;
  AppendSigned(s, v);
  return s;
}
// The count in front is of bytes, not characters. The tests also use this form for byte fields and
// for opaque values, which look the same on the wire.
std::string T(std::string_view v) {
  std::string s;
  AppendText(s, v);
  return s;
}
// The count covers the body alone and not itself, so a body of 252 bytes takes 254 on the stream.
std::string Frame(std::string_view body) { return U(body.size()) + std::string(body); }

// Collects what a writer sends. Calls are counted from 1, and from call number failAt onwards each
// one fails without keeping its bytes, so out holds just what was accepted before the failure.
class MemorySink : public StreamSink {
 public:
  Failure Write(std::span<const uint8_t> data) override {
    ++writes;
    if (failAt && writes >= *failAt) return Failure("disk on fire");
    out.append(reinterpret_cast<const char*>(data.data()), data.size());
    return Failure();
  }
  std::string out;
  int writes = 0;
  std::optional<int> failAt;
};

// Hands out its bytes at most `chunk` at a time, then the end of the connection.
class MemorySource : public StreamSource {
 public:
  explicit MemorySource(std::string data, size_t chunk = SIZE_MAX) : data_(std::move(data)), chunk_(chunk) {}
  SourceRead Read(std::span<uint8_t> buf) override {
    SourceRead r;
    // The smallest of three limits: room in the buffer, bytes left, and the chunk size. Once the
    // data is used up this gives a count of 0, which the reader takes as the end of the
    // connection.
    r.count = std::min({buf.size(), data_.size() - pos_, chunk_});
    std::memcpy(buf.data(), data_.data() + pos_, r.count);
    pos_ += r.count;
    return r;
  }
  // Lets a test prove that the reader stopped at a certain byte instead of reading ahead.
  size_t Consumed() const { return pos_; }

 private:
  std::string data_;
  size_t pos_ = 0;
  size_t chunk_;
};

// The order is part of the expectation: Message comes before Error, although Message refers to
// Error by a number that is not defined yet. Tests cut the stream at the resulting offsets, 254
// and 311.
std::string Definitions() { return Frame(MessageDefinitionBody()) + Frame(ErrorDefinitionBody()); }

// All messages go through one writer, so the definitions appear once, ahead of the first value.
std::string WriteAll(const std::vector<Message>& messages) {
  MemorySink sink;
  ObjectStreamWriter writer(sink);
  for (const Message& m : messages) EXPECT_EQ(writer.Write(m), nullptr);
  return sink.out;
}

// ---- the peer's definitions, built byte by byte ----

struct FieldDef {
  std::string name;
  int64_t type;
};

// The part that every kind of definition starts with: the name, the type's own number, then the
// end byte. Both fields are written as a step of 1 from the field before.
std::string Common(std::string_view name, int64_t id) { return U(1) + T(name) + U(1) + S(id) + U(0); }

// The leading number is negative to mark a definition, where a value would carry the positive type
// number. The 3 selects the record kind by its step from -1, which is kind 2. The two end bytes
// close the record description and then the definition around it.
std::string RecordDef(int64_t id, std::string_view name, const std::vector<FieldDef>& fields) {
  std::string b = S(-id) + U(3) + U(1) + Common(name, id) + U(1) + U(fields.size());
  // Each field is a small record of its own, with a name, a type number and an end byte. Its place
  // in the list is the number that values use for it.
  for (const FieldDef& f : fields) b += U(1) + T(f.name) + U(1) + S(f.type) + U(0);
  return b + U(0) + U(0);
}
// Same layout as a record definition, but with kind step 2 and the element type in place of the
// field list.
std::string ListDef(int64_t id, std::string_view name, int64_t elem) {
  return S(-id) + U(2) + U(1) + Common(name, id) + U(1) + S(elem) + U(0) + U(0);
}
// Kind step 1. The length is written as a signed number after the element type, so 3 goes out as
// 06.
std::string ArrayDef(int64_t id, std::string_view name, int64_t elem, int64_t len) {
  return S(-id) + U(1) + U(1) + Common(name, id) + U(1) + S(elem) + U(1) + S(len) + U(0) + U(0);
}
std::string MapDef(int64_t id, std::string_view name, int64_t key, int64_t elem) {
  return S(-id) + U(4) + U(1) + Common(name, id) + U(1) + S(key) + U(1) + S(elem) + U(0) + U(0);
}
// Here kind is the index counted from 0, and the added 1 turns it into the step from -1: kind 4 is
// written as 5. These types have nothing beyond the common part.
std::string OpaqueDef(int64_t id, std::string_view name, int kind) {
  return S(-id) + U(kind + 1) + U(1) + Common(name, id) + U(0) + U(0);
}

// Builds one record value: fields by number, then the end byte.
class Value {
 public:
  Value& Field(int n) {
    // Fields are sent as the distance from the previous one. Since prev starts at -1, field 0 is
    // written as 1, and a step of 0 stays free to mean the end. Fields must be added in rising
    // order, because a lower number would make the difference wrap.
    out += U(n - prev);
    prev = n;
    return *this;
  }
  Value& Raw(const std::string& bytes) {
    out += bytes;
    return *this;
  }
  std::string End() { return out + U(0); }
  std::string out;
  int prev = -1;
};

// The bytes of the double are reversed before it is sent as an unsigned integer, which moves the
// trailing zero bytes of a round number to the top where they cost nothing. 2.5 is
// 4004000000000000 in hex; reversed it is 0440, sent as FE 04 40.
std::string Float(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return U(__builtin_bswap64(bits));
}

// ---- basic encodings ----

TEST(ObjectStreamEncoding, UnsignedAndSignedIntegers) {
  // The cases sit on both sides of a change in length, such as 127 and 128, and end with the
  // largest value, which needs all eight bytes.
  const struct {
    uint64_t value;
    const char* bytes;
  } unsignedCases[] = {
      {0, "00"}, {127, "7F"}, {128, "FF 80"}, {255, "FF FF"}, {256, "FE 01 00"}, {1000000, "FD 0F 42 40"},
      {UINT64_MAX, "F8 FF FF FF FF FF FF FF FF"},
  };
  for (const auto& c : unsignedCases) EXPECT_EQ(U(c.value), H(c.bytes)) << c.value;

  // The one-byte range runs from -64 to 63, so 64 and -65 are the first values on either side that
  // need a length byte.
  const struct {
    int64_t value;
    const char* bytes;
  } signedCases[] = {
      {0, "00"},      {1, "02"},         {-1, "01"},         {64, "FF 80"},
      {-64, "7F"},    {65, "FF 82"},     {-65, "FF 81"},     {1000000, "FD 1E 84 80"},
      {INT64_MAX, "F8 FF FF FF FF FF FF FF FE"}, {INT64_MIN, "F8 FF FF FF FF FF FF FF FF"},
  };
  for (const auto& c : signedCases) EXPECT_EQ(S(c.value), H(c.bytes)) << c.value;
}

TEST(ObjectStreamEncoding, SignedValuesSurviveTheRoundTrip) {
  const int64_t values[] = {0, 1, -1, 63, 64, -64, -65, 127, 128, -129, 1 << 20, INT32_MIN, INT32_MAX,
                            INT64_MAX, INT64_MIN, INT64_MIN + 1};
  std::vector<Message> sent;
  for (int64_t v : values) {
    Message m;
    m.set_timestamp(v);
    // INT64_MIN has no positive counterpart and negating it would overflow, so that row uses 7
    // instead.
    m.set_framecount(v == INT64_MIN ? 7 : -v);
    sent.push_back(m);
  }
  MemorySource source(WriteAll(sent));
  ObjectStreamReader reader(source);
  for (const Message& want : sent) {
    Message got;
    ASSERT_EQ(reader.Read(got), nullptr);
    EXPECT_EQ(got.timestamp(), want.timestamp());
    EXPECT_EQ(got.framecount(), want.framecount());
  }
}

// ---- what the writer sends ----

TEST(ObjectStreamWriter, DefinesMessageInTheKnown254Bytes) {
  const struct {
    const char* name;
    const char* type;
  } fields[] = {
      {"SenderID", "0C"}, {"ReceiverID", "0C"}, {"ClientType", "06"}, {"Action", "06"},
      {"ActionState", "06"}, {"Success", "02"}, {"Data", "0A"}, {"Timestamp", "04"},
      {"Framecount", "04"}, {"Part", "06"}, {"Error", "FF 82"}, {"Token", "0C"},
      {"ConnectionID", "0C"}, {"CoreVersion", "0C"}, {"ClientVersion", "0C"}, {"SDKVersion", "0C"},
      {"SDKLanguage", "0C"},
  };
  // FF FC is the body count of 252, and 7F is -64, the definition mark for type 64. The final 11
  // is hex for the 17 fields that follow.
  std::string expected = H("FF FC 7F 03 01 01 07") + "Message" + H("01 FF 80 00 01 11");
  // The length of a name fits one byte because each name is shorter than 128. The type bytes are
  // signed numbers, so 0C is type 6 and FF 82 is 65, the number under which Error is defined.
  for (const auto& f : fields)
    expected += H("01") + static_cast<char>(std::strlen(f.name)) + f.name + H("01") + H(f.type) + H("00");
  expected += H("00 00");
  ASSERT_EQ(expected.size(), 254u);

  // An all-zero message is enough here, since the definitions do not depend on which fields are
  // set.
  const std::string stream = WriteAll({Message()});
  EXPECT_EQ(stream.substr(0, 254), expected);
}

TEST(ObjectStreamWriter, DefinesErrorInTheKnown57Bytes) {
  // 38 is the body count of 56 and FF 81 is -65, which defines type 65. Three fields follow, and
  // the three zero bytes at the end close the last field, the record description and the
  // definition.
  const std::string expected = H(
      "38 FF 81 03 01 01 05 45 72 72 6F 72 01 FF 82 00 01 03 01 07 53 75 63 63 65 73 73 01 02 00 01 04 43 6F 64 65 "
      "01 04 00 01 0B 44 65 73 63 72 69 70 74 69 6F 6E 01 0C 00 00 00");
  ASSERT_EQ(expected.size(), 57u);
  EXPECT_EQ(WriteAll({Message()}).substr(254, 57), expected);
}

// The body of 35 bytes (hex 23) starts with type 64 as FF 80. Fields left at zero are skipped and
// show up as larger steps: after Action, field 3, the step 03 leads to Data, field 6, and after
// Timestamp, field 7, the step 06 leads to CoreVersion, field 13.
TEST(ObjectStreamWriter, WritesTheWorkedSetModalityExample) {
  Message m;
  m.set_senderid("u1");
  m.set_receiverid("r1");
  m.set_clienttype(2);
  m.set_action(11);
  m.set_data(H("08 07"));
  m.set_timestamp(1000000);
  m.set_coreversion("undefined");
  const std::string stream = WriteAll({m});
  ASSERT_EQ(stream.size(), 254u + 57u + 36u);
  EXPECT_EQ(stream.substr(311),
            H("23 FF 80 01 02 75 31 01 02 72 31 01 02 01 0B 03 02 08 07 01 FD 1E 84 80 06 09 75 6E 64 65 66 69 6E 65 "
              "64 00"));
}

TEST(ObjectStreamWriter, ValuesOfTheEdgeCaseTable) {
  Message reply;
  reply.set_action(10);
  reply.set_actionstate(1);
  reply.set_success(true);
  reply.set_data(H("28 01"));
  reply.mutable_error()->set_success(true);

  // Calling mutable_error marks the nested record as present without setting anything in it. It
  // must still be sent, as step 07 from field 3 to field 10 followed by its end byte, so that the
  // reader can tell it from an absent one.
  Message emptyError;
  emptyError.set_action(10);
  emptyError.mutable_error();

  Message minusOne;
  minusOne.set_timestamp(-1);

  Message utf8;
  utf8.set_senderid("\xC3\xA9" "a");  // two characters, three bytes

  const struct {
    const char* name;
    Message message;
    std::string bytes;
  } cases[] = {
      {"reply with nested Error", reply, H("11 FF 80 04 0A 01 01 01 01 01 02 28 01 04 01 01 00 00")},
      {"all zero", Message(), H("03 FF 80 00")},
      {"present empty Error", emptyError, H("07 FF 80 04 0A 07 00 00")},
      {"Timestamp -1", minusOne, H("05 FF 80 08 01 00")},
      {"UTF-8 text", utf8, H("08 FF 80 01 03 C3 A9 61 00")},
  };
  // The value is checked on its own and again behind the definitions, so both the encoder and the
  // writer built on it are held to the same bytes.
  for (const auto& c : cases) {
    std::string value;
    ASSERT_FALSE(Failed(EncodeMessageValue(c.message, value))) << c.name;
    EXPECT_EQ(value, c.bytes) << c.name;
    EXPECT_EQ(WriteAll({c.message}), Definitions() + c.bytes) << c.name;
  }
}

TEST(ObjectStreamWriter, DefinesTypesOncePerStream) {
  Message m;
  m.set_action(11);
  std::string value;
  ASSERT_FALSE(Failed(EncodeMessageValue(m, value)));

  MemorySink sink;
  ObjectStreamWriter writer(sink);
  ASSERT_EQ(writer.Write(m), nullptr);
  ASSERT_EQ(writer.Write(m), nullptr);
  EXPECT_EQ(sink.out, Definitions() + value + value);
  EXPECT_EQ(sink.writes, 4);  // each stream message in one write

  // What has been defined is remembered per writer, so a new stream needs a new writer. Reusing
  // one would leave the new peer without definitions.
  MemorySink fresh;
  ObjectStreamWriter again(fresh);
  ASSERT_EQ(again.Write(m), nullptr);
  EXPECT_EQ(fresh.out, Definitions() + value);
}

TEST(ObjectStreamWriter, LargeBodiesTakeAMultiByteCount) {
  Message m;
  m.set_data(std::string(300000, 'x'));
  std::string value;
  ASSERT_FALSE(Failed(EncodeMessageValue(m, value)));
  // FF 80 type, 07 field, FD 04 93 E0 count, 300000 bytes, 00 end
  const uint64_t body = 2 + 1 + 4 + 300000 + 1;
  // The body is 300008 bytes, which is 0493E8 in hex, so its count takes four bytes: FD 04 93 E8.
  EXPECT_EQ(value.substr(0, 4), U(body));
  EXPECT_EQ(value.size(), 4 + body);
}

TEST(ObjectStreamWriter, FailuresAreCode28) {
  MemorySink failing;
  // The first write is the Message definition, so the second is the one that fails, before a value
  // is sent.
  failing.failAt = 2;  // the Error definition
  ObjectStreamWriter writer(failing);
  orvane_error::Error e = writer.Write(Message());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code(), Code::SendFailed);
  EXPECT_EQ(e->description(), "disk on fire");

  MemorySink sink;
  ObjectStreamWriter small(sink, 100);  // the format's 2^33 limit, scaled down
  Message big;
  big.set_data(std::string(200, 'x'));
  e = small.Write(big);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code(), Code::SendFailed);
  EXPECT_NE(e->description().find("too large"), std::string::npos);
  // The Message definition alone is longer than the limit of 100 and still goes out, so the limit
  // is applied to the value and not to the definitions.
  EXPECT_EQ(sink.out, Definitions());  // nothing of the value left the writer
}

// ---- what the reader takes ----

Message FullMessage() {
  Message m;
  m.set_senderid("user-\xE2\x82\xAC");
  m.set_receiverid("robot-7");
  m.set_clienttype(2);
  m.set_action(UINT32_MAX);
  m.set_actionstate(4);
  m.set_success(true);
  // The explicit length is needed: without it the string would stop at the leading zero byte and
  // be empty.
  m.set_data(std::string("\x00\x01\xFF", 3));
  m.set_timestamp(-1700000000000000000);
  m.set_framecount(INT64_MAX);
  m.set_part(3);
  m.mutable_error()->set_success(false);
  m.mutable_error()->set_code(INT32_MIN);
  m.mutable_error()->set_description("bad");
  m.set_token("tok");
  m.set_connectionid("conn");
  m.set_coreversion("1.2");
  m.set_clientversion("c");
  m.set_sdkversion("s");
  m.set_sdklanguage("cpp");
  return m;
}

TEST(ObjectStreamReader, ReadsWhatTheWriterWrote) {
  Message empty;
  Message errorOnly;
  errorOnly.mutable_error();
  const std::vector<Message> sent = {FullMessage(), empty, errorOnly, FullMessage()};
  // One byte per read: counts and bodies arrive in pieces.
  MemorySource source(WriteAll(sent), 1);
  ObjectStreamReader reader(source);
  for (const Message& want : sent) {
    Message got;
    ASSERT_EQ(reader.Read(got), nullptr);
    EXPECT_EQ(got.SerializeAsString(), want.SerializeAsString());
    // Presence is compared separately because an Error that is there but empty has no field value
    // that could show it.
    EXPECT_EQ(got.has_error(), want.has_error());
  }
  // With the input used up right after a value, the reader reports an orderly end and not a failed
  // read, and the stream counts as broken from then on.
  Message none;
  orvane_error::Error end = reader.Read(none);
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(end->code(), Code::ConnectionEnded);
  EXPECT_EQ(end->description(), "EOF");
  EXPECT_TRUE(reader.Broken());
}

// Zero fields are not sent, so the reader cannot reset them and merges into the record it is
// given, nested Error included. A caller that wants exactly what was sent must pass a fresh
// Message.
TEST(ObjectStreamReader, AbsentFieldsKeepWhatTheRecordHeld) {
  Message partial;
  partial.set_action(11);
  partial.mutable_error()->set_code(7);
  MemorySource source(WriteAll({partial}));
  ObjectStreamReader reader(source);

  Message target;
  target.set_senderid("kept");
  target.set_action(3);
  target.mutable_error()->set_description("kept too");
  ASSERT_EQ(reader.Read(target), nullptr);
  EXPECT_EQ(target.senderid(), "kept");
  EXPECT_EQ(target.action(), 11u);
  EXPECT_EQ(target.error().code(), 7);
  EXPECT_EQ(target.error().description(), "kept too");
}

TEST(ObjectStreamReader, TakesAPeersTypesWithOtherNumbersOrdersAndExtraFields) {
  // The peer numbers its types its own way, defines the error record first,
  // names its records differently, orders fields differently and sends fields
  // of every kind that we do not know.
  const int64_t kErr = 70, kList = 71, kThing = 72, kMap = 73, kArray = 74, kTime = 75, kMsg = 80, kBin = 76,
                kText = 77;
  // The list type refers to kThing before that type is defined, and kThing refers to itself. Both
  // are legal, so type numbers can be resolved only when a value needs them.
  std::string stream;
  stream += Frame(RecordDef(kErr, "Err", {{"Extra", kTypeFloat}, {"Description", kTypeText}, {"Code", kTypeSigned},
                                          {"Success", kTypeBool}}));
  stream += Frame(ListDef(kList, "[]Thing", kThing));
  stream += Frame(RecordDef(kThing, "Thing", {{"A", kTypeSigned}, {"B", kTypeText}, {"Self", kThing}}));
  stream += Frame(MapDef(kMap, "map[string]float64", kTypeText, kTypeFloat));
  stream += Frame(ArrayDef(kArray, "[3]complex128", kTypeComplex, 3));
  stream += Frame(OpaqueDef(kTime, "Time", 4));
  stream += Frame(OpaqueDef(kBin, "Bin", 5));
  stream += Frame(OpaqueDef(kText, "Txt", 6));
  stream += Frame(RecordDef(kMsg, "OrvaneMessage",
                            {{"Data", kTypeBytes},      {"F1", kTypeFloat},       {"Action", kTypeUnsigned},
                             {"C1", kTypeComplex},      {"Iface", kTypeInterface}, {"SenderID", kTypeText},
                             {"Things", kList},         {"Map", kMap},            {"Arr", kArray},
                             {"When", kTime},           {"Error", kErr},          {"Timestamp", kTypeSigned},
                             {"Nested", kThing},        {"Flag", kTypeBool},      {"Neg", kTypeSigned},
                             {"U", kTypeUnsigned},      {"Raw", kTypeBytes},      {"CoreVersion", kTypeText},
                             {"Iface2", kTypeInterface}, {"B", kBin},             {"Tx", kText}}));

  // Nested records carry neither a type number nor a byte count; they run until their own end
  // byte. The reader therefore has to decode the whole structure of an unknown field to find where
  // the next one starts.
  const std::string thing = Value().Field(0).Raw(S(-3)).Field(1).Raw(T("t")).Field(2).Raw(
      Value().Field(0).Raw(S(9)).End()).End();
  const std::string error = Value().Field(0).Raw(Float(2.5)).Field(1).Raw(T("broken")).Field(2).Raw(S(-5)).Field(3).Raw(
      U(1)).End();
  // Kinds with a count put it first: the map sends 2 and then key and element in turn, and the
  // array sends 3 followed by six floats, two for each complex number. An interface value carries
  // its type name, type number and byte count ahead of the value.
  const std::string value =
      S(kMsg) + Value()
                    .Field(0).Raw(T(H("08 07")))
                    .Field(1).Raw(Float(3.25))
                    .Field(2).Raw(U(11))
                    .Field(3).Raw(Float(1.0) + Float(-2.0))
                    .Field(4).Raw(T("main.Thing") + S(kThing) + U(thing.size()) + thing)
                    .Field(5).Raw(T("u1"))
                    .Field(6).Raw(U(2) + thing + thing)
                    .Field(7).Raw(U(2) + T("a") + Float(1.5) + T("b") + Float(0.5))
                    .Field(8).Raw(U(3) + Float(1) + Float(2) + Float(3) + Float(4) + Float(5) + Float(6))
                    .Field(9).Raw(T(H("01 02 03")))
                    .Field(10).Raw(error)
                    .Field(11).Raw(S(1000000))
                    .Field(12).Raw(thing)
                    .Field(13).Raw(U(1))
                    .Field(14).Raw(S(-77))
                    .Field(15).Raw(U(UINT64_MAX))
                    .Field(16).Raw(T("raw"))
                    .Field(17).Raw(T("undefined"))
                    .Field(18).Raw(T(""))  // a nil interface value
                    .Field(19).Raw(T("bin"))
                    .Field(20).Raw(T("txt"))
                    .End() +
      H("AA BB");  // bytes after the record's end are ignored
  stream += Frame(value);

  MemorySource source(stream);
  ObjectStreamReader reader(source);
  Message got;
  ASSERT_EQ(reader.Read(got), nullptr);

  // Fields are matched by name, so the peer's numbers and order do not matter, and what Message
  // lacks leaves no trace in the result.
  Message want;
  want.set_data(H("08 07"));
  want.set_action(11);
  want.set_senderid("u1");
  want.set_timestamp(1000000);
  want.set_coreversion("undefined");
  want.mutable_error()->set_success(true);
  want.mutable_error()->set_code(-5);
  want.mutable_error()->set_description("broken");
  EXPECT_EQ(got.SerializeAsString(), want.SerializeAsString());
}

// When a body has been taken in full, the next count is where the reader expects it, so a bad body
// costs one failed read and not the stream. The reader is broken only when it no longer knows
// where the next message starts.
TEST(ObjectStreamReader, AFailureInsideAWholeBodyLeavesTheStreamInStep) {
  Message good;
  good.set_action(12);
  std::string value;
  ASSERT_FALSE(Failed(EncodeMessageValue(good, value)));
  // A value of a type never defined, an empty message, then a good value.
  MemorySource source(Definitions() + Frame(S(99) + U(0)) + U(0) + value);
  ObjectStreamReader reader(source);
  Message got;
  orvane_error::Error e = reader.Read(got);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code(), Code::ReadFailed);
  EXPECT_FALSE(reader.Broken());
  e = reader.Read(got);
  ASSERT_NE(e, nullptr);
  EXPECT_FALSE(reader.Broken());
  ASSERT_EQ(reader.Read(got), nullptr);
  EXPECT_EQ(got.action(), 12u);
}

TEST(ObjectStreamReader, HugeCountsFailWithoutReadingOrAllocating) {
  // 2^33 - 1: the largest count the format allows, far above our limit.
  const std::string stream = H("F8 00 00 00 01 FF FF FF FF") + std::string(16, 'x');
  MemorySource source(stream);
  ObjectStreamReader reader(source);
  Message got;
  orvane_error::Error e = reader.Read(got);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code(), Code::ReadFailed);
  EXPECT_NE(e->description().find("exceeds the limit"), std::string::npos);
  // The eight count bytes and their length byte make 9. The refused body is still unread, so there
  // is no known start of a next message and the stream has to count as broken.
  EXPECT_EQ(source.Consumed(), 9u);  // the count, and not one byte of the body
  EXPECT_TRUE(reader.Broken());
  // A broken stream answers the same at once.
  orvane_error::Error again = reader.Read(got);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->description(), e->description());
  EXPECT_EQ(source.Consumed(), 9u);
}

// Inputs that must fail cleanly, each on a fresh reader. Runs under the
// address sanitizer as well: a read past a body shows there.
TEST(ObjectStreamReader, CorruptedInputsFailCleanly) {
  const std::string defs = Definitions();
  const std::string msgDef = Frame(MessageDefinitionBody());
  // Puts the type number and the byte count around hand-made record bytes, so a case spells out
  // just the fields. The definitions must come before it in the stream.
  auto value = [](const std::string& recordBytes) { return Frame(S(kMessageTypeId) + recordBytes); };
  // The loop makes one definition more than the reader accepts, with numbers from 100 up to stay
  // clear of the reserved ones.
  std::string tooManyTypes;
  for (int64_t id = 100; id < 100 + static_cast<int64_t>(kMaxStreamTypes) + 1; ++id)
    tooManyTypes += Frame(RecordDef(id, "T", {{"A", kTypeBool}}));
  const std::string deep = [] {
    // A record that holds itself, nested 40 deep.
    std::string v = U(0);
    // Each pass makes the old value field 0 of a new outer record: 01 opens Next and 00 ends the
    // outer record.
    for (int i = 0; i < 40; ++i) v = U(1) + v + U(0);
    // Message has no Loop field, so the depth limit has to hold while skipping too. Action is
    // declared so that the type shares a field with Message; without it the read could stop at
    // that check instead.
    return Frame(RecordDef(90, "Loop", {{"Next", 90}})) +
           Frame(RecordDef(91, "M", {{"Action", kTypeUnsigned}, {"Loop", 90}})) + Frame(S(91) + U(2) + v + U(0));
  }();

  // Field steps count from -1, so a step of 18 names field 17, one past SDKLanguage at 16, and a
  // step of 4 names Action at 3. Nearly all cases share one code, so the text is what shows that
  // the intended check fired and not an earlier one.
  const struct {
    const char* name;
    std::string stream;
    int32_t code;
    const char* text;  // part of the description
  } cases[] = {
      {"nothing at all", "", Code::ConnectionEnded, "EOF"},
      {"definitions, then the end", defs, Code::ReadFailed, "unexpected EOF"},
      {"end inside a count", defs + H("FF"), Code::ReadFailed, "unexpected EOF"},
      {"end inside a body", defs + H("05 FF 80 00"), Code::ReadFailed, "unexpected EOF"},
      {"end inside the first definition", msgDef.substr(0, 100), Code::ReadFailed, "unexpected EOF"},
      {"count with nine bytes", H("F7 00 00 00 00 00 00 00 00 01"), Code::ReadFailed, "count byte"},
      {"count just above the limit", U(kMaxReadBody + 1) + "x", Code::ReadFailed, "exceeds the limit"},
      {"value of an undefined type", Frame(S(64) + U(0)), Code::ReadFailed, "not defined"},
      {"type id zero", Frame(S(0) + U(0)), Code::ReadFailed, "not defined"},
      {"value of a list type", Frame(ListDef(64, "L", kTypeBool)) + Frame(S(64) + U(0)), Code::ReadFailed,
       "not a record"},
      {"definition of a basic id", Frame(RecordDef(6, "T", {})), Code::ReadFailed, "cannot be defined"},
      {"definition of a reserved id", Frame(RecordDef(20, "T", {})), Code::ReadFailed, "cannot be defined"},
      {"definition twice", msgDef + msgDef, Code::ReadFailed, "defined twice"},
      {"bytes after a definition", Frame(MessageDefinitionBody() + H("00")), Code::ReadFailed, "after the definition"},
      {"definition of two kinds",
       Frame(S(-70) + U(2) + U(1) + Common("L", 70) + U(1) + S(1) + U(0) + U(1) + U(1) + Common("R", 70) + U(0) + U(0)),
       Code::ReadFailed, "2 kinds"},
      {"definition of no kind", Frame(S(-70) + U(0)), Code::ReadFailed, "0 kinds"},
      {"definition kind past the last", Frame(S(-70) + U(8) + U(0) + U(0)), Code::ReadFailed, "passes the last"},
      {"field of a reserved type", Frame(RecordDef(70, "T", {{"A", 30}})), Code::ReadFailed, "invalid type id"},
      {"field of a negative type", Frame(RecordDef(70, "T", {{"A", -2}})), Code::ReadFailed, "invalid type id"},
      {"field named twice", Frame(RecordDef(70, "T", {{"A", 1}, {"A", 2}})), Code::ReadFailed, "twice"},
      {"field count beyond the body", Frame(S(-70) + U(3) + U(1) + Common("T", 70) + U(1) + U(1000) + U(0) + U(0)),
       Code::ReadFailed, "exceeds"},
      {"list without element type", Frame(S(-70) + U(2) + U(1) + Common("L", 70) + U(0) + U(0)), Code::ReadFailed,
       "no element type"},
      {"definition too large", Frame(RecordDef(70, std::string(kMaxDefinitionBody, 'n'), {})), Code::ReadFailed,
       "exceeds the limit"},
      {"too many types", tooManyTypes, Code::ReadFailed, "types defined"},
      {"field number past the last", defs + value(U(18) + T("x") + U(0)), Code::ReadFailed, "passes the last"},
      {"field difference overflowing", defs + value(U(1) + T("a") + U(UINT64_MAX) + U(0)), Code::ReadFailed,
       "passes the last"},
      {"text longer than the body", defs + value(U(1) + U(50) + "ab"), Code::ReadFailed, "runs past"},
      {"integer longer than the body", defs + value(U(3) + H("FC 01")), Code::ReadFailed, "runs past"},
      {"integer with nine bytes", defs + value(U(3) + H("F7 01 02 03 04 05 06 07 08 09") + U(0)), Code::ReadFailed,
       "length byte"},
      {"record without its end", defs + Frame(S(64) + U(4) + U(11)), Code::ReadFailed, "runs past"},
      {"Action beyond 32 bits", defs + value(U(4) + U(uint64_t{1} << 32) + U(0)), Code::ReadFailed,
       "overflows field Action"},
      {"Part beyond 32 bits", defs + value(U(10) + U(UINT64_MAX) + U(0)), Code::ReadFailed, "overflows field Part"},
      {"Code beyond 32 bits", defs + value(U(11) + U(2) + S(int64_t{1} << 31) + U(0) + U(0)), Code::ReadFailed,
       "overflows field Code"},
      {"SenderID sent as bytes", Frame(RecordDef(64, "M", {{"SenderID", kTypeBytes}})) + Frame(S(64) + U(0)),
       Code::ReadFailed, "does not fit"},
      {"Action sent as signed", Frame(RecordDef(64, "M", {{"Action", kTypeSigned}})) + Frame(S(64) + U(0)),
       Code::ReadFailed, "does not fit"},
      {"Error sent as text", Frame(RecordDef(64, "M", {{"Error", kTypeText}})) + Frame(S(64) + U(0)), Code::ReadFailed,
       "does not fit"},
      {"Error of an undefined type", Frame(RecordDef(64, "M", {{"Error", 66}})) + Frame(S(64) + U(0)), Code::ReadFailed,
       "not defined"},
      {"Code sent as text",
       Frame(RecordDef(64, "M", {{"Error", 65}})) + Frame(RecordDef(65, "E", {{"Code", 6}})) + Frame(S(64) + U(0)),
       Code::ReadFailed, "does not fit"},
      {"no field in common", Frame(RecordDef(64, "Other", {{"X", 1}, {"Y", 2}})) + Frame(S(64) + U(0)),
       Code::ReadFailed, "shares no field"},
      {"unknown field of an undefined type",
       Frame(RecordDef(64, "M", {{"Action", 3}, {"X", 99}})) + Frame(S(64) + U(2) + U(0) + U(0)), Code::ReadFailed,
       "not defined"},
      {"list count beyond the body",
       Frame(ListDef(70, "L", kTypeBool)) + Frame(RecordDef(64, "M", {{"Action", 3}, {"L", 70}})) +
           Frame(S(64) + U(2) + U(1000) + U(0)),
       Code::ReadFailed, "exceeds"},
      {"map count beyond the body",
       Frame(MapDef(70, "M", kTypeBool, kTypeBool)) + Frame(RecordDef(64, "M", {{"Action", 3}, {"L", 70}})) +
           Frame(S(64) + U(2) + U(3) + H("01 01 01 01") + U(0)),
       Code::ReadFailed, "exceeds"},
      {"interface value longer than the body",
       Frame(RecordDef(64, "M", {{"Action", 3}, {"I", kTypeInterface}})) +
           Frame(S(64) + U(2) + T("T") + S(70) + U(40) + U(0)),
       Code::ReadFailed, "runs past"},
      {"values nested too deeply", deep, Code::ReadFailed, "nest too deeply"},
  };
  for (const auto& c : cases) {
    MemorySource source(c.stream);
    ObjectStreamReader reader(source);
    Message got;
    got.set_senderid("untouched");
    orvane_error::Error e = reader.Read(got);
    // A null error means success, and the checks below would dereference it, so the case is
    // reported and skipped.
    if (!e) {
      ADD_FAILURE() << c.name << ": read succeeded";
      continue;
    }
    EXPECT_FALSE(e->success()) << c.name;
    EXPECT_EQ(e->code(), c.code) << c.name << ": " << e->description();
    EXPECT_NE(e->description().find(c.text), std::string::npos) << c.name << ": " << e->description();
    // A failed read must leave the caller's record as it was, even when part of the body was good:
    // the record without its end holds a complete Action of 11 that may not appear here.
    EXPECT_EQ(got.SerializeAsString(), [] {
      Message m;
      m.set_senderid("untouched");
      return m.SerializeAsString();
    }()) << c.name;
  }
}

// Every cut of a valid stream: a cut at a boundary after a value is the normal
// end; every other cut is an unexpected end.
TEST(ObjectStreamReader, EveryTruncationEndsCleanly) {
  Message a = FullMessage();
  Message b;
  b.set_action(10);
  b.mutable_error();
  const std::string stream = WriteAll({a, b});
  std::string firstValue;
  ASSERT_FALSE(Failed(EncodeMessageValue(a, firstValue)));
  // The end of the first value. The end of the definitions is not a clean place to stop: a peer
  // that sent types but no value still gives an unexpected end.
  const size_t afterFirst = Definitions().size() + firstValue.size();

  // The full length is included, so the last round reads the undamaged stream and must deliver
  // both values.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    MemorySource source(stream.substr(0, cut));
    ObjectStreamReader reader(source);
    int values = 0;
    orvane_error::Error e;
    for (;;) {
      Message got;
      e = reader.Read(got);
      if (e) break;
      ++values;
    }
    const bool boundary = cut == 0 || cut == afterFirst || cut == stream.size();
    EXPECT_EQ(e->code(), boundary ? Code::ConnectionEnded : Code::ReadFailed) << "cut " << cut;
    EXPECT_EQ(values, cut >= stream.size() ? 2 : cut >= afterFirst ? 1 : 0) << "cut " << cut;
  }
}

// Random damage to a valid stream: every read ends in a value or a clean
// failure, never a crash or a read past the input.
TEST(ObjectStreamReader, RandomDamageFailsCleanly) {
  const std::string original = WriteAll({FullMessage(), Message(), FullMessage()});
  // The fixed seed repeats the same damage on each run, so a failing round can be reproduced.
  std::mt19937 rng(20240607);
  for (int round = 0; round < 3000; ++round) {
    std::string s = original;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < edits; ++i) {
      const size_t at = rng() % s.size();
      switch (rng() % 5) {
        case 0: s[at] = static_cast<char>(rng()); break;
        case 1: s[at] = static_cast<char>(s[at] ^ (1 << (rng() % 8))); break;
        // Cutting at position 0 leaves the string empty, which the check after the switch repairs.
        case 2: s.resize(at); break;
        case 3: s.insert(at, std::string(1 + rng() % 8, static_cast<char>(rng()))); break;
        case 4: s.insert(at, s.substr(rng() % s.size(), rng() % 32)); break;
      }
      // The next edit takes a remainder by the size, which must not be zero.
      if (s.empty()) s = "x";
    }
    // The chunk is between 1 and 64. A chunk of 0 would look like the end of the connection before
    // any byte was read.
    MemorySource source(s, 1 + rng() % 64);
    ObjectStreamReader reader(source);
    // Reading goes on after a failure that leaves the stream in step, since damage in one body
    // must not upset the handling of the next. The bound keeps the test finite even if a reader
    // never reported an end.
    for (int reads = 0; reads < 64; ++reads) {
      Message got;
      orvane_error::Error e = reader.Read(got);
      if (!e) continue;
      ASSERT_TRUE(e->code() == Code::ReadFailed || e->code() == Code::ConnectionEnded) << e->description();
      ASSERT_FALSE(e->description().empty());
      // A broken reader repeats its first answer, so further reads would test nothing new.
      if (reader.Broken()) break;
    }
  }
}

}  // namespace
}  // namespace orvane_transport
