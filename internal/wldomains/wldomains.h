#pragma once

#include <memory>
#include <string>

#include "internal/file_watch/file_watch.h"
#include "pkg/base/error.h"

// The process-wide whitelisted-domain lists.
namespace vigil::wldomains {

// Loads the whitelisted-domains file and registers it with the pass's file watcher.
Status InitWhitelistedDomains(const std::string& path,
                              std::shared_ptr<file_watch::IFileWatcher> watcher);

}  // namespace vigil::wldomains
