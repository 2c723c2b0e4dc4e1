/*
 * Builds the program's data source as a NorvelleSource from the settings record, returned through
 * the plan's Source interface.
 */
#include "backup/cmd/nvexport/cluster_source.h"

#include "backup/norvelle/norvelle_source.h"

namespace nvexport {

backup::utils::Result<std::shared_ptr<backup::plan::Source>> ClusterSource(
    const ClusterSourceSettings& settings) {
  // The explicit shared_ptr<Source> converts the derived pointer so the Result holds the interface
  // type.
  return std::shared_ptr<backup::plan::Source>(std::make_shared<backup::norvelle::NorvelleSource>(
      settings.rest, settings.cacert_file, settings.host, settings.username, settings.password,
      settings.threads, settings.no_ssl_verify));
}

}  // namespace nvexport
