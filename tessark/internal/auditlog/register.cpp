/*
 * Adds the built-in writers and formatters to a registry under the names used to select them;
 * writers go in as factories that build a new instance per call, while each formatter is one
 * shared instance.
 */
#include "tessark/internal/auditlog/auditlog.h"

namespace tessark::auditlog {

void Register(Registry& registry) {
  registry.RegisterAuditLogWriter("serial", [] { return std::make_unique<SerialWriter>(); });
  registry.RegisterAuditLogWriter("concurrent",
                                  [] { return std::make_unique<ConcurrentWriter>(); });
  registry.RegisterAuditLogWriter("https", [] { return std::make_unique<HttpsWriter>(); });
  registry.RegisterAuditLogFormatter("native", std::make_shared<NativeFormatter>());
  registry.RegisterAuditLogFormatter("json", std::make_shared<JsonFormatter>());
  registry.RegisterAuditLogFormatter("jsonlegacy", std::make_shared<JsonLegacyFormatter>());
  registry.RegisterAuditLogFormatter("ocsf", std::make_shared<OcsfFormatter>());
}

}  // namespace tessark::auditlog
