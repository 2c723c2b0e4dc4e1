/*
 * Checks that bucket create and edit forms turn into the expected BucketSettings or into errors
 * named by field, and that RenderBucketSettings writes the members a bucket object needs. Each
 * test builds FormValues by hand and passes a null `existing` to create or a base bucket to edit.
 * Where it applies, the test renders the result into JSON and reads it back.
 */
#include "testing/cluster/bucket_settings.h"

#include <gtest/gtest.h>

namespace testcluster {
namespace {

// A create form with only name, type and quota. The edit test below uses it to make its base
// bucket without errors.
FormValues Minimal(const std::string& name) {
  return {{"name", name}, {"bucketType", "durabin"}, {"ramQuotaMB", "256"}};
}

TEST(BucketFormTest, CreateAppliesEveryField) {
  // One value for each form field. Unset compaction thresholds come as the string "undefined", the
  // purge interval comes in exponent notation, and the allowed-period keys arrive in no set order.
  FormValues form = {{"authType", "sasl"},
                     {"bucketType", "durabin"},
                     {"conflictResolution", "lww"},
                     {"evictionPolicy", "fullEviction"},
                     {"flushEnabled", "1"},
                     {"name", "beer-sample"},
                     {"ramQuotaMB", "250"},
                     {"replicaIndex", "1"},
                     {"replicaNumber", "2"},
                     {"saslPassword", "pw"},
                     {"threadsNumber", "3"},
                     {"autoCompactionDefined", "true"},
                     {"parallelDBAndViewCompaction", "false"},
                     {"databaseFragmentationThreshold[percentage]", "30"},
                     {"databaseFragmentationThreshold[size]", "undefined"},
                     {"viewFragmentationThreshold[percentage]", "undefined"},
                     {"viewFragmentationThreshold[size]", "1048576"},
                     {"purgeInterval", "3E+00"},
                     {"allowedTimePeriod[abortOutside]", "true"},
                     {"allowedTimePeriod[toMinute]", "30"},
                     {"allowedTimePeriod[toHour]", "6"},
                     {"allowedTimePeriod[fromMinute]", "0"},
                     {"allowedTimePeriod[fromHour]", "1"}};
  // A null `existing` makes this a create.
  auto [s, errors] = ApplyBucketForm(form, nullptr);
  ASSERT_TRUE(errors.empty()) << FormErrorsBody(errors).dump();
  EXPECT_EQ(s.name, "beer-sample");
  EXPECT_EQ(s.conflict_resolution, "lww");
  EXPECT_EQ(s.eviction_policy, "fullEviction");
  EXPECT_TRUE(s.flush_enabled);
  EXPECT_TRUE(s.replica_index);
  EXPECT_EQ(s.replica_number, 2);
  EXPECT_EQ(s.ram_quota_mb, 250);
  EXPECT_EQ(s.sasl_password, "pw");
  ASSERT_TRUE(s.auto_compaction.has_value());
  EXPECT_EQ(s.auto_compaction->db_frag_percentage, 30);
  // "undefined" is read as 0, the value that marks a threshold as unset.
  EXPECT_EQ(s.auto_compaction->db_frag_size, 0);
  EXPECT_EQ(s.auto_compaction->view_frag_size, 1048576);
  ASSERT_TRUE(s.auto_compaction->allowed_time_period.has_value());
  EXPECT_EQ(s.auto_compaction->allowed_time_period->to_minute, 30);
  EXPECT_TRUE(s.auto_compaction->allowed_time_period->abort_outside);

  nlohmann::json j;
  RenderBucketSettings(s, j);
  // The quota is shown in bytes: 250 MB * 1048576 = 262144000.
  EXPECT_EQ(j["quota"]["rawRAM"], 250LL * 1048576);
  EXPECT_EQ(j["controllers"]["flush"], "/pools/default/buckets/beer-sample/controller/doFlush");
  // An unset (0) threshold is written back as the string "undefined", while a set one is written
  // as a number.
  EXPECT_EQ(j["autoCompactionSettings"]["databaseFragmentationThreshold"]["size"], "undefined");
  EXPECT_EQ(j["autoCompactionSettings"]["viewFragmentationThreshold"]["size"], 1048576);
  // "3E+00" from the form is read as the number 3.0.
  EXPECT_EQ(j["purgeInterval"], 3.0);
  EXPECT_EQ(j["saslPassword"], "pw");
}

// Each form lacks or breaks exactly one field: no name, a name with a space, an unknown type, no
// quota, quota 0, 4 replicas, 0 threads, an unknown eviction policy or conflict type, and a 1%
// fragmentation threshold. The error key is the server's field name, which for the conflict type
// differs from the form key.
TEST(BucketFormTest, RefusedFormsNameTheField) {
  struct Case {
    FormValues form;
    std::string field;
  } cases[] = {
      {{{"bucketType", "durabin"}, {"ramQuotaMB", "256"}}, "name"},
      {{{"name", "a b"}, {"bucketType", "durabin"}, {"ramQuotaMB", "256"}}, "name"},
      {{{"name", "b"}, {"bucketType", "couch"}, {"ramQuotaMB", "256"}}, "bucketType"},
      {{{"name", "b"}, {"bucketType", "durabin"}}, "ramQuotaMB"},
      {{{"name", "b"}, {"bucketType", "durabin"}, {"ramQuotaMB", "0"}}, "ramQuotaMB"},
      {{{"name", "b"}, {"bucketType", "durabin"}, {"ramQuotaMB", "256"}, {"replicaNumber", "4"}},
       "replicaNumber"},
      {{{"name", "b"}, {"bucketType", "durabin"}, {"ramQuotaMB", "256"}, {"threadsNumber", "0"}},
       "threadsNumber"},
      {{{"name", "b"}, {"bucketType", "durabin"}, {"ramQuotaMB", "256"}, {"evictionPolicy", "x"}},
       "evictionPolicy"},
      {{{"name", "b"},
        {"bucketType", "durabin"},
        {"ramQuotaMB", "256"},
        {"conflictResolution", "x"}},
       "conflictResolutionType"},
      {{{"name", "b"},
        {"bucketType", "durabin"},
        {"ramQuotaMB", "256"},
        {"autoCompactionDefined", "true"},
        {"parallelDBAndViewCompaction", "false"},
        {"databaseFragmentationThreshold[percentage]", "1"}},
       "databaseFragmentationThreshold[percentage]"},
  };
  for (const auto& c : cases) {
    auto [s, errors] = ApplyBucketForm(c.form, nullptr);
    // Only checks that the expected field is named. Other fields may be refused alongside it.
    EXPECT_EQ(errors.count(c.field), 1u) << c.field << " " << FormErrorsBody(errors).dump();
  }
}

TEST(BucketFormTest, EditKeepsUnsentFieldsAndRefusesTypeChanges) {
  // The base bucket is made through the create path so that it carries every default.
  auto [base, e0] = ApplyBucketForm(Minimal("b"), nullptr);
  ASSERT_TRUE(e0.empty());
  // The password is set directly on the base, so its survival shows that fields missing from the
  // edit form keep their old values.
  base.sasl_password = "secret";
  auto [edited, e1] = ApplyBucketForm({{"replicaNumber", "0"}, {"flushEnabled", "1"}}, &base);
  ASSERT_TRUE(e1.empty());
  EXPECT_EQ(edited.replica_number, 0);
  EXPECT_TRUE(edited.flush_enabled);
  EXPECT_EQ(edited.sasl_password, "secret");
  EXPECT_EQ(edited.ram_quota_mb, 256);

  // On edit, a changed type, conflict type or name is refused under that field's name.
  auto [x, e2] = ApplyBucketForm({{"bucketType", "ephemeral"}}, &base);
  EXPECT_EQ(e2.count("bucketType"), 1u);
  auto [y, e3] = ApplyBucketForm({{"conflictResolution", "lww"}}, &base);
  EXPECT_EQ(e3.count("conflictResolutionType"), 1u);
  auto [z, e4] = ApplyBucketForm({{"name", "other"}}, &base);
  EXPECT_EQ(e4.count("name"), 1u);
  // The client's edit form always carries the unchanged name, type and conflict type.
  auto [w, e5] = ApplyBucketForm(
      {{"name", "b"}, {"bucketType", "durabin"}, {"conflictResolution", "seqno"}}, &base);
  EXPECT_TRUE(e5.empty());
}

// An ephemeral bucket's form carries "purgeInterval" twice. The one before "autoCompactionDefined"
// is the bucket's own purge interval (0.5) and the one after it belongs to compaction (2.0).
TEST(BucketFormTest, EphemeralTakesTheFirstPurgeIntervalAndCompactionTheLast) {
  FormValues form = {{"name", "e"},
                     {"bucketType", "ephemeral"},
                     {"ramQuotaMB", "100"},
                     {"evictionPolicy", "nruEviction"},
                     {"purgeInterval", "5E-01"},
                     {"autoCompactionDefined", "true"},
                     {"parallelDBAndViewCompaction", "true"},
                     {"purgeInterval", "2E+00"}};
  auto [s, errors] = ApplyBucketForm(form, nullptr);
  ASSERT_TRUE(errors.empty()) << FormErrorsBody(errors).dump();
  EXPECT_DOUBLE_EQ(s.ephemeral_purge_interval, 0.5);
  ASSERT_TRUE(s.auto_compaction.has_value());
  EXPECT_DOUBLE_EQ(s.auto_compaction->purge_interval, 2.0);
  nlohmann::json j;
  RenderBucketSettings(s, j);
  EXPECT_EQ(j["purgeInterval"], 0.5);
  EXPECT_EQ(j["evictionPolicy"], "nruEviction");
  // For this ephemeral bucket the rendered compaction member is false even though the settings
  // hold compaction values.
  EXPECT_EQ(j["autoCompactionSettings"], false);
}

// A bare memcached bucket with every other field left at its default must still render every
// member in the list.
TEST(BucketFormTest, RenderedDefaultsCarryTheRequiredMembers) {
  BucketSettings s;
  s.name = "m";
  s.bucket_type = "memcached";
  nlohmann::json j;
  RenderBucketSettings(s, j);
  for (const char* key :
       {"name", "bucketType", "saslPassword", "proxyPort", "replicaIndex", "replicaNumber",
        "threadsNumber", "evictionPolicy", "conflictResolutionType", "quota", "controllers",
        "autoCompactionSettings"}) {
    EXPECT_TRUE(j.contains(key)) << key;
  }
  // With flush off by default, the controllers object has no flush link, unlike the flush-enabled
  // bucket in the first test.
  EXPECT_FALSE(j["controllers"].contains("flush"));
  EXPECT_EQ(j["autoCompactionSettings"], false);
}

}  // namespace
}  // namespace testcluster
