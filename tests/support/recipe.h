#pragma once

// The README's recipe for a full rule set, as the tests that run one use it.

#include <string_view>

namespace vigil::e2e {

// The rules that choose the XML and JSON body processors by content type (200000, 200001) and
// refuse a body the engine could not read (200002, 200003).
inline constexpr std::string_view kRecipeBodyRules = R"(
SecRule REQUEST_HEADERS:Content-Type "@rx ^(?:application(?:/soap\+|/)|text/)xml" \
  "id:200000,phase:1,t:none,t:lowercase,pass,nolog,ctl:requestBodyProcessor=XML"
SecRule REQUEST_HEADERS:Content-Type "@rx ^(?:application|text)/(?:[a-z0-9.+-]+\+)?json" \
  "id:200001,phase:1,t:none,t:lowercase,pass,nolog,ctl:requestBodyProcessor=JSON"
SecRule REQBODY_ERROR "@eq 1" \
  "id:200002,phase:2,t:none,deny,status:400,log,msg:'Request body could not be parsed',\
  logdata:'%{REQBODY_ERROR_MSG}'"
SecRule MULTIPART_STRICT_ERROR "@eq 1" \
  "id:200003,phase:2,t:none,deny,status:400,log,\
  msg:'Multipart request body failed the strict checks'"
)";

}  // namespace vigil::e2e
