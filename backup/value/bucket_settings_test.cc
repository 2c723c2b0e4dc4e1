/*
 * Tests BucketSettings::Equal and FormEncoded. Full builds a baseline record with compaction
 * settings and a time window. Each equality case copies it, applies one edit to the copy, and
 * checks Equal in both directions. The cases show which fields the comparison ignores (RAM quota,
 * password, UUID, ephemeral purge interval, compaction or window missing on one side) and which it
 * compares. The form tests pin the exact encoded text: sorted keys, an auth type that follows
 * ProxyPort, escaping, and exponent-form purge intervals.
 */
#include "backup/value/bucket_settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace backup::value {
namespace {

// Several edits dereference ACSettings and AllowedTimePeriod, so both must be non-null here.
BucketSettings Full() {
  BucketSettings s;
  s.Name = "b";
  s.BucketType = "durabin";
  s.Password = "pw";
  s.ReplicaNumber = 1;
  s.ThreadsNumber = 3;
  s.EvictionPolicy = "valueOnly";
  s.ConflictRes = "seqno";
  s.RAMQuota = 100;
  s.FlushEnabled = true;
  s.ACSettings = std::make_shared<AutoCompactionSettings>();
  s.ACSettings->DBFragThreshold = {30, 0};
  s.ACSettings->PurgeInterval = 3;
  s.ACSettings->AllowedTimePeriod = std::make_shared<AllowedTimePeriodSettings>();
  return s;
}

TEST(BucketSettingsEqualTest, ComparesWhatAnEditCanChange) {
  using Edit = std::function<void(BucketSettings&)>;
  struct Case {
    const char* name;
    Edit edit;
    bool equal;
  } cases[] = {
      {"same", [](BucketSettings&) {}, true},
      {"ram quota", [](BucketSettings& s) { s.RAMQuota = 7; }, true},
      {"password", [](BucketSettings& s) { s.Password = "x"; }, true},
      {"uuid", [](BucketSettings& s) { s.UUID = "x"; }, true},
      {"ephemeral purge", [](BucketSettings& s) { s.EphemeralPurgeInterval = 9; }, true},
      {"no compaction on one side", [](BucketSettings& s) { s.ACSettings.reset(); }, true},
      {"no time window on one side",
       [](BucketSettings& s) {
         // Points b at its own copy of the compaction settings before editing, so the change
         // cannot reach a through a pointer the two records may share.
         s.ACSettings = std::make_shared<AutoCompactionSettings>(*s.ACSettings);
         s.ACSettings->AllowedTimePeriod.reset();
       },
       true},
      {"name", [](BucketSettings& s) { s.Name = "c"; }, false},
      {"type", [](BucketSettings& s) { s.BucketType = "ephemeral"; }, false},
      {"proxy port", [](BucketSettings& s) { s.ProxyPort = 1; }, false},
      {"replica index", [](BucketSettings& s) { s.ReplicaIndex = true; }, false},
      {"replicas", [](BucketSettings& s) { s.ReplicaNumber = 2; }, false},
      {"threads", [](BucketSettings& s) { s.ThreadsNumber = 8; }, false},
      {"eviction", [](BucketSettings& s) { s.EvictionPolicy = "fullEviction"; }, false},
      {"conflict", [](BucketSettings& s) { s.ConflictRes = "lww"; }, false},
      {"flush", [](BucketSettings& s) { s.FlushEnabled = false; }, false},
      {"threshold",
       [](BucketSettings& s) {
         s.ACSettings = std::make_shared<AutoCompactionSettings>(*s.ACSettings);
         s.ACSettings->ViewFragThreshold.Size = 1;
       },
       false},
      {"nan purge interval",
       [](BucketSettings& s) {
         s.ACSettings = std::make_shared<AutoCompactionSettings>(*s.ACSettings);
         // PurgeInterval was 3, so the sides differ here even apart from the NaN.
         s.ACSettings->PurgeInterval = std::nan("");
       },
       false},
      {"window",
       [](BucketSettings& s) {
         s.ACSettings = std::make_shared<AutoCompactionSettings>(*s.ACSettings);
         s.ACSettings->AllowedTimePeriod =
             std::make_shared<AllowedTimePeriodSettings>(AllowedTimePeriodSettings{0, 0, 0, 5});
       },
       false},
  };
  for (const auto& c : cases) {
    BucketSettings a = Full();
    BucketSettings b = a;
    c.edit(b);
    // Both directions are checked because several cases make only one side null.
    EXPECT_EQ(a.Equal(b), c.equal) << c.name;
    EXPECT_EQ(b.Equal(a), c.equal) << c.name;
  }
  // The same compaction settings object counts as equal even with a NaN in it.
  BucketSettings n = Full();
  // n is compared with itself: the same compaction object counts as equal, even though a NaN
  // PurgeInterval never equals itself by value.
  n.ACSettings->PurgeInterval = std::nan("");
  EXPECT_TRUE(n.Equal(n));
}

// Even an empty record writes every basic key. The defaults are authType "sasl" and
// conflictResolution "seqno"; flags are written as 0; empty evictionPolicy and saslPassword still
// appear. Without ACSettings, no compaction keys or purgeInterval are written.
TEST(BucketSettingsFormTest, MinimalRecord) {
  BucketSettings s;
  s.Name = "b";
  s.BucketType = "durabin";
  EXPECT_EQ(s.FormEncoded(),
            "authType=sasl&bucketType=durabin&conflictResolution=seqno&evictionPolicy=&"
            "flushEnabled=0&name=b&ramQuotaMB=0&replicaIndex=0&replicaNumber=0&saslPassword=&"
            "threadsNumber=0");
}

// A non-zero ProxyPort turns authType to "none", writes proxyPort and drops saslPassword; flags
// set to true are written as 1.
TEST(BucketSettingsFormTest, ProxyPortReplacesThePassword) {
  BucketSettings s;
  s.Name = "m";
  s.BucketType = "memcached";
  s.ProxyPort = 11211;
  s.Password = "secret";
  s.ConflictRes = "lww";
  s.ReplicaIndex = true;
  s.FlushEnabled = true;
  s.RAMQuota = 256;
  EXPECT_EQ(s.FormEncoded(),
            "authType=none&bucketType=memcached&conflictResolution=lww&evictionPolicy=&"
            "flushEnabled=1&name=m&proxyPort=11211&ramQuotaMB=256&replicaIndex=1&replicaNumber=0&"
            "threadsNumber=0");
}

// This record checks escaping: space becomes "+", "&" becomes %26 and "@" becomes %40. Compaction
// booleans are written as "true", autoCompactionDefined is added, and zero thresholds appear as
// "undefined". Both purgeInterval values are written, in the order Form received them.
TEST(BucketSettingsFormTest, CompactionAndEphemeralKeys) {
  BucketSettings s;
  s.Name = "my bucket&co";
  s.BucketType = "ephemeral";
  s.Password = "p@ss word";
  s.EphemeralPurgeInterval = 0.5;
  s.ACSettings = std::make_shared<AutoCompactionSettings>();
  s.ACSettings->ParallelDBAndViewCompaction = true;
  s.ACSettings->DBFragThreshold = {30, 0};
  s.ACSettings->ViewFragThreshold = {0, 1073741824};
  s.ACSettings->PurgeInterval = 3;
  s.ACSettings->AllowedTimePeriod =
      std::make_shared<AllowedTimePeriodSettings>(AllowedTimePeriodSettings{1, 6, 30, 0, true});
  EXPECT_EQ(s.FormEncoded(),
            "allowedTimePeriod%5BabortOutside%5D=true&allowedTimePeriod%5BfromHour%5D=1&"
            "allowedTimePeriod%5BfromMinute%5D=30&allowedTimePeriod%5BtoHour%5D=6&"
            "allowedTimePeriod%5BtoMinute%5D=0&authType=sasl&autoCompactionDefined=true&"
            "bucketType=ephemeral&conflictResolution=seqno&"
            "databaseFragmentationThreshold%5Bpercentage%5D=30&"
            "databaseFragmentationThreshold%5Bsize%5D=undefined&evictionPolicy=&flushEnabled=0&"
            "name=my+bucket%26co&parallelDBAndViewCompaction=true&"
            // the ephemeral value first, then the compaction one
            "purgeInterval=5E-01&purgeInterval=3E%2B00&ramQuotaMB=0&replicaIndex=0&"
            "replicaNumber=0&saslPassword=p%40ss+word&threadsNumber=0&"
            "viewFragmentationThreshold%5Bpercentage%5D=undefined&"
            "viewFragmentationThreshold%5Bsize%5D=1073741824");
}

TEST(BucketSettingsFormTest, ExponentForm) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {3, "3E%2B00"},       {0.5, "5E-01"},      {1.25, "1.25E%2B00"},
      {0, "0E%2B00"},       {1e100, "1E%2B100"}, {123456.789, "1.23456789E%2B05"},
      {-2.5, "-2.5E%2B00"}, {0.1, "1E-01"},
  };
  for (const auto& c : cases) {
    BucketSettings s;
    s.BucketType = "ephemeral";
    s.EphemeralPurgeInterval = c.v;
    std::string form = s.FormEncoded();
    // The surrounding "&" make sure the whole value matched, not only a prefix of it.
    EXPECT_NE(form.find(std::string("&purgeInterval=") + c.text + "&"), std::string::npos)
        << c.v << " " << form;
  }
}

}  // namespace
}  // namespace backup::value
