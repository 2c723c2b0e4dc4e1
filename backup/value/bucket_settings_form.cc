#include <charconv>
#include <cmath>
#include <string>

#include "backup/utils/url.h"
#include "backup/value/bucket_settings.h"

namespace backup::value {
namespace {

// Scientific notation with an upper-case E, the shortest mantissa that reads back
// to the same double and at least two exponent digits: 3E+00, 5E-01, 1.25E+00.
std::string ExponentForm(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string out(buf, res.ptr);
  for (char& c : out) {
    if (c == 'e') c = 'E';
  }
  return out;
}

std::string Threshold(int64_t v) { return v == 0 ? "undefined" : std::to_string(v); }

const char* Bool01(bool b) { return b ? "1" : "0"; }
const char* BoolText(bool b) { return b ? "true" : "false"; }

}  // namespace

std::string BucketSettings::FormEncoded() const {
  utils::Values form;
  form.Add("name", Name);
  form.Add("bucketType", BucketType);
  if (ProxyPort != 0) {
    form.Add("proxyPort", std::to_string(ProxyPort));
    form.Add("authType", "none");
  } else {
    form.Add("saslPassword", Password);
    form.Add("authType", "sasl");
  }
  form.Add("replicaIndex", Bool01(ReplicaIndex));
  form.Add("replicaNumber", std::to_string(ReplicaNumber));
  form.Add("threadsNumber", std::to_string(ThreadsNumber));
  form.Add("evictionPolicy", EvictionPolicy);
  form.Add("conflictResolution", ConflictRes.empty() ? std::string("seqno") : ConflictRes);
  form.Add("ramQuotaMB", std::to_string(RAMQuota));
  form.Add("flushEnabled", Bool01(FlushEnabled));
  if (BucketType == "ephemeral") form.Add("purgeInterval", ExponentForm(EphemeralPurgeInterval));
  if (ACSettings) {
    const AutoCompactionSettings& ac = *ACSettings;
    form.Add("autoCompactionDefined", "true");
    form.Add("parallelDBAndViewCompaction", BoolText(ac.ParallelDBAndViewCompaction));
    form.Add("databaseFragmentationThreshold[percentage]",
             Threshold(ac.DBFragThreshold.Percentage));
    form.Add("databaseFragmentationThreshold[size]", Threshold(ac.DBFragThreshold.Size));
    form.Add("viewFragmentationThreshold[percentage]", Threshold(ac.ViewFragThreshold.Percentage));
    form.Add("viewFragmentationThreshold[size]", Threshold(ac.ViewFragThreshold.Size));
    form.Add("purgeInterval", ExponentForm(ac.PurgeInterval));
    if (ac.AllowedTimePeriod) {
      const AllowedTimePeriodSettings& tp = *ac.AllowedTimePeriod;
      form.Add("allowedTimePeriod[abortOutside]", BoolText(tp.AbortOutside));
      form.Add("allowedTimePeriod[toMinute]", std::to_string(tp.ToMinute));
      form.Add("allowedTimePeriod[toHour]", std::to_string(tp.ToHour));
      form.Add("allowedTimePeriod[fromMinute]", std::to_string(tp.FromMinute));
      form.Add("allowedTimePeriod[fromHour]", std::to_string(tp.FromHour));
    }
  }
  return form.Encode();
}

}  // namespace backup::value
