#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/msgmodsec/message.h"

// The read-only view of one decoded RequestPhase through which the verdict service, the
// challenge component, the rate limiter and the access log look at a request. Derived values are
// computed once, when the view is made.
namespace vigil::wraps {

class WrappedRequest {
 public:
  virtual ~WrappedRequest() = default;
  virtual std::string_view GetHeaderValue(std::string_view name) const = 0;
  virtual std::string_view GetHost() const = 0;
  virtual std::string_view GetIp() const = 0;
  virtual std::string_view GetRealIp() const = 0;
  virtual int32_t GetServerPort() const = 0;
  virtual std::string_view GetUa() const = 0;
  virtual std::string_view GetUid() const = 0;
  virtual std::string_view GetUnparsedUri() const = 0;
  virtual std::string_view GetUri() const = 0;
  virtual std::string_view GetUrl() const = 0;
  virtual bool IsLegacyMode() const = 0;
};

// The one implementation. It refers to the request record, which must outlive the view and stay
// unchanged while the view exists.
class WrappedRequestInfo final : public WrappedRequest {
 public:
  explicit WrappedRequestInfo(const msgmodsec::RequestPhase& request);

  std::string_view GetHeaderValue(std::string_view name) const override;
  std::string_view GetHost() const override { return host_; }
  std::string_view GetIp() const override { return request_.client_address; }
  std::string_view GetRealIp() const override { return real_ip_; }
  int32_t GetServerPort() const override { return request_.server_port; }
  std::string_view GetUa() const override { return GetHeaderValue("user_agent"); }
  std::string_view GetUid() const override { return uid_; }
  std::string_view GetUnparsedUri() const override { return request_.unparsed_uri; }
  std::string_view GetUri() const override { return request_.uri; }
  std::string_view GetUrl() const override { return url_; }
  bool IsLegacyMode() const override { return is_legacy_mode_; }

  // The plain fields of the request.
  const msgmodsec::RequestPhase& Request() const { return request_; }

 private:
  const msgmodsec::RequestPhase& request_;
  // Normalised name and value in request order; lookups scan from the back so that the last
  // header of a name wins (a handful of lookups per request, and no hash to flood).
  std::vector<std::pair<std::string, std::string_view>> normalized_headers_;
  std::string_view real_ip_;
  bool is_legacy_mode_ = false;
  std::string host_;
  std::string url_;
  std::string uid_;
};

inline WrappedRequestInfo New(const msgmodsec::RequestPhase& request) {
  return WrappedRequestInfo(request);
}

// Header names compare with ASCII letters lower-cased and "-" read as "_".
std::string NormalizeHeaderName(std::string_view name);

// The host part of an authority as a URL parser reads "http://" + text: user information, the
// path and the port are dropped and brackets around an IPv6 address removed, case kept. Returns
// false when the authority does not parse.
bool HostnameOf(std::string_view authority, std::string& host);

}  // namespace vigil::wraps
