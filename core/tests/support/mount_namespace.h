// Runs a test body in a child process with a private mount namespace, so that the mounts it
// makes (a tmpfs, a bind mount) vanish with it whatever happens, and never show to the rest
// of the machine.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace qm::testing {

// Forks; the child takes a private mount namespace (mount propagation off from "/" down), runs
// `body` and sends back what it returns: what went wrong, "" when nothing did. The body must
// report through that text (assertions in the child reach nobody). Nothing when this machine
// refuses a private namespace (the test then skips).
std::optional<std::string> in_private_mount_namespace(const std::function<std::string()>& body);

}  // namespace qm::testing
