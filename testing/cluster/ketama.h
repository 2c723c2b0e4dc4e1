// Which server of a memcached bucket owns a key: the ketama continuum that a
// client builds from the configuration's data-service list. Pure functions,
// callable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace testcluster {

// The first four bytes of the MD5 digest of `text`, little-endian.
uint32_t KetamaHash(std::string_view text);

// The position, in `servers` sorted in ascending byte order, of the server that
// owns `key`; -1 when there is no server. Each server ("host:port") has 160
// points on the ring, four per digest of "server-r" for r = 0..39; a key
// belongs to the first point at or after its hash, wrapping to the first one.
int KetamaServerOf(std::vector<std::string> servers, std::string_view key);

}  // namespace testcluster
