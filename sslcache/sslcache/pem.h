#pragma once

#include <cstddef>
#include <string_view>

#include "pkg/base/error.h"

namespace sslcache {

// What the PEM blocks of a text hold.
struct PemContents {
  size_t keys = 0;
  size_t certificates = 0;
};

// Reads every PEM block of a text. A "CERTIFICATE" block must hold the DER frame of an X.509
// certificate, a private-key block an unencrypted key in a form TLS libraries read ("PRIVATE
// KEY", "RSA PRIVATE KEY", "EC PRIVATE KEY", "DSA PRIVATE KEY"). Other blocks (EC or DH
// parameters) are passed over, as is text between blocks, as those libraries do. Fails on
// damaged armour or a block that is not what its label says.
vigil::Result<PemContents> ReadPem(std::string_view text);

}  // namespace sslcache
