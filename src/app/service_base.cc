/*
 * Adds no rule of its own: the result is whatever derive_service_address gives.
 */
#include "app/service_base.h"

namespace qm::shell {

std::optional<ServiceAddress> validate_service_base(std::string_view base_url) {
  return derive_service_address(base_url);
}

}  // namespace qm::shell
