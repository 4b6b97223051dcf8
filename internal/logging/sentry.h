#pragma once

#include <string_view>

#include "internal/logging/logging.h"

namespace vigil::logging {

// Hands a written ERROR or FATAL message to the remote error reporter when it is enabled and the
// sampler admits it.
void RemoteSend(Level level, std::string_view format, std::string_view text);

// Where events go, for tests: the store URL and auth header derived from a DSN
// ("https://<key>@host[:port]/<project>").
struct SentryEndpoint {
  std::string store_url;
  std::string public_key;
};
Result<SentryEndpoint> ParseSentryDsn(std::string_view dsn);

}  // namespace vigil::logging
