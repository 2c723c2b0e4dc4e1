/*
 * Implements the bucket and version REST calls of RestClient. Listing settings first decodes the
 * answer into raw elements and then unmarshals each element; the single-bucket lookup fetches that
 * whole list and filters it by name. Creating and editing post the form-encoded settings and then
 * poll the bucket until every node reports healthy or the readiness limit runs out. GetVersion
 * reduces the nodes' versions to a minimum and a Mixed flag.
 */
#include <thread>

#include "backup/norvelle/rest_client.h"
#include "backup/norvelle/version_compare.h"
#include "backup/utils/duration.h"
#include "backup/utils/url.h"
#include "nvjson/record.h"

namespace backup::norvelle {

using utils::Error;
using utils::MakeError;
using utils::Result;

namespace {

// Minimal answer shapes: only the fields listed in the JsonFields tables below are read, and
// anything else in the body is ignored.
struct NodeStatus {
  std::string status;
};
struct ReadinessAnswer {
  std::vector<NodeStatus> nodes;
};
struct NodeVersion {
  std::string version;
};
struct VersionAnswer {
  std::vector<NodeVersion> nodes;
};

// Field tables for the answer shapes, each built once on first use.
const nvjson::Fields<NodeStatus>& JsonFields(const NodeStatus*) {
  static const nvjson::Fields<NodeStatus> fields{nvjson::Field("status", &NodeStatus::status)};
  return fields;
}
const nvjson::Fields<ReadinessAnswer>& JsonFields(const ReadinessAnswer*) {
  static const nvjson::Fields<ReadinessAnswer> fields{
      nvjson::Field("nodes", &ReadinessAnswer::nodes)};
  return fields;
}
const nvjson::Fields<NodeVersion>& JsonFields(const NodeVersion*) {
  static const nvjson::Fields<NodeVersion> fields{nvjson::Field("version", &NodeVersion::version)};
  return fields;
}
const nvjson::Fields<VersionAnswer>& JsonFields(const VersionAnswer*) {
  static const nvjson::Fields<VersionAnswer> fields{nvjson::Field("nodes", &VersionAnswer::nodes)};
  return fields;
}

// Drops the build suffix, so "7.1.3-1234" becomes "7.1.3". With no dash, find returns npos and the
// whole string is kept.
std::string ShortVersion(const std::string& full) { return full.substr(0, full.find('-')); }

}  // namespace

Result<std::vector<value::BucketSettings>> RestClient::GetBucketsSettings() const {
  const std::string url = host_ + "/pools/default/buckets";
  auto response = ExecuteGet(url);
  if (!response.ok()) return response.error();
  std::vector<nvjson::RawValue> elements;
  // Decoding into raw elements first lets a body that is not a list fail as a RestClientError. A
  // bad element instead returns the unmarshal error as it stands.
  if (Error err = nvjson::DecodeRecord(response->body, &elements)) {
    return MakeError<RestClientError>("GET", utils::RedactUrlText(url), err);
  }
  std::vector<value::BucketSettings> out;
  out.reserve(elements.size());
  for (const auto& element : elements) {
    auto settings = value::UnmarshalBucketSettingsFromRest(element.text);
    if (!settings.ok()) return settings.error();
    out.push_back(std::move(settings).value());
  }
  return out;
}

// Each call fetches the full list. No matching name gives BucketNotFoundError.
Result<value::BucketSettings> RestClient::GetBucketSettings(const std::string& bucket) const {
  auto all = GetBucketsSettings();
  if (!all.ok()) return all.error();
  for (auto& settings : *all) {
    if (settings.Name == bucket) return std::move(settings);
  }
  return MakeError<BucketNotFoundError>(bucket);
}

Error RestClient::CreateBucket(const std::string& bucket,
                               const value::BucketSettings& settings) const {
  return PostBucket(host_ + "/pools/default/buckets", bucket, settings);
}

Error RestClient::EditBucket(const std::string& bucket,
                             const value::BucketSettings& settings) const {
  return PostBucket(host_ + "/pools/default/buckets/" + utils::PathEscape(bucket), bucket,
                    settings);
}

Error RestClient::PostBucket(const std::string& url, const std::string& bucket,
                             const value::BucketSettings& settings) const {
  RestRequest request;
  request.method = "POST";
  request.url = url;
  request.body = settings.FormEncoded();
  request.content_type = "application/x-www-form-urlencoded";
  if (auto response = ExecuteRequest(request); !response.ok()) return response.error();

  // A bucket that never becomes healthy must not hold the transfer forever.
  const auto deadline = std::chrono::steady_clock::now() + readiness_limit_;
  while (!IsBucketReady(bucket)) {
    if (std::chrono::steady_clock::now() + readiness_interval_ > deadline) {
      return utils::NewError("Bucket `" + bucket + "` was not ready after " +
                             utils::FormatDuration(readiness_limit_));
    }
    std::this_thread::sleep_for(readiness_interval_);
  }
  return Error();
}

bool RestClient::IsBucketReady(const std::string& bucket) const {
  auto response = ExecuteGet(host_ + "/pools/default/buckets/" + utils::PathEscape(bucket));
  // A failed request, a status other than 200, a body that does not decode, an empty node list or
  // any node that is not "healthy" all count as not ready. No error escapes, so the caller simply
  // polls again.
  if (!response.ok() || response->status != 200) return false;
  ReadinessAnswer answer;
  if (nvjson::DecodeRecord(response->body, &answer)) return false;
  if (answer.nodes.empty()) return false;
  for (const auto& node : answer.nodes) {
    if (node.status != "healthy") return false;
  }
  return true;
}

Result<value::ServerVersion> RestClient::GetVersion() const {
  const std::string url = host_ + "/pools/default";
  auto response = ExecuteGet(url);
  if (!response.ok()) return response.error();
  const std::string shown = utils::RedactUrlText(url);
  VersionAnswer answer;
  if (Error err = nvjson::DecodeRecord(response->body, &answer)) {
    return MakeError<RestClientError>("GET", shown, err);
  }
  // An empty node list is reported as a RestClientError rather than leaving MinVersion empty.
  if (answer.nodes.empty()) {
    return MakeError<RestClientError>("GET", shown,
                                      utils::NewError("the cluster reported no node versions"));
  }
  value::ServerVersion version;
  // The minimum starts at the first node. Mixed is set only when a later node is strictly lower
  // than the minimum so far: ["5.5.0", "4.6.3"] gives Mixed true, while ["4.6.3", "5.5.0"] gives
  // false.
  version.MinVersion = ShortVersion(answer.nodes[0].version);
  for (const auto& node : answer.nodes) {
    version.All.push_back(node.version);
    std::string short_version = ShortVersion(node.version);
    if (CompareVersions(short_version, version.MinVersion) < 0) {
      version.MinVersion = std::move(short_version);
      version.Mixed = true;
    }
  }
  return version;
}

}  // namespace backup::norvelle
