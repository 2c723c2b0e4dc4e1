/*
 * Exercises UnmarshalBucketSettingsFromRest, which turns a cluster's JSON bucket description into
 * BucketSettings, and FormEncoded, which writes those settings back out as a form. The tests check
 * how members map to fields and how values are converted: raw RAM bytes become MiB, and a flush
 * controller becomes a flag. They cover how an autoCompactionSettings of false, null, an object or
 * a missing member is handled, and how purgeInterval is routed by bucket type. They also check
 * that decoder errors reach the caller unchanged. Each table case carries a name, which is printed
 * when that case fails.
 */
#include <gtest/gtest.h>

#include <string>

#include "backup/value/bucket_settings.h"
#include "nvjson/syntax_error.h"

namespace backup::value {
namespace {

// A description of a durable bucket as the cluster lists it (trimmed).
const char* kDurable = R"json({
  "name": "travel", "bucketType": "durabin", "saslPassword": "pw", "proxyPort": 0,
  "replicaIndex": true, "uuid": "5f1e", "replicaNumber": 2, "threadsNumber": 3,
  "evictionPolicy": "valueOnly", "conflictResolutionType": "seqno", "purgeInterval": 3.5,
  "quota": {"ram": 1, "rawRAM": 104857600}, "controllers": {"flush": "/pools/default/x/doFlush"},
  "autoCompactionSettings": {
    "parallelDBAndViewCompaction": true,
    "allowedTimePeriod": {"fromHour": 1, "toHour": 6, "fromMinute": 30, "toMinute": 0,
                          "abortOutside": true},
    "databaseFragmentationThreshold": {"percentage": 30, "size": "undefined"},
    "viewFragmentationThreshold": {"percentage": "undefined", "size": 1073741824.9}
  },
  "unknown": [1, 2, 3]
})json";

TEST(BucketSettingsRestTest, DurableBucket) {
  // kDurable also carries members the record does not name ("unknown", "proxyPort" 0 and
  // "quota.ram"); decoding still succeeds.
  auto s = UnmarshalBucketSettingsFromRest(kDurable);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(s->Name, "travel");
  EXPECT_EQ(s->BucketType, "durabin");
  EXPECT_EQ(s->Password, "pw");
  EXPECT_TRUE(s->ReplicaIndex);
  EXPECT_EQ(s->UUID, "5f1e");
  EXPECT_EQ(s->ReplicaNumber, 2);
  EXPECT_EQ(s->ThreadsNumber, 3);
  EXPECT_EQ(s->EvictionPolicy, "valueOnly");
  EXPECT_EQ(s->ConflictRes, "seqno");
  // The quota comes from rawRAM, not from quota.ram: 104857600 / 1048576 = 100.
  EXPECT_EQ(s->RAMQuota, 100);
  // Set because controllers.flush is a non-empty string; the table below shows that an empty or
  // missing flush gives false.
  EXPECT_TRUE(s->FlushEnabled);
  // The bucket is not ephemeral, so purgeInterval 3.5 goes to the compaction settings (checked
  // next) and this field stays 0.
  EXPECT_EQ(s->EphemeralPurgeInterval, 0);
  ASSERT_TRUE(s->ACSettings);
  EXPECT_TRUE(s->ACSettings->ParallelDBAndViewCompaction);
  EXPECT_EQ(s->ACSettings->PurgeInterval, 3.5);
  EXPECT_EQ(s->ACSettings->DBFragThreshold.Percentage, 30);
  // A threshold given as the string "undefined" reads as 0.
  EXPECT_EQ(s->ACSettings->DBFragThreshold.Size, 0);
  EXPECT_EQ(s->ACSettings->ViewFragThreshold.Percentage, 0);
  // The fractional part of 1073741824.9 is dropped.
  EXPECT_EQ(s->ACSettings->ViewFragThreshold.Size, 1073741824);
  ASSERT_TRUE(s->ACSettings->AllowedTimePeriod);
  EXPECT_EQ(s->ACSettings->AllowedTimePeriod->FromHour, 1);
  EXPECT_EQ(s->ACSettings->AllowedTimePeriod->ToHour, 6);
  EXPECT_EQ(s->ACSettings->AllowedTimePeriod->FromMinute, 30);
  EXPECT_TRUE(s->ACSettings->AllowedTimePeriod->AbortOutside);
  // Written back: "undefined" for the unset thresholds.
  std::string form = s->FormEncoded();
  // Zero thresholds are written back as "undefined", with the brackets in the key escaped as %5B
  // and %5D.
  EXPECT_NE(form.find("databaseFragmentationThreshold%5Bsize%5D=undefined"), std::string::npos);
  EXPECT_NE(form.find("viewFragmentationThreshold%5Bpercentage%5D=undefined"), std::string::npos);
  // The purge interval is written in exponent form, with "+" escaped as %2B: 3.5 becomes
  // "3.5E+00".
  EXPECT_NE(form.find("purgeInterval=3.5E%2B00"), std::string::npos);
}

// Case-insensitive matching holds inside nested objects too ("QUOTA"/"RAWram"): 2097152 bytes give
// 2 MiB. A false autoCompactionSettings is accepted as "no compaction".
TEST(BucketSettingsRestTest, MemberNamesIgnoreCase) {
  auto s = UnmarshalBucketSettingsFromRest(
      R"json({"NAME":"a","BucketType":"memcached","QUOTA":{"RAWram":2097152},"autocompactionsettings":false})json");
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(s->Name, "a");
  EXPECT_EQ(s->BucketType, "memcached");
  EXPECT_EQ(s->RAMQuota, 2);
}

TEST(BucketSettingsRestTest, Cases) {
  // Each case gives its input and whether decoding must succeed; the RAM quota, flush flag,
  // presence of compaction settings and presence of a time window are checked only for inputs that
  // decode.
  struct Case {
    const char* name;
    std::string json;
    bool ok;
    int64_t ram;
    bool flush;
    bool has_ac;
    bool has_window;
  } cases[] = {
      {"100 MiB", R"json({"quota":{"rawRAM":104857600},"autoCompactionSettings":false})json", true,
       100, false, false, false},
      {"just under 1 MiB", R"json({"quota":{"rawRAM":1048575},"autoCompactionSettings":false})json",
       true, 0, false, false, false},
      {"controllers without flush", R"json({"controllers":{},"autoCompactionSettings":false})json",
       true, 0, false, false, false},
      {"empty flush", R"json({"controllers":{"flush":""},"autoCompactionSettings":false})json",
       true, 0, false, false, false},
      {"null compaction", R"json({"autoCompactionSettings":null})json", true, 0, false, true,
       false},
      {"window null", R"json({"autoCompactionSettings":{"allowedTimePeriod":null}})json", true, 0,
       false, true, true},
      {"missing compaction", R"json({"name":"b"})json", false, 0, false, false, false},
      {"compaction true", R"json({"autoCompactionSettings":true})json", false, 0, false, false,
       false},
      {"compaction array", R"json({"autoCompactionSettings":[]})json", false, 0, false, false,
       false},
      {"window of wrong type", R"json({"autoCompactionSettings":{"allowedTimePeriod":"x"}})json",
       false, 0, false, false, false},
      {"hour of wrong type",
       R"json({"autoCompactionSettings":{"allowedTimePeriod":{"fromHour":1.5}}})json", false, 0,
       false, false, false},
      {"threshold not an object",
       R"json({"autoCompactionSettings":{"viewFragmentationThreshold":3}})json", false, 0, false,
       false, false},
      {"ephemeral needs no compaction", R"json({"bucketType":"ephemeral","purgeInterval":2})json",
       true, 0, false, false, false},
      {"ephemeral ignores compaction",
       R"json({"bucketType":"ephemeral","autoCompactionSettings":{"parallelDBAndViewCompaction":true}})json",
       true, 0, false, false, false},
      {"port as text", R"json({"proxyPort":"11211","autoCompactionSettings":false})json", false, 0,
       false, false, false},
      {"port with fraction", R"json({"proxyPort":1.5,"autoCompactionSettings":false})json", false,
       0, false, false, false},
      {"replica index as number", R"json({"replicaIndex":1,"autoCompactionSettings":false})json",
       false, 0, false, false, false},
      {"quota as text", R"json({"quota":"big","autoCompactionSettings":false})json", false, 0,
       false, false, false},
      {"not JSON", R"json({"name":)json", false, 0, false, false, false},
      {"not an object", R"json([1])json", false, 0, false, false, false},
  };
  // The table pins down several rules. 1048575 bytes rounds down to 0 MiB. A non-ephemeral bucket
  // without autoCompactionSettings, or with it set to true or [], fails, while null gives zeroed
  // settings. An ephemeral bucket ignores compaction entirely. A number or bool member must have
  // exactly that JSON type: "11211", 1.5 and 1 are all rejected.
  for (const auto& c : cases) {
    auto s = UnmarshalBucketSettingsFromRest(c.json);
    // ASSERT ends the whole test at the first case whose success differs, and appends the
    // decoder's message to the report.
    ASSERT_EQ(s.ok(), c.ok) << c.name << (s.ok() ? "" : ": " + s.error().Message());
    if (!s.ok()) continue;
    EXPECT_EQ(s->RAMQuota, c.ram) << c.name;
    EXPECT_EQ(s->FlushEnabled, c.flush) << c.name;
    EXPECT_EQ(s->ACSettings != nullptr, c.has_ac) << c.name;
    if (s->ACSettings) {
      EXPECT_EQ(s->ACSettings->AllowedTimePeriod != nullptr, c.has_window) << c.name;
    }
  }
}

// Null compaction settings are all zero except PurgeInterval, which takes the top-level
// purgeInterval 7; there is no time window, and the ephemeral field stays 0.
TEST(BucketSettingsRestTest, NullCompactionIsZeroExceptThePurgeInterval) {
  auto s = UnmarshalBucketSettingsFromRest(
      R"json({"purgeInterval":7,"autoCompactionSettings":null})json");
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s->ACSettings);
  EXPECT_FALSE(s->ACSettings->ParallelDBAndViewCompaction);
  EXPECT_EQ(s->ACSettings->DBFragThreshold.Percentage, 0);
  EXPECT_EQ(s->ACSettings->ViewFragThreshold.Size, 0);
  EXPECT_EQ(s->ACSettings->PurgeInterval, 7);
  EXPECT_FALSE(s->ACSettings->AllowedTimePeriod);
  EXPECT_EQ(s->EphemeralPurgeInterval, 0);
}

// For an ephemeral bucket, purgeInterval 0.5 lands in EphemeralPurgeInterval, no compaction
// settings are built, and the form writes "5E-01".
TEST(BucketSettingsRestTest, EphemeralPurgeInterval) {
  auto s =
      UnmarshalBucketSettingsFromRest(R"json({"bucketType":"ephemeral","purgeInterval":0.5})json");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->EphemeralPurgeInterval, 0.5);
  EXPECT_FALSE(s->ACSettings);
  EXPECT_NE(s->FormEncoded().find("purgeInterval=5E-01"), std::string::npos);
}

// For a non-ephemeral bucket, missing compaction settings are reported with the decoder's
// "unexpected end of JSON input" message. A member of the wrong type keeps its TypeError,
// including the dotted field path.
TEST(BucketSettingsRestTest, DecoderErrorsComeBackUnchanged) {
  auto missing = UnmarshalBucketSettingsFromRest(R"json({"name":"b"})json");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "unexpected end of JSON input");
  auto wrong = UnmarshalBucketSettingsFromRest(R"json({"quota":{"rawRAM":"x"}})json");
  ASSERT_FALSE(wrong.ok());
  // As returns null when the error is not a TypeError, and the next ASSERT catches that case.
  const auto* type = wrong.error().As<nvjson::TypeError>();
  ASSERT_NE(type, nullptr);
  EXPECT_EQ(type->field(), "quota.rawRAM");
  EXPECT_EQ(wrong.error().Message(),
            "json: cannot unmarshal string into field quota.rawRAM of type int64");
}

}  // namespace
}  // namespace backup::value
