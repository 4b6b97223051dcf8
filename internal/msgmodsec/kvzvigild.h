#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

// The messages of the IP-category socket (schema proto/kvzvigild.proto, package kelvaravigild):
// a local client asks for the categories of addresses, the daemon answers one entry per address.
namespace vigil::msgmodsec {

enum class IpCategory : int32_t {
  CATEGORY_NOT_FOUND = 0,
  CATEGORY_BLACK = 1,
  CATEGORY_WHITE = 2,
  CATEGORY_GRAY = 3,
  CATEGORY_GRAYSPLASH = 4,
};

// The value's name, or its decimal digits for a number without a name.
std::string String(IpCategory c);

struct SearchIPRequest {
  std::vector<std::string> Ips;
  bool AllowToUseCache = false;
  int32_t RequestTimeout = 0;  // milliseconds; 0 means the daemon's batch wait

  size_t Size() const;
  std::string Marshal() const;
  Status Unmarshal(std::string_view data);
  void Reset() { *this = SearchIPRequest{}; }
  std::string String() const;
  friend bool operator==(const SearchIPRequest&, const SearchIPRequest&) = default;
};

struct SearchIPResponse_FoundIP {
  std::string Ip;
  IpCategory Category = IpCategory::CATEGORY_NOT_FOUND;

  size_t Size() const;
  std::string Marshal() const;
  Status Unmarshal(std::string_view data);
  void Reset() { *this = SearchIPResponse_FoundIP{}; }
  std::string String() const;
  friend bool operator==(const SearchIPResponse_FoundIP&,
                         const SearchIPResponse_FoundIP&) = default;
};

struct SearchIPResponse {
  std::vector<SearchIPResponse_FoundIP> Ips;
  std::string Error;  // empty on success; when set, Ips is empty

  size_t Size() const;
  std::string Marshal() const;
  Status Unmarshal(std::string_view data);
  void Reset() { *this = SearchIPResponse{}; }
  std::string String() const;
  friend bool operator==(const SearchIPResponse&, const SearchIPResponse&) = default;
};

}  // namespace vigil::msgmodsec
