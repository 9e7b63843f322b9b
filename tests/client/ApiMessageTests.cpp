/*
 * Tests the conversions between API messages and adapter records. ClassifyPutMessage checks a put
 * message's length and picks a route, and a Build*Record call for that route fills the record.
 * ReplyToApiMessage turns a received record back into message bytes, or into none when it is not
 * delivered. BuildFilterCommand turns a filter request into a command record. Expected values are
 * written as byte lists that hold the record type followed by its data, and RecordBytes and Record
 * convert between those lists and TMessageRecord.
 */
#include "client/ApiMessage.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "wire/MessageTable.h"

namespace tola {
namespace {

using Bytes = std::vector<uint8_t>;

// Flattens a record into the type byte followed by its Length data bytes, the layout the case
// tables use.
Bytes RecordBytes(const TMessageRecord& record) {
  Bytes bytes{record.Type};
  bytes.insert(bytes.end(), record.Data, record.Data + record.Length);
  return bytes;
}

// The inverse of RecordBytes: typeAndData must not be empty and its data must fit in record.Data.
TMessageRecord Record(const Bytes& typeAndData) {
  TMessageRecord record{};
  record.Type = typeAndData[0];
  record.Length = static_cast<uint16_t>(typeAndData.size() - 1);
  std::copy(typeAndData.begin() + 1, typeAndData.end(), record.Data);
  return record;
}

// Resizes head to length, padding with fill or truncating: Filled({0x81, 1, 0, 0, 0}, 13) keeps
// those five bytes and adds eight 0x5A.
Bytes Filled(Bytes head, size_t length, uint8_t fill = 0x5A) {
  head.resize(length, fill);
  return head;
}

// --- Requests -------------------------------------------------------------------------------

struct RequestCase {
  // Used as the gtest test name, so it may hold only letters, digits and underscores.
  const char* name;
  Bytes message;
  Bytes record;  // type, then data
};
// Test output names a case, not a dump of its bytes.
void PrintTo(const RequestCase& c, std::ostream* out) {
  *out << c.name;
}

class RequestBuild : public ::testing::TestWithParam<RequestCase> {};

TEST_P(RequestBuild, MessageBecomesItsRecord) {
  const RequestCase& c = GetParam();
  // Left uninitialised; ClassifyPutMessage sets it.
  TPutRoute route;
  // ASSERT ends the case on failure, so the switch never reads a route that was not set.
  ASSERT_EQ(ClassifyPutMessage(c.message.data(), static_cast<int>(c.message.size()), route),
            rcSuccess);
  TMessageRecord record{};
  const int n = static_cast<int>(c.message.size());
  switch (route) {
    case TPutRoute::prCan:
      BuildCanRecord(c.message.data(), n, record);
      break;
    case TPutRoute::prJ1939:
      BuildJ1939Record(c.message.data(), n, record);
      break;
    case TPutRoute::prJ1708:
      BuildJ1708Record(c.message.data(), n, record);
      break;
    case TPutRoute::prRaw:
      BuildRawRecord(c.message.data(), n, record);
      break;
    // Other routes, such as prJ1939Transport, carry more than one record and are outside this
    // test.
    default:
      FAIL() << "a single record was expected";
  }
  // Compared as flattened bytes, so a mismatch prints both sequences.
  EXPECT_EQ(RecordBytes(record), c.record);
}

// The final lambda names each instance after its case's name field.
INSTANTIATE_TEST_SUITE_P(
    Kinds, RequestBuild,
    ::testing::Values(
        RequestCase{"Can1Ext",
                    {0x01, 0xF1, 0xFE, 0x00, 0x18, 0xAA},
                    {0x20, 0x11, 0xF1, 0xFE, 0x00, 0x18, 0xAA}},
        RequestCase{"Can2Std", {0x84, 0x23, 0x01, 0x00, 0x00}, {0x20, 0x02, 0x23, 0x01, 0, 0}},
        RequestCase{"Can1StdEightBytes", Filled({0x81, 1, 0, 0, 0}, 13),
                    Filled({0x20, 0x01, 1, 0, 0, 0}, 14)},
        // PDU2: PS travels from [1]; priority 6 and data page 1 pack into 0x19.
        RequestCase{"J1939Pdu2",
                    {0x02, 0xF1, 0xFE, 0x01, 0x06, 0x80, 0xFF, 0x11},
                    {0x30, 0x01, 0x80, 0xF1, 0xFE, 0x19, 0x11}},
        // PDU1: destination from [6]; bit 7 of the priority byte does not reach the record.
        RequestCase{"J1939Pdu1",
                    {0x05, 0x00, 0xEA, 0x00, 0x83, 0x80, 0x21, 0xAA},
                    {0x30, 0x02, 0x80, 0x21, 0xEA, 0x0C, 0xAA}},
        RequestCase{
            "J1939NoData", {0x02, 0, 0xEF, 0, 3, 0x80, 0x21}, {0x30, 1, 0x80, 0x21, 0xEF, 0x0C}},
        RequestCase{"J1939EightBytes", Filled({0x02, 0, 0xEF, 0, 3, 0x80, 0x21}, 15),
                    Filled({0x30, 1, 0x80, 0x21, 0xEF, 0x0C}, 14)},
        RequestCase{"J1708", {0x03, 0x08, 0x80, 0x55}, {0x40, 0x00, 0x08, 0x02, 0x80, 0x55}},
        // 256 MID and data bytes: the count's ninth bit is set and its low byte is 0.
        RequestCase{"J1708Count256", Filled({0x03, 0x08}, 258),
                    Filled({0x40, 0x80, 0x08, 0x00}, 260)},
        RequestCase{"RawNoData", {0x20, 0x0A}, {0x0A}},
        RequestCase{"RawLongest", Filled({0x20, 0x08}, 2050), Filled({0x08}, 2049)}),
    [](const auto& test) { return test.param.name; });

// length is the count passed to ClassifyPutMessage; the buffer behind it is always longer.
struct LengthCase {
  Bytes head;
  int length;
  uint32_t result;
};

TEST(PutMessageClassify, LengthsAtTheEdgesOfEachRange) {
  // Each range is probed just inside and just outside its edge for every kind byte. The table also
  // covers a negative length and kind bytes that classify as rcSendFailed rather than as a bad
  // length.
  const LengthCase cases[] = {
      {{0x01, 0, 0, 0, 0}, 4, rcBadLength},
      {{0x01, 0, 0, 0, 0}, 5, rcSuccess},
      {{0x84, 0, 0, 0, 0}, 13, rcSuccess},
      {{0x04, 0, 0, 0, 0}, 14, rcBadLength},
      {{0x02}, 6, rcBadLength},
      {{0x02}, 7, rcSuccess},
      {{0x05}, 1792, rcSuccess},
      {{0x05}, 1793, rcBadLength},
      {{0x03}, 3, rcBadLength},
      {{0x03}, 4, rcSuccess},
      {{0x03}, 507, rcSuccess},
      {{0x03}, 508, rcBadLength},
      {{0x20}, 1, rcBadLength},
      {{0x20}, 2, rcSuccess},
      {{0x20}, 2050, rcSuccess},
      {{0x20}, 2051, rcBadLength},
      // Raw frames: at most 8 data bytes after the 5-byte head; J1708 with a data byte.
      {{0x20, 0x20, 0x11, 0, 0, 0, 0}, 6, rcBadLength},
      {{0x20, 0x20, 0x11, 0, 0, 0, 0}, 7, rcSuccess},
      {{0x20, 0x20, 0x11, 0, 0, 0, 0}, 15, rcSuccess},
      {{0x20, 0x20, 0x11, 0, 0, 0, 0}, 16, rcBadLength},
      {{0x20, 0x20, 0x01, 0xFF, 0x07, 0, 0}, 8, rcSuccess},
      {{0x20, 0x20, 0x01, 0x00, 0x08, 0, 0}, 8, rcBadLength},  // 11-bit id 0x800
      {{0x20, 0x30}, 6, rcBadLength},
      {{0x20, 0x30}, 15, rcSuccess},
      {{0x20, 0x30}, 16, rcBadLength},
      {{0x20, 0x35}, 16, rcBadLength},
      {{0x20, 0x40}, 6, rcBadLength},
      {{0x20, 0x40}, 7, rcSuccess},
      {{0x20, 0x40}, 510, rcSuccess},
      {{0x20, 0x40}, 511, rcBadLength},
      {{0x02}, -5, rcBadLength},
      {{0x06}, 10, rcSendFailed},
      {{0x00}, 10, rcSendFailed},
      {{0x21}, 10, rcSendFailed},
  };
  for (const LengthCase& c : cases) {
    // 2100 bytes exceeds every length in the table, so a read up to the given length stays inside
    // the buffer.
    Bytes message = Filled(c.head, 2100);
    TPutRoute route;
    // All cases share one test, so the streamed text identifies the case that failed.
    EXPECT_EQ(ClassifyPutMessage(message.data(), c.length, route), c.result)
        << "kind " << int(c.head[0]) << " length " << c.length;
  }
}

// An identifier beyond its kind's length would pass other connections' entries of the other
// length (bit 31 is the 29-bit mark there): refused as a bad length.
TEST(PutMessageClassify, CanIdentifiersStayWithinTheirLength) {
  const struct {
    uint8_t kind;
    uint32_t id;
    uint32_t result;
  } cases[] = {
      {0x81, 0x7FF, rcSuccess},        {0x84, 0x800, rcBadLength},
      {0x81, 0xFFFF, rcBadLength},     {0x84, 0x1FFFFFFF, rcBadLength},
      {0x01, 0x1FFFFFFF, rcSuccess},   {0x04, 0x20000000, rcBadLength},
      {0x01, 0xFFFFFFFF, rcBadLength}, {0x04, 0x80000123, rcBadLength},
  };
  for (const auto& c : cases) {
    // The kind byte is followed by the identifier, low byte first, then one data byte.
    const Bytes message = {
        c.kind, uint8_t(c.id), uint8_t(c.id >> 8), uint8_t(c.id >> 16), uint8_t(c.id >> 24), 0xAA};
    TPutRoute route;
    EXPECT_EQ(ClassifyPutMessage(message.data(), static_cast<int>(message.size()), route), c.result)
        << std::hex << "kind " << int(c.kind) << " id " << c.id;
  }
}

TEST(PutMessageClassify, FifteenBytesIsOneFrameSixteenStartsATransport) {
  // The same 7-byte head as J1939EightBytes; 15 bytes is that head plus 8 data bytes.
  Bytes message = Filled({0x02, 0, 0xEF, 0, 3, 0x80, 0x21}, 16);
  TPutRoute route;
  // The result is not checked here, only the route it sets.
  ClassifyPutMessage(message.data(), 15, route);
  EXPECT_EQ(route, TPutRoute::prJ1939);
  ClassifyPutMessage(message.data(), 16, route);
  EXPECT_EQ(route, TPutRoute::prJ1939Transport);
}

// --- Replies --------------------------------------------------------------------------------

struct ReplyCase {
  const char* name;
  Bytes record;   // type, then data
  // An empty message means the record is not delivered.
  Bytes message;  // empty: not delivered
};
void PrintTo(const ReplyCase& c, std::ostream* out) {
  *out << c.name;
}

class ReplyConvert : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyConvert, RecordBecomesItsMessage) {
  const ReplyCase& c = GetParam();
  // kMaxApiMessage is the most ReplyToApiMessage may write.
  uint8_t message[kMaxApiMessage];
  const int length = ReplyToApiMessage(Record(c.record), message);
  // An empty expectation passes only when the returned length is 0.
  EXPECT_EQ(Bytes(message, message + length), c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Types, ReplyConvert,
    ::testing::Values(
        ReplyCase{"Ack", {0x01, 0x34, 0x01}, {0x20, 0x01, 0x34, 0x01}},
        ReplyCase{"Reply09", {0x09, 1, 2, 3}, {0x20, 0x09, 1, 2, 3}},
        ReplyCase{"Can1Ext", {0x20, 0x11, 1, 2, 3, 4, 0xAA}, {0x01, 1, 2, 3, 4, 0xAA}},
        ReplyCase{"Can2Std", {0x20, 0x02, 1, 2, 0, 0}, {0x84, 1, 2, 0, 0}},
        ReplyCase{"CanTooShort", {0x20, 0x11, 1, 2, 3}, {}},
        ReplyCase{"J1939Pdu2",
                  {0x30, 0x01, 0x80, 0xF1, 0xFE, 0x19, 0x11},
                  {0x02, 0xF1, 0xFE, 0x01, 0x06, 0x80, 0xFF, 0x11}},
        ReplyCase{
            "J1939Pdu1", {0x30, 0x02, 0x80, 0x21, 0xEA, 0x0C}, {0x05, 0, 0xEA, 0, 3, 0x80, 0x21}},
        ReplyCase{"J1939TooShort", {0x30, 0x01, 0x80, 0x21, 0xEA}, {}},
        // The checksum after the counted bytes is not part of the message.
        ReplyCase{"J1708", {0x40, 0x00, 0x08, 0x02, 0x80, 0x55, 0x2B}, {0x03, 0xFF, 0x80, 0x55}},
        ReplyCase{"J1708CountBeyondRecord", {0x40, 0x00, 0x08, 0x05, 0x80, 0x55}, {}},
        ReplyCase{"Unknown", {0x07, 1, 2, 3}, {}}),
    [](const auto& test) { return test.param.name; });

TEST(ReplyConvert, J1708WithTheCountsNinthBitGivesTwoHundredSixtyTwoBytes) {
  // The count is 256 from the ninth bit plus 4, so 260 MID and data bytes follow the three count
  // and MID bytes, 264 bytes in all with the type. The message adds two bytes, as the 4-byte J1708
  // request with count 2 shows, so 262 bytes are expected.
  TMessageRecord record = Record(Filled({0x40, 0x80, 0x08, 0x04}, 264));
  uint8_t message[kMaxApiMessage];
  EXPECT_EQ(ReplyToApiMessage(record, message), 262);
}

TEST(ReplyConvert, RawReplyOfTheLargestRecordFits) {
  // The raw reply is the 0x20 head, the type and the data, as in Reply09, so this passes only when
  // kMaxApiMessage equals kMaxRecordData + 2.
  TMessageRecord record = Record(Filled({0x09}, 1 + kMaxRecordData));
  uint8_t message[kMaxApiMessage];
  EXPECT_EQ(ReplyToApiMessage(record, message), kMaxApiMessage);
}

// --- Filters --------------------------------------------------------------------------------

struct FilterCase {
  const char* name;
  Bytes request;  // operation, protocol, entry
  // An empty record means only the result is checked, not the record.
  Bytes record;   // empty: rcFilterBadArgs
};
void PrintTo(const FilterCase& c, std::ostream* out) {
  *out << c.name;
}

class FilterBuild : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterBuild, RequestBecomesItsCommand) {
  const FilterCase& c = GetParam();
  // Zero padding to 10 bytes: BuildFilterCommand is given no length, so fields a short case leaves
  // out read as 0.
  Bytes request = Filled(c.request, 10, 0);
  TMessageRecord record{};
  // The family result is not checked by these cases.
  TFilterFamily family;
  const uint32_t result = BuildFilterCommand(request.data(), record, family);
  if (c.record.empty()) {
    EXPECT_EQ(result, rcFilterBadArgs);
  } else {
    ASSERT_EQ(result, rcSuccess);
    EXPECT_EQ(RecordBytes(record), c.record);
  }
}

// Protocol bytes 0 and 6 and operations outside the accepted set are expected to yield
// rcFilterBadArgs.
INSTANTIATE_TEST_SUITE_P(
    Commands, FilterBuild,
    ::testing::Values(
        FilterCase{"J1939PassAll", {1, 2}, {0x34, 0x09}},
        FilterCase{"J1939Ch2PassNone", {2, 5}, {0x34, 0x0E}},
        // PGN 0x00FEF1: a PDU2 PGN matches PS too.
        FilterCase{"J1939Pgn",
                   {3, 2, 0x01, 0xF1, 0xFE, 0x00},
                   {0x34, 0x01, 0x00, 0xFF, 0xFF, 0x01, 0x00, 0xF1, 0xFE, 0x00}},
        // PGN 0x00EA00 to 0x21: the destination applies to PDU1 identifiers only (bit 31).
        FilterCase{"J1939PgnAndDestination",
                   {3, 2, 0x09, 0x00, 0xEA, 0x00, 0, 0, 0x21},
                   {0x34, 0x01, 0x00, 0xFF, 0xFF, 0x81, 0x00, 0x21, 0xEA, 0x00}},
        FilterCase{"J1939Pdu2IgnoresDestination",
                   {3, 2, 0x09, 0xF1, 0xFE, 0x00, 0, 0, 0x21},
                   {0x34, 0x01, 0x00, 0xFF, 0xFF, 0x01, 0x00, 0xF1, 0xFE, 0x00}},
        FilterCase{"J1939PrioritySourceStop",
                   {4, 5, 0x06, 0, 0, 0, 0x0B, 0x80},
                   {0x34, 0x06, 0xFF, 0x00, 0x00, 0x1C, 0x80, 0x00, 0x00, 0x0C}},
        FilterCase{"J1939Operation5", {5, 2}, {}},
        FilterCase{"J1939OperationHighBits", {0x83, 2}, {}},
        FilterCase{"CanPassAll", {1, 4}, {0x24, 0x0A}},
        FilterCase{"CanHighBitsOfOperationIgnored", {0x82, 1}, {0x24, 0x0D}},
        FilterCase{"Can29Bit",
                   {3, 1, 0xFF, 0xFF, 0, 0, 0xF1, 0xFE, 0, 0},
                   {0x24, 0x11, 0xFF, 0xFF, 0, 0, 0xF1, 0xFE, 0, 0}},
        FilterCase{"Can11BitPass",
                   {3, 0x84, 0xFF, 7, 0, 0, 0x23, 1, 0, 0},
                   {0x24, 0x02, 0xFF, 7, 0, 0, 0x23, 1, 0, 0}},
        FilterCase{"Can11BitStop",
                   {0x84, 1, 0xFF, 7, 0, 0, 0x23, 1, 0, 0},
                   {0x24, 0x05, 0xFF, 7, 0, 0, 0x23, 1, 0, 0}},
        FilterCase{"J1708PassAll", {1, 3}, {0x44, 2}},
        FilterCase{"J1708PassNone", {2, 3}, {0x44, 3}},
        FilterCase{"J1708PassMid", {3, 3, 0x80}, {0x44, 0, 0x80}},
        FilterCase{"J1708StopMid", {4, 3, 0x80}, {0x44, 1, 0x80}},
        FilterCase{"J1708Operation0", {0, 3}, {}}, FilterCase{"Protocol0", {1, 0}, {}},
        FilterCase{"Protocol6", {1, 6}, {}}),
    [](const auto& test) { return test.param.name; });

}  // namespace
}  // namespace tola
