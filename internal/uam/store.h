#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "internal/uam/uam.h"

// The attack-mode store: rules, the two service flags and per-minute hit counts in one SQLite
// file, "uam.db", in the daemon's data directory (which must exist).
namespace vigil::uam {

struct StoreOptions {
  // The clock of the minute buckets; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> now;
};

// Opens (creating when missing) and migrates "<data_dir>/uam.db".
Result<std::unique_ptr<Store>> OpenStore(const std::string& data_dir, StoreOptions options = {});

}  // namespace vigil::uam
