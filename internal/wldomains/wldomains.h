#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/file_watch/file_watch.h"
#include "pkg/base/error.h"

// The process-wide whitelisted-domain lists: requests to these domains pass the gray and splash
// lists with an untrusted challenge cookie instead of a challenge.
namespace vigil::wldomains {

// Loads the whitelisted-domains file and registers it with the pass's file watcher.
Status InitWhitelistedDomains(const std::string& path,
                              std::shared_ptr<file_watch::IFileWatcher> watcher);

// One load of the file. A missing file keeps the lists; an unreadable file or a line of 64 KiB
// or more fails and keeps them too.
Status UpdateList(const std::string& path);

// Whether the host of a URL ("scheme://host/uri") is whitelisted.
bool In(std::string_view url);

// Parses one trimmed line: the pattern and whether the entry is switched on. False when the line
// is not an entry.
bool ParseLine(std::string_view line, std::string_view& pattern, bool& on);

}  // namespace vigil::wldomains
