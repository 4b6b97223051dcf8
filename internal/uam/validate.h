#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/uam/codec.h"
#include "internal/uam/uam.h"

// Checks of the attack-mode API's JSON bodies: strict on keys, so that a client learns at once
// of a misspelt or read-only field, and on types and ranges. Nothing reaches the store before
// these pass.
namespace vigil::uam {

// The longest domain name a rule may hold (in bytes).
inline constexpr size_t kMaxDomainBytes = 253;

// A refused API request: HTTP status, error code and message, as the reply's error object
// carries them.
struct HttpError {
  int status = 0;
  std::string code;
  std::string message;
};

template <class T>
using ApiResult = std::expected<T, HttpError>;

std::unexpected<HttpError> ValidationError(std::string message);
std::unexpected<HttpError> ForbiddenError(std::string message);
std::unexpected<HttpError> NotFoundError(std::string message);
std::unexpected<HttpError> InternalError(std::string message);
std::unexpected<HttpError> ServiceDisabledError(std::string message);

// The most of a request body that is read.
inline constexpr size_t kMaxBodyBytes = 1 << 20;

// The body decoded as one JSON object (null reads as {}); `body` holds at most kMaxBodyBytes.
ApiResult<Json> DecodeObject(std::string_view body, bool read_failed);

struct RuleCreate {
  std::string Domain;
  std::string CookieTtl;
  std::string Label;
  std::shared_ptr<const PathMatchers> Paths;
};

struct RuleUpdate {
  std::optional<bool> Active;
  std::optional<std::string> CookieTtl;
  std::optional<std::string> Label;
  bool PathsSet = false;  // with Paths null: the matchers are removed
  std::shared_ptr<const PathMatchers> Paths;
};

ApiResult<RuleCreate> ValidateRuleCreate(const Json& object);
ApiResult<RuleUpdate> ValidateRuleUpdate(const Json& object);
ApiResult<Settings> ValidateSettings(const Json& object);
ApiResult<Visibility> ValidateVisibility(const Json& object);

}  // namespace vigil::uam
