/*
 * Turns a bucket form (key and value pairs, where a key may repeat) into BucketSettings for a new
 * bucket or an update of an existing one, and renders and stores those settings as JSON.
 * ApplyBucketForm reads the fields in a fixed order. It settles the bucket type before anything
 * that depends on it, then hands the auto-compaction fields to ParseAutoCompaction. Problems are
 * gathered into FormErrors, keyed by form field, rather than ending the parse. SettingsToJson and
 * SettingsFromJson share one stored shape, while RenderBucketSettings builds a separate listing
 * shape that spells an unset threshold as "undefined".
 */
#include "testing/cluster/bucket_settings.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <type_traits>

namespace testcluster {
namespace {

// The whole text must be one integer. "12x" fails because ptr stops before the end, and a value
// out of the range of long fails through ec. from_chars takes a leading '-' but not '+' or blanks.
bool ParseLong(const std::string& text, long* out) {
  if (text.empty()) return false;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

// strtod skips leading blanks and reads forms such as "1e-3", but any trailing character fails the
// end check. Values like "inf" and "nan" parse but fail isfinite.
bool ParseDouble(const std::string& text, double* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  *out = std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size() && std::isfinite(*out);
}

// Holds a reference, so the FormValues passed in must outlive the Form. Each lookup is a linear
// scan in form order.
class Form {
 public:
  explicit Form(const FormValues& values) : values_(values) {}

  // The first value of a repeated key, or null when the key is absent.
  const std::string* Get(const std::string& key) const {
    for (const auto& [k, v] : values_) {
      if (k == key) return &v;
    }
    return nullptr;
  }
  // Every value of the key, in form order, for fields such as purgeInterval that may appear twice.
  std::vector<std::string> All(const std::string& key) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : values_) {
      if (k == key) out.push_back(v);
    }
    return out;
  }

 private:
  const FormValues& values_;
};

// "true"/"1" and "false"/"0", as the cluster's forms take them.
bool ParseBool(const std::string& text, bool* out) {
  if (text == "true" || text == "1") {
    *out = true;
    return true;
  }
  if (text == "false" || text == "0") {
    *out = false;
    return true;
  }
  return false;
}

// An absent field or "undefined" means unset and stores 0, which Threshold renders back as
// "undefined". On a bad value `out` keeps what it had and only an error is recorded. A percentage
// must be within 2..100 and a size must be 1 or more.
void ParseThreshold(const Form& form, const std::string& key, bool percentage, long* out,
                    FormErrors& errors) {
  const std::string* v = form.Get(key);
  if (v == nullptr || *v == "undefined") {
    *out = 0;
    return;
  }
  long n = 0;
  if (percentage) {
    if (!ParseLong(*v, &n) || n < 2 || n > 100) {
      errors[key] = "database fragmentation must be an integer between 2 and 100";
      return;
    }
  } else if (!ParseLong(*v, &n) || n < 1) {
    errors[key] = "database fragmentation size must be an integer greater than 0";
    return;
  }
  *out = n;
}

// Without autoCompactionDefined the existing auto-compaction settings stay as they are, and
// "false" removes them. "true" builds a fresh AutoCompaction that replaces the old one whole, even
// when some of its fields were recorded as errors.
void ParseAutoCompaction(const Form& form, bool ephemeral, BucketSettings& s, FormErrors& errors) {
  const std::string* defined = form.Get("autoCompactionDefined");
  if (defined == nullptr) return;
  bool on = false;
  if (!ParseBool(*defined, &on)) {
    errors["autoCompactionDefined"] = "autoCompactionDefined is invalid";
    return;
  }
  if (!on) {
    s.auto_compaction.reset();
    return;
  }
  AutoCompaction ac;
  const std::string* parallel = form.Get("parallelDBAndViewCompaction");
  if (parallel == nullptr || !ParseBool(*parallel, &ac.parallel_db_and_view)) {
    errors["parallelDBAndViewCompaction"] = "parallelDBAndViewCompaction is missing or invalid";
  }
  ParseThreshold(form, "databaseFragmentationThreshold[percentage]", true, &ac.db_frag_percentage,
                 errors);
  ParseThreshold(form, "databaseFragmentationThreshold[size]", false, &ac.db_frag_size, errors);
  ParseThreshold(form, "viewFragmentationThreshold[percentage]", true, &ac.view_frag_percentage,
                 errors);
  ParseThreshold(form, "viewFragmentationThreshold[size]", false, &ac.view_frag_size, errors);
  // An ephemeral bucket's own purge interval comes first; the compaction one is the last value.
  std::vector<std::string> purges = form.All("purgeInterval");
  // Example: an ephemeral bucket sending "0.5" and "3" gives the compaction interval "3". An
  // ephemeral bucket sending one value skips this step, since that value is the bucket's own. Any
  // other bucket type uses its single value.
  if (!purges.empty() && !(ephemeral && purges.size() == 1)) {
    if (!ParseDouble(purges.back(), &ac.purge_interval) || ac.purge_interval < 0.04 ||
        ac.purge_interval > 60) {
      errors["purgeInterval"] = "metadata purge interval must be a number between 0.04 and 60";
    }
  }
  // The order matters to the loop below: indices 0 and 1 are hours (limit 23), 2 and 3 are minutes
  // (limit 59), and 4 is the boolean.
  static const char* kPeriodKeys[] = {
      "allowedTimePeriod[fromHour]", "allowedTimePeriod[toHour]", "allowedTimePeriod[fromMinute]",
      "allowedTimePeriod[toMinute]", "allowedTimePeriod[abortOutside]"};
  int present = 0;
  for (const char* k : kPeriodKeys) present += form.Get(k) != nullptr ? 1 : 0;
  // The time period is all or nothing: all five members set it, some of them is an error, and none
  // leaves it unset.
  if (present == 5) {
    AllowedTimePeriod p;
    long v[4] = {0, 0, 0, 0};
    for (int i = 0; i < 4; ++i) {
      long limit = i < 2 ? 23 : 59;
      if (!ParseLong(*form.Get(kPeriodKeys[i]), &v[i]) || v[i] < 0 || v[i] > limit) {
        errors[kPeriodKeys[i]] =
            i < 2 ? "must be an integer between 0 and 23" : "must be an integer between 0 and 59";
      }
    }
    p.from_hour = static_cast<int>(v[0]);
    p.to_hour = static_cast<int>(v[1]);
    p.from_minute = static_cast<int>(v[2]);
    p.to_minute = static_cast<int>(v[3]);
    if (!ParseBool(*form.Get(kPeriodKeys[4]), &p.abort_outside)) {
      errors[kPeriodKeys[4]] = "must be true or false";
    }
    ac.allowed_time_period = p;
  } else if (present != 0) {
    errors["allowedTimePeriod"] = "allowedTimePeriod must have every one of its members";
  }
  s.auto_compaction = ac;
}

}  // namespace

// An explicit policy wins. Otherwise an ephemeral bucket gets "noEviction", a memcached bucket
// gets an empty string, and any other type, "durabin" included, gets "valueOnly".
std::string BucketSettings::EffectiveEvictionPolicy() const {
  if (!eviction_policy.empty()) return eviction_policy;
  if (bucket_type == "ephemeral") return "noEviction";
  if (bucket_type == "memcached") return "";
  return "valueOnly";
}

// Accepts 1 to 100 characters from ASCII letters, digits and "_.-%", not starting with a period.
// For example "a.b%c" passes, while ".a" and "a b" fail.
bool ValidBucketName(const std::string& name) {
  if (name.empty() || name.size() > 100 || name[0] == '.') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '.' || c == '-' || c == '%';
    if (!ok) return false;
  }
  return true;
}

// A null `existing` means create. Otherwise the result starts as a copy of `existing`, so fields
// the form leaves out keep their values. The settings come back even when errors is not empty, so
// a caller must check errors before using them. A later error for the same key overwrites an
// earlier one.
std::pair<BucketSettings, FormErrors> ApplyBucketForm(const FormValues& values,
                                                      const BucketSettings* existing) {
  Form form(values);
  FormErrors errors;
  BucketSettings s = existing != nullptr ? *existing : BucketSettings();
  const bool create = existing == nullptr;

  if (const std::string* name = form.Get("name")) {
    if (create) {
      if (name->empty()) {
        errors["name"] = "Bucket name needs to be specified";
      } else if (!ValidBucketName(*name)) {
        errors["name"] =
            "Bucket name can only contain characters in range A-Z, a-z, 0-9 as well as "
            "underscore, period, dash & percent. Consult the documentation.";
      }
      // The name is stored even when invalid. The error entry is what marks it as rejected.
      s.name = *name;
    } else if (*name != existing->name) {
      errors["name"] = "Bucket name cannot be changed";
    }
  } else if (create) {
    errors["name"] = "Bucket name needs to be specified";
  }

  // The type is read before the fields that depend on it. On an update it can only be repeated
  // unchanged, so a rejected or missing type leaves the existing or default type in place.
  if (const std::string* type = form.Get("bucketType")) {
    const std::string& t = *type;
    if (t != "durabin" && t != "ephemeral" && t != "memcached") {
      errors["bucketType"] = "invalid bucket type";
    } else if (!create && t != existing->bucket_type) {
      errors["bucketType"] = "Cannot change bucket type.";
    } else {
      s.bucket_type = t;
    }
  }
  const bool ephemeral = s.bucket_type == "ephemeral";

  // "abc" gets the first message. "-5" and "99" parse but fall under the 100 MB minimum.
  if (const std::string* ram = form.Get("ramQuotaMB")) {
    long mb = 0;
    if (!ParseLong(*ram, &mb)) {
      errors["ramQuotaMB"] = "The RAM Quota must be specified and must be a positive integer.";
    } else if (mb < 100) {
      errors["ramQuotaMB"] = "RAM quota cannot be less than 100 MB";
    } else {
      s.ram_quota_mb = mb;
    }
  } else if (create) {
    errors["ramQuotaMB"] = "The RAM Quota must be specified and must be a positive integer.";
  }

  // A proxy port of 0 stands for "sasl". RenderBucketSettings derives authType back from
  // proxy_port being non-zero. "none" needs a port within 1025..65535, and only then clears the
  // password.
  if (const std::string* auth = form.Get("authType")) {
    if (*auth == "sasl") {
      s.proxy_port = 0;
      if (const std::string* pw = form.Get("saslPassword")) s.sasl_password = *pw;
    } else if (*auth == "none") {
      long port = 0;
      const std::string* p = form.Get("proxyPort");
      if (p == nullptr || !ParseLong(*p, &port) || port < 1025 || port > 65535) {
        errors["proxyPort"] = "The proxy port must be a number between 1025 and 65535";
      } else {
        s.proxy_port = port;
        s.sasl_password.clear();
      }
    } else {
      errors["authType"] = "invalid authType";
    }
  } else if (const std::string* pw = form.Get("saslPassword")) {
    s.sasl_password = *pw;
  }

  if (const std::string* ri = form.Get("replicaIndex")) {
    if (!ParseBool(*ri, &s.replica_index))
      errors["replicaIndex"] = "replicaIndex can only be 1 or 0";
  }
  // Example: "-1" or "x" gets the first message, "4" the second, and "0" through "3" are stored.
  if (const std::string* rn = form.Get("replicaNumber")) {
    long n = 0;
    if (!ParseLong(*rn, &n) || n < 0) {
      errors["replicaNumber"] =
          "The replica number must be specified and must be a non-negative integer.";
    } else if (n > 3) {
      errors["replicaNumber"] = "Replica number larger than 3 is not supported.";
    } else {
      s.replica_number = n;
    }
  }
  if (const std::string* tn = form.Get("threadsNumber")) {
    long n = 0;
    if (!ParseLong(*tn, &n) || n < 2 || n > 8) {
      errors["threadsNumber"] = "The number of threads must be an integer between 2 and 8";
    } else {
      s.threads_number = n;
    }
  }
  // The accepted policies depend on the type already settled above. For any other type the value
  // is ignored without an error.
  if (const std::string* ev = form.Get("evictionPolicy")) {
    if (s.bucket_type == "ephemeral") {
      if (*ev != "noEviction" && *ev != "nruEviction") {
        errors["evictionPolicy"] =
            "Eviction policy must be either 'noEviction' or 'nruEviction' for ephemeral buckets";
      } else {
        s.eviction_policy = *ev;
      }
    } else if (s.bucket_type == "durabin") {
      if (*ev != "valueOnly" && *ev != "fullEviction") {
        errors["evictionPolicy"] =
            "Eviction policy must be either 'valueOnly' or 'fullEviction' for durabin buckets";
      } else {
        s.eviction_policy = *ev;
      }
    }
  }
  // conflictResolutionType takes precedence over conflictResolution. An error from either is
  // recorded under conflictResolutionType.
  const std::string* cr = form.Get("conflictResolutionType");
  if (cr == nullptr) cr = form.Get("conflictResolution");
  if (cr != nullptr) {
    if (*cr != "seqno" && *cr != "lww") {
      errors["conflictResolutionType"] = "Conflict resolution type must be 'seqno' or 'lww'";
    } else if (!create && *cr != existing->conflict_resolution) {
      errors["conflictResolutionType"] = "Conflict resolution type not allowed in update bucket";
    } else {
      s.conflict_resolution = *cr;
    }
  }
  if (const std::string* fl = form.Get("flushEnabled")) {
    if (!ParseBool(*fl, &s.flush_enabled))
      errors["flushEnabled"] = "flushEnabled can only be 1 or 0";
  }
  // An ephemeral bucket's own interval is the first purgeInterval value. Its lower bound, 0.0007,
  // is below the 0.04 that the compaction interval allows.
  if (ephemeral) {
    std::vector<std::string> purges = form.All("purgeInterval");
    if (!purges.empty()) {
      double d = 0;
      if (!ParseDouble(purges.front(), &d) || d < 0.0007 || d > 60) {
        errors["purgeInterval"] = "metadata purge interval must be a number between 0.0007 and 60";
      } else {
        s.ephemeral_purge_interval = d;
      }
    }
  }
  // Runs last, so that it sees the settled bucket type and can build on the settings applied
  // above.
  ParseAutoCompaction(form, ephemeral, s, errors);
  return {s, errors};
}

// The body always carries an empty ramSummary, and its errors object is empty when there are no
// errors.
nlohmann::json FormErrorsBody(const FormErrors& errors) {
  nlohmann::json body = {{"errors", nlohmann::json::object()},
                         {"summaries", {{"ramSummary", nlohmann::json::object()}}}};
  for (const auto& [k, v] : errors) body["errors"][k] = v;
  return body;
}

namespace {

// 0 is the unset value that ParseThreshold stores, so it is shown as "undefined".
nlohmann::json Threshold(long percentage, long size) {
  nlohmann::json t = nlohmann::json::object();
  t["percentage"] = percentage == 0 ? nlohmann::json("undefined") : nlohmann::json(percentage);
  t["size"] = size == 0 ? nlohmann::json("undefined") : nlohmann::json(size);
  return t;
}

}  // namespace

void RenderBucketSettings(const BucketSettings& s, nlohmann::json& out) {
  // Megabytes times 1048576 gives bytes, so 100 MB gives 104857600. The product is computed in
  // long long, and ram and rawRAM carry the same value.
  const long long raw = static_cast<long long>(s.ram_quota_mb) * 1048576LL;
  out["name"] = s.name;
  out["bucketType"] = s.bucket_type;
  out["authType"] = s.proxy_port != 0 ? "none" : "sasl";
  out["saslPassword"] = s.sasl_password;
  out["proxyPort"] = s.proxy_port;
  out["replicaIndex"] = s.replica_index;
  out["replicaNumber"] = s.replica_number;
  out["threadsNumber"] = s.threads_number;
  out["evictionPolicy"] = s.EffectiveEvictionPolicy();
  out["conflictResolutionType"] = s.conflict_resolution;
  out["quota"] = {{"ram", raw}, {"rawRAM", raw}};
  nlohmann::json controllers = {
      {"compactAll", "/pools/default/buckets/" + s.name + "/controller/compactBucket"},
      {"compactDB", "/pools/default/buckets/default/" + s.name + "/controller/compactDatabases"},
      {"purgeDeletes", "/pools/default/buckets/" + s.name + "/controller/unsafePurgeBucket"},
      {"startRecovery", "/pools/default/buckets/" + s.name + "/controller/startRecovery"}};
  // The flush controller is listed only for buckets with flushing enabled.
  if (s.flush_enabled) {
    controllers["flush"] = "/pools/default/buckets/" + s.name + "/controller/doFlush";
  }
  out["controllers"] = controllers;
  // An ephemeral bucket shows its own purge interval and never shows auto-compaction, whatever
  // auto_compaction holds.
  if (s.bucket_type == "ephemeral") {
    out["purgeInterval"] = s.ephemeral_purge_interval;
    out["autoCompactionSettings"] = false;
    return;
  }
  // Without auto-compaction no purgeInterval key is written.
  if (!s.auto_compaction) {
    out["autoCompactionSettings"] = false;
    return;
  }
  const AutoCompaction& ac = *s.auto_compaction;
  nlohmann::json acj = {
      {"parallelDBAndViewCompaction", ac.parallel_db_and_view},
      {"databaseFragmentationThreshold", Threshold(ac.db_frag_percentage, ac.db_frag_size)},
      {"viewFragmentationThreshold", Threshold(ac.view_frag_percentage, ac.view_frag_size)}};
  if (ac.allowed_time_period) {
    const AllowedTimePeriod& p = *ac.allowed_time_period;
    acj["allowedTimePeriod"] = {{"fromHour", p.from_hour},
                                {"toHour", p.to_hour},
                                {"fromMinute", p.from_minute},
                                {"toMinute", p.to_minute},
                                {"abortOutside", p.abort_outside}};
  }
  out["autoCompactionSettings"] = acj;
  out["purgeInterval"] = ac.purge_interval;
}

// The stored shape. Name, type, password and replica count are left out because SettingsFromJson
// takes them as arguments. The raw eviction_policy is stored, not the effective one, so an empty
// policy stays empty, and unset thresholds are stored as 0.
nlohmann::json SettingsToJson(const BucketSettings& s) {
  nlohmann::json j = {{"ramQuotaMB", s.ram_quota_mb},
                      {"replicaIndex", s.replica_index},
                      {"threadsNumber", s.threads_number},
                      {"evictionPolicy", s.eviction_policy},
                      {"conflictResolutionType", s.conflict_resolution},
                      {"flushEnabled", s.flush_enabled},
                      {"proxyPort", s.proxy_port},
                      {"purgeInterval", s.ephemeral_purge_interval}};
  if (s.auto_compaction) {
    const AutoCompaction& ac = *s.auto_compaction;
    nlohmann::json acj = {{"parallelDBAndViewCompaction", ac.parallel_db_and_view},
                          {"databaseFragmentationThreshold",
                           {{"percentage", ac.db_frag_percentage}, {"size", ac.db_frag_size}}},
                          {"viewFragmentationThreshold",
                           {{"percentage", ac.view_frag_percentage}, {"size", ac.view_frag_size}}},
                          {"purgeInterval", ac.purge_interval}};
    if (ac.allowed_time_period) {
      const AllowedTimePeriod& p = *ac.allowed_time_period;
      acj["allowedTimePeriod"] = {{"fromHour", p.from_hour},
                                  {"toHour", p.to_hour},
                                  {"fromMinute", p.from_minute},
                                  {"toMinute", p.to_minute},
                                  {"abortOutside", p.abort_outside}};
    }
    j["autoCompaction"] = acj;
  }
  return j;
}

namespace {

// A non-object `j`, a missing key or a value of another JSON type leaves *out unchanged, so the
// field keeps its default. Number keys accept any JSON number and convert it to T.
template <typename T>
void Read(const nlohmann::json& j, const char* key, T* out) {
  if (!j.is_object()) return;
  auto it = j.find(key);
  if (it == j.end()) return;
  if constexpr (std::is_same_v<T, bool>) {
    if (it->is_boolean()) *out = it->template get<bool>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (it->is_string()) *out = it->template get<std::string>();
  } else {
    if (it->is_number()) *out = it->template get<T>();
  }
}

}  // namespace

// Reads what SettingsToJson writes. Every field absent from `j` keeps the BucketSettings default.
BucketSettings SettingsFromJson(const std::string& name, const std::string& bucket_type,
                                const std::string& password, long replicas,
                                const nlohmann::json& j) {
  BucketSettings s;
  s.name = name;
  s.bucket_type = bucket_type;
  s.sasl_password = password;
  s.replica_number = replicas;
  Read(j, "ramQuotaMB", &s.ram_quota_mb);
  Read(j, "replicaIndex", &s.replica_index);
  Read(j, "threadsNumber", &s.threads_number);
  Read(j, "evictionPolicy", &s.eviction_policy);
  Read(j, "conflictResolutionType", &s.conflict_resolution);
  Read(j, "flushEnabled", &s.flush_enabled);
  Read(j, "proxyPort", &s.proxy_port);
  Read(j, "purgeInterval", &s.ephemeral_purge_interval);
  // contains is checked before each const operator[], since nlohmann::json's const operator[]
  // requires the key to exist.
  if (j.is_object() && j.contains("autoCompaction") && j["autoCompaction"].is_object()) {
    const nlohmann::json& a = j["autoCompaction"];
    AutoCompaction ac;
    Read(a, "parallelDBAndViewCompaction", &ac.parallel_db_and_view);
    // A threshold value that is not an object is passed on as it is, and Read ignores it.
    if (a.contains("databaseFragmentationThreshold")) {
      Read(a["databaseFragmentationThreshold"], "percentage", &ac.db_frag_percentage);
      Read(a["databaseFragmentationThreshold"], "size", &ac.db_frag_size);
    }
    if (a.contains("viewFragmentationThreshold")) {
      Read(a["viewFragmentationThreshold"], "percentage", &ac.view_frag_percentage);
      Read(a["viewFragmentationThreshold"], "size", &ac.view_frag_size);
    }
    Read(a, "purgeInterval", &ac.purge_interval);
    if (a.contains("allowedTimePeriod") && a["allowedTimePeriod"].is_object()) {
      const nlohmann::json& p = a["allowedTimePeriod"];
      AllowedTimePeriod t;
      Read(p, "fromHour", &t.from_hour);
      Read(p, "toHour", &t.to_hour);
      Read(p, "fromMinute", &t.from_minute);
      Read(p, "toMinute", &t.to_minute);
      Read(p, "abortOutside", &t.abort_outside);
      ac.allowed_time_period = t;
    }
    s.auto_compaction = ac;
  }
  return s;
}

}  // namespace testcluster
