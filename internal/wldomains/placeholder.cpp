#include "internal/wldomains/wldomains.h"

namespace vigil::wldomains {

// No domain is whitelisted until the lists are built.
Status InitWhitelistedDomains(const std::string&, std::shared_ptr<file_watch::IFileWatcher>) {
  return {};
}

}  // namespace vigil::wldomains
