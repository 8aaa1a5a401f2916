// The build-time service address, checked once at start.
#pragma once

#include <optional>
#include <string_view>

#include "net/net.h"

namespace qm::shell {

inline constexpr std::string_view kInvalidServiceBaseMessage = "adresse du service invalide à la compilation";

// The trimmed base URL and its origin, or none when the address breaks a rule (the program
// then stops with kInvalidServiceBaseMessage). Beyond the address rules of the transport, the
// scheme and host must already be in lower case: every request address is built from the
// base URL and compared byte for byte with the origin, so a host in capitals would make
// every request fail the address rule rather than quietly work.
std::optional<ServiceAddress> validate_service_base(std::string_view base_url);

}  // namespace qm::shell
