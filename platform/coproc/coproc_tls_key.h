// The TLS-key far end of the co-processor model (link channel 7); what the link core offers it is in
// coproc_far_end.h. Only the model's own sources include this header.
//
// The far end plays the co-processor's protected device key: it answers GetCertificate with the
// device or intermediate certificate in DER and SignMessage with a DER ECDSA P-256 signature over the
// SHA-256 of the whole message. Its records (812-byte requests, 808-byte responses) are laid out from
// the wire format, not shared with the firmware.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace coproc::tls_key {
// From attach: where the key and certificates come from (see Config::tls_key_dir and tls_state_dir). A
// new state folder's chain is made now; one kept in a folder is read when it is first needed.
void attach(const std::string& key_dir, const std::string& state_dir);
// A record of channel 7 from the firmware.
void receive(const uint8_t* data, size_t size);
}  // namespace coproc::tls_key
