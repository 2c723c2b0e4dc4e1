/*
 * Turns a JSON test-cluster configuration into TestClusterOptions. ParseClusterConfig walks the
 * top-level members in a fixed order (nodes, buckets, users, faults, then scalar switches) and
 * hands each list item to ParseNode, ParseBucket (which calls ParseDocument for each document) or
 * ParseFaults. Every read goes through Get, so a missing or null member leaves the field's
 * existing value and only a wrong type fails. The first failure stops the walk and leaves a
 * message naming the path, such as "buckets[2].documents[0]", in *error; anything already written
 * to *out stays there. A bucket's documents, design documents and indexes are filed under the
 * bucket's name in maps of the options, not in its BucketSpec.
 */
#include "testing/cluster/cluster_config.h"

#include <openssl/evp.h>

#include "testing/cluster/bucket_settings.h"

namespace testcluster {
namespace {

using json = nlohmann::json;

// Reads config[key] into *out when present; false (with *error) when of the wrong type.
template <typename T>
bool Get(const json& obj, const char* key, T* out, const std::string& where, std::string* error) {
  // A missing or null member returns true and leaves *out alone. This is how defaults set by the
  // caller before the call survive.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  // nlohmann's get<T> throws on a type mismatch, for example a string where an int is expected,
  // and that exception becomes the error message.
  try {
    *out = it->template get<T>();
    return true;
  } catch (const json::exception&) {
    *error = where + ": member \"" + key + "\" has the wrong type";
    return false;
  }
}

// Decodes standard base64 with OpenSSL. The input must be a whole number of 4-character groups, so
// unpadded text is refused.
bool Base64(const std::string& text, std::string* out) {
  if (text.size() % 4 != 0) return false;
  // EVP_DecodeBlock writes 3 bytes for every 4 input characters, so the buffer holds the full
  // decoded size before padding is trimmed.
  std::string raw(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  // A negative count means OpenSSL found characters that are not base64.
  if (n < 0) return false;
  size_t len = static_cast<size_t>(n);
  // EVP_DecodeBlock counts padding as zero bytes, so each trailing '=' removes one byte. For
  // example, "TWE=" decodes to n = 3, and the one '=' trims it to 2 bytes.
  if (!text.empty() && text.back() == '=') --len;
  if (text.size() >= 2 && text[text.size() - 2] == '=') --len;
  raw.resize(len);
  *out = std::move(raw);
  return true;
}

bool ParseNode(const json& j, int index, NodeSpec* n, std::string* error) {
  const std::string where = "nodes[" + std::to_string(index) + "]";
  if (!j.is_object()) {
    *error = where + " is not an object";
    return false;
  }
  n->host = "127.0.0." + std::to_string(index + 1);
  if (!Get(j, "host", &n->host, where, error) || !Get(j, "version", &n->version, where, error)) {
    return false;
  }
  // A "services" list replaces the node's whole service set: every flag is cleared first, so an
  // empty list leaves a node with no services.
  if (j.contains("services")) {
    std::vector<std::string> services;
    if (!Get(j, "services", &services, where, error)) return false;
    n->kv = n->views = n->index = n->fts = n->query = false;
    for (const auto& s : services) {
      if (s == "kv") {
        n->kv = true;
      } else if (s == "views") {
        n->views = true;
      } else if (s == "index") {
        n->index = true;
      } else if (s == "fts") {
        n->fts = true;
      } else if (s == "query") {
        n->query = true;
      } else {
        *error = where + ": unknown service " + s;
        return false;
      }
    }
  }
  if (j.contains("ports")) {
    const json& p = j["ports"];
    if (!p.is_object()) {
      *error = where + ": \"ports\" is not an object";
      return false;
    }
    // Maps each key of the "ports" object to its NodeSpec field, so one loop reads all twelve
    // ports. Keys that are absent keep the node's default ports.
    struct {
      const char* key;
      uint16_t* port;
    } ports[] = {{"rest", &n->rest_port},   {"rest_tls", &n->rest_tls_port},
                 {"kv", &n->kv_port},       {"kv_tls", &n->kv_tls_port},
                 {"views", &n->views_port}, {"views_tls", &n->views_tls_port},
                 {"index", &n->index_port}, {"index_tls", &n->index_tls_port},
                 {"fts", &n->fts_port},     {"fts_tls", &n->fts_tls_port},
                 {"query", &n->query_port}, {"query_tls", &n->query_tls_port}};
    for (auto& e : ports) {
      if (!Get(p, e.key, e.port, where + ".ports", error)) return false;
    }
  }
  return true;
}

// Reads one preloaded document. "where" already names its path in the configuration, so errors
// point at the exact list entry.
bool ParseDocument(const json& j, const std::string& where, Document* d, std::string* error) {
  if (!j.is_object()) {
    *error = where + " is not an object";
    return false;
  }
  if (!Get(j, "key", &d->key, where, error) || !Get(j, "flags", &d->flags, where, error) ||
      !Get(j, "expiry", &d->expiry, where, error) || !Get(j, "cas", &d->cas, where, error)) {
    return false;
  }
  // Only one value form is used, in the order "value", "value_text", "value_base64". A JSON value
  // is stored as its compact text and marked JSON.
  if (j.contains("value")) {
    d->value = j["value"].dump();
    d->datatype = 0x01;  // JSON
  } else if (j.contains("value_text")) {
    if (!Get(j, "value_text", &d->value, where, error)) return false;
  } else if (j.contains("value_base64")) {
    std::string b64;
    if (!Get(j, "value_base64", &b64, where, error)) return false;
    if (!Base64(b64, &d->value)) {
      *error = where + ": \"value_base64\" is not base64";
      return false;
    }
  }
  // Read after the value so that an explicit "datatype" overrides the JSON mark set above.
  if (!Get(j, "datatype", &d->datatype, where, error)) return false;
  std::string state = "live";
  if (!Get(j, "state", &state, where, error)) return false;
  if (state == "deleted") {
    d->state = DocState::kDeleted;
  } else if (state == "expired") {
    d->state = DocState::kExpired;
  } else if (state != "live") {
    *error = where + ": unknown state " + state;
    return false;
  }
  // The key is checked last, so a document with both a bad member and no key reports the bad
  // member.
  if (d->key.empty()) {
    *error = where + " needs a key";
    return false;
  }
  return true;
}

// Reads one bucket into a BucketSpec and appends it to the spec only after every member passes.
// Its side data is filed in the options under the bucket name as it is read.
bool ParseBucket(const json& j, int index, TestClusterOptions* out, std::string* error) {
  const std::string where = "buckets[" + std::to_string(index) + "]";
  if (!j.is_object()) {
    *error = where + " is not an object";
    return false;
  }
  BucketSpec b;
  // A bucket without "type" is a durabin bucket.
  std::string type = "durabin";
  if (!Get(j, "name", &b.name, where, error) || !Get(j, "type", &type, where, error) ||
      !Get(j, "partitions", &b.num_partitions, where, error) ||
      !Get(j, "replicas", &b.replicas, where, error) ||
      !Get(j, "password", &b.password, where, error) || !Get(j, "uuid", &b.uuid, where, error) ||
      !Get(j, "mcfg", &b.mcfg, where, error)) {
    return false;
  }
  if (type == "durabin" || type == "ephemeral" || type == "memcached") {
    b.type = type;
  } else {
    *error = where + ": unknown type " + type;
    return false;
  }
  if (j.contains("settings")) {
    if (!j["settings"].is_object()) {
      *error = where + ": \"settings\" is not an object";
      return false;
    }
    // The settings object is kept as raw JSON here and is not checked member by member.
    b.settings = j["settings"];
  }
  // The name is copied because `b` is moved into the spec at the end, and the side-data maps are
  // keyed by this name. Two buckets with the same name share those entries.
  const std::string name = b.name;
  if (j.contains("documents")) {
    if (!j["documents"].is_array()) {
      *error = where + ": \"documents\" is not a list";
      return false;
    }
    auto& docs = out->documents[name];
    for (size_t i = 0; i < j["documents"].size(); ++i) {
      Document d;
      if (!ParseDocument(j["documents"][i], where + ".documents[" + std::to_string(i) + "]", &d,
                         error)) {
        return false;
      }
      docs.push_back(std::move(d));
    }
  }
  if (j.contains("design_docs")) {
    if (!j["design_docs"].is_object()) {
      *error = where + ": \"design_docs\" is not an object of id -> document";
      return false;
    }
    for (const auto& [id, body] : j["design_docs"].items()) out->design_docs[name][id] = body;
  }
  if (j.contains("indexes")) {
    if (!j["indexes"].is_array()) {
      *error = where + ": \"indexes\" is not a list";
      return false;
    }
    // Each definition is copied, so setting "bucket" does not change the input. Object definitions
    // are always tied to this bucket, replacing any "bucket" they carried; other entries are kept
    // as they are.
    for (json def : j["indexes"]) {
      if (def.is_object()) def["bucket"] = name;
      out->indexes[name].push_back(def);
    }
  }
  if (j.contains("fts_indexes")) {
    if (!j["fts_indexes"].is_object()) {
      *error = where + ": \"fts_indexes\" is not an object of name -> definition";
      return false;
    }
    // Full-text indexes are keyed by index name across all buckets, so a later bucket's index of
    // the same name replaces an earlier one. The name is always forced, while source and type are
    // filled in only when missing.
    for (const auto& item : j["fts_indexes"].items()) {
      const std::string fname = item.key();
      json def = item.value();
      if (def.is_object()) {
        def["name"] = fname;
        if (!def.contains("sourceType")) def["sourceType"] = "norvelle";
        if (!def.contains("sourceName")) def["sourceName"] = name;
        if (!def.contains("type")) def["type"] = "fulltext-index";
      }
      out->fts_indexes[fname] = def;
    }
  }
  out->spec.buckets.push_back(std::move(b));
  return true;
}

bool ParseFaults(const json& j, FaultSpec* f, json* rest, std::string* error) {
  const std::string where = "faults";
  if (!j.is_object()) {
    *error = "faults is not an object";
    return false;
  }
  // List members are read into vectors first and copied into the FaultSpec's sets afterwards.
  std::vector<int> silent, closing, refusing_nodes, closing_nodes;
  // The && chain stops at the first wrong-typed member, leaving the fault fields before it already
  // set.
  bool ok =
      Get(j, "tmpfail_fraction", &f->tmpfail_fraction, where, error) &&
      Get(j, "tmpfail_status", &f->tmpfail_status, where, error) &&
      Get(j, "locked_fraction", &f->locked_fraction, where, error) &&
      Get(j, "nmv_first_write_per_partition", &f->nmv_first_write_per_partition, where, error) &&
      Get(j, "rebalance_after_writes", &f->rebalance_after_writes, where, error) &&
      Get(j, "close_after_packets", &f->close_after_packets, where, error) &&
      Get(j, "close_after_packets_times", &f->close_after_packets_times, where, error) &&
      Get(j, "answer_delay_ms", &f->answer_delay_ms, where, error) &&
      Get(j, "drop_answer_fraction", &f->drop_answer_fraction, where, error) &&
      Get(j, "silent_opcodes", &silent, where, error) &&
      Get(j, "close_on_opcodes", &closing, where, error) &&
      Get(j, "close_on_opcodes_times", &f->close_on_opcodes_times, where, error) &&
      Get(j, "refuse_auth", &f->refuse_auth, where, error) &&
      Get(j, "refuse_bucket_access", &f->refuse_bucket_access, where, error) &&
      Get(j, "refuse_bucket_login", &f->refuse_bucket_login, where, error) &&
      Get(j, "logins_before_refusal", &f->logins_before_refusal, where, error) &&
      Get(j, "refuse_login_nodes", &refusing_nodes, where, error) &&
      Get(j, "close_after_write_nodes", &closing_nodes, where, error) &&
      Get(j, "refuse_rest_auth", &f->refuse_rest_auth, where, error) &&
      Get(j, "missing_buckets", &f->missing_buckets, where, error) &&
      Get(j, "dcp_rollback", &f->dcp_rollback, where, error) &&
      Get(j, "dcp_end_early_after", &f->dcp_end_early_after, where, error) &&
      Get(j, "dcp_end_early_status", &f->dcp_end_early_status, where, error) &&
      Get(j, "dcp_end_early_times", &f->dcp_end_early_times, where, error) &&
      Get(j, "dcp_force_compression", &f->dcp_force_compression, where, error) &&
      Get(j, "dcp_close_after_items", &f->dcp_close_after_items, where, error) &&
      Get(j, "dcp_stall_after_items", &f->dcp_stall_after_items, where, error) &&
      Get(j, "dcp_stall_times", &f->dcp_stall_times, where, error) &&
      Get(j, "dcp_hold_noops", &f->dcp_hold_noops, where, error) &&
      Get(j, "dcp_snapshot_span", &f->dcp_snapshot_span, where, error) &&
      Get(j, "dcp_malformed_key", &f->dcp_malformed_key, where, error) &&
      Get(j, "dcp_malformed_kind", &f->dcp_malformed_kind, where, error);
  if (!ok) return false;
  // Opcodes are cast to one byte, so 339 (0x153) would become 0x53.
  for (int op : silent) f->silent_opcodes.insert(static_cast<uint8_t>(op));
  for (int op : closing) f->close_on_opcodes.insert(static_cast<uint8_t>(op));
  f->refuse_login_nodes.insert(refusing_nodes.begin(), refusing_nodes.end());
  f->close_after_write_nodes.insert(closing_nodes.begin(), closing_nodes.end());
  // REST fault switches are not read here. The object is kept whole in the options and applied
  // when the cluster starts.
  if (j.contains("rest")) {
    if (!j["rest"].is_object()) {
      *error = "faults.rest is not an object";
      return false;
    }
    *rest = j["rest"];
  }
  return true;
}

}  // namespace

bool ParseClusterConfig(const json& config, TestClusterOptions* out, std::string* error) {
  if (!config.is_object()) {
    *error = "the configuration is not a JSON object";
    return false;
  }
  ClusterSpec& spec = out->spec;
  // A "nodes" list replaces the nodes already in the spec, while buckets and users below are
  // appended to what is there.
  if (config.contains("nodes")) {
    if (!config["nodes"].is_array()) {
      *error = "\"nodes\" is not a list";
      return false;
    }
    spec.nodes.clear();
    for (size_t i = 0; i < config["nodes"].size(); ++i) {
      NodeSpec n;
      if (!ParseNode(config["nodes"][i], static_cast<int>(i), &n, error)) return false;
      spec.nodes.push_back(n);
    }
  }
  if (config.contains("buckets")) {
    if (!config["buckets"].is_array()) {
      *error = "\"buckets\" is not a list";
      return false;
    }
    for (size_t i = 0; i < config["buckets"].size(); ++i) {
      if (!ParseBucket(config["buckets"][i], static_cast<int>(i), out, error)) return false;
    }
  }
  if (config.contains("users")) {
    if (!config["users"].is_array()) {
      *error = "\"users\" is not a list";
      return false;
    }
    for (size_t i = 0; i < config["users"].size(); ++i) {
      const json& u = config["users"][i];
      const std::string where = "users[" + std::to_string(i) + "]";
      if (!u.is_object()) {
        *error = where + " is not an object";
        return false;
      }
      UserSpec user;
      if (!Get(u, "name", &user.name, where, error) ||
          !Get(u, "password", &user.password, where, error) ||
          !Get(u, "buckets", &user.buckets, where, error)) {
        return false;
      }
      std::vector<std::string> refused;
      // Refused right names arrive as a list and are stored as a set, so duplicates collapse.
      if (!Get(u, "refused", &refused, where, error)) return false;
      user.refused.insert(refused.begin(), refused.end());
      spec.users.push_back(std::move(user));
    }
  }
  // Faults are read before the scalar switches, so a bad fault member is reported first.
  if (config.contains("faults") &&
      !ParseFaults(config["faults"], &spec.faults, &out->rest_faults, error)) {
    return false;
  }
  // Top-level switches; errors for these are reported under "config".
  return Get(config, "hello_features", &spec.hello_features, "config", error) &&
         Get(config, "sasl_mechanisms", &spec.sasl_mechanisms, "config", error) &&
         Get(config, "scram_iterations", &spec.scram_iterations, "config", error) &&
         Get(config, "error_map_json", &spec.error_map_json, "config", error) &&
         Get(config, "log_data_requests", &spec.log_data_requests, "config", error) &&
         Get(config, "nodes_ext", &spec.nodes_ext, "config", error) &&
         Get(config, "ext_hostname", &spec.ext_hostname, "config", error) &&
         Get(config, "tls", &out->tls, "config", error) &&
         Get(config, "tls_dir", &out->tls_dir, "config", error) &&
         Get(config, "created_bucket_partitions", &out->created_bucket_partitions, "config", error);
}

}  // namespace testcluster
