#pragma once

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "backup/utils/tls_client_config.h"
#include "testing/cluster/model.h"
#include "testing/cluster/rest_server.h"
#include "testing/cluster/rest_state.h"
#include "testing/cluster/tls_material.h"

namespace backup::norvelle {

// The HTTP side of an emulated cluster, started in-process: every node's management,
// views, index and full-text listeners (plain, and with `tls` also HTTPS), with each
// listener's port written into the model so the node-services answer names it.
// Owns the servers; the destructor stops them. Test code only.
class Emulator {
 public:
  // Returns null with *error when the cluster cannot start.
  static std::unique_ptr<Emulator> Start(::testcluster::ClusterSpec spec, bool tls,
                                         std::string* error) {
    namespace tc = ::testcluster;
    auto em = std::unique_ptr<Emulator>(new Emulator());
    if (tls) {
      std::vector<std::string> hosts;
      for (const auto& n : spec.nodes) hosts.push_back(n.host);
      em->tls_ = tc::TlsMaterial::Generate(hosts, error);
      if (!em->tls_) return nullptr;
    }
    em->cluster_ = tc::Cluster::Create(spec, error);
    if (!em->cluster_) return nullptr;
    em->state_ = std::make_shared<tc::RestState>();
    struct Kind {
      tc::RestService service;
      tc::PortKind plain, secure;
      bool tc::NodeSpec::*runs;
    };
    const Kind kinds[] = {
        {tc::RestService::kMgmt, tc::PortKind::kRest, tc::PortKind::kRestTls, nullptr},
        {tc::RestService::kViews, tc::PortKind::kViews, tc::PortKind::kViewsTls,
         &tc::NodeSpec::views},
        {tc::RestService::kIndex, tc::PortKind::kIndex, tc::PortKind::kIndexTls,
         &tc::NodeSpec::index},
        {tc::RestService::kFts, tc::PortKind::kFts, tc::PortKind::kFtsTls, &tc::NodeSpec::fts},
    };
    for (int i = 0; i < static_cast<int>(spec.nodes.size()); ++i) {
      const auto& node = spec.nodes[i];
      for (const Kind& k : kinds) {
        if (k.runs && !(node.*k.runs)) continue;
        auto plain = std::make_unique<tc::RestServer>(em->cluster_, em->state_, i, k.service);
        if (!plain->Start(0, error)) return nullptr;
        em->cluster_->SetNodePort(i, k.plain, static_cast<uint16_t>(plain->port()));
        em->servers_.push_back(std::move(plain));
        if (tls) {
          auto secure = std::make_unique<tc::RestServer>(em->cluster_, em->state_, i, k.service,
                                                         em->tls_->cert_file(node.host),
                                                         em->tls_->key_file(node.host));
          if (!secure->Start(0, error)) return nullptr;
          em->cluster_->SetNodePort(i, k.secure, static_cast<uint16_t>(secure->port()));
          em->servers_.push_back(std::move(secure));
        }
      }
      // The data service is not started here; its ports only need to be named.
      if (node.kv) {
        em->cluster_->SetNodePort(i, tc::PortKind::kKv, 11210);
        if (tls) em->cluster_->SetNodePort(i, tc::PortKind::kKvTls, 11207);
      }
    }
    return em;
  }

  ~Emulator() {
    for (auto& s : servers_) s->Stop();
  }

  std::string RestUrl(int node = 0, bool tls = false) const {
    auto n = cluster_->Node(node);
    return (tls ? "https://" : "http://") + n.host + ":" +
           std::to_string(tls ? n.rest_tls_port : n.rest_port);
  }

  // The CA that signed every node certificate, as the REST client's only root.
  std::shared_ptr<utils::TlsClientConfig> Roots() const {
    std::ifstream in(tls_->ca_file());
    std::stringstream ss;
    ss << in.rdbuf();
    auto config = std::make_shared<utils::TlsClientConfig>();
    config->root_cas_pem = ss.str();
    config->root_ca_count = 1;
    return config;
  }

  ::testcluster::Cluster& cluster() { return *cluster_; }
  ::testcluster::RestState& rest() { return *state_; }

 private:
  Emulator() = default;
  std::unique_ptr<::testcluster::TlsMaterial> tls_;
  std::shared_ptr<::testcluster::Cluster> cluster_;
  std::shared_ptr<::testcluster::RestState> state_;
  std::vector<std::unique_ptr<::testcluster::RestServer>> servers_;
};

}  // namespace backup::norvelle
