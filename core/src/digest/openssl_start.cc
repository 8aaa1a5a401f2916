#include "digest/openssl_start.h"

#include <openssl/crypto.h>

namespace qm {

bool start_openssl() {
  // A function-local static: started once, and every caller waits for that start.
  static const bool started = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
  return started;
}

}  // namespace qm
