#pragma once
// The checks of uploaded TLS material and the address HTTPS will be served at. Refusals are
// ApiError with the reply the route gives.
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace korvel::api {

// The bytes of the base64 member `key` of an upload.
std::string decode_cert_upload(const nlohmann::json& body, std::string_view key);
// The chain must hold a certificate, the key file a private key, and the two must build the
// server configuration that HTTPS starts with.
void check_tls_pem(std::string_view certificate_pem, std::string_view key_pem);
// The public URL with the https scheme and no trailing "/".
std::string switch_public_url_to_https(std::string_view public_url);

}  // namespace korvel::api
