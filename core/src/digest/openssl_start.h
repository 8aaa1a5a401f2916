// Starting OpenSSL so that no exit path can tear it down under a running thread.
//
// The first use of OpenSSL (a digest, or libcurl's global set-up) starts the library and, by
// default, registers OpenSSL's own clean-up with atexit. exit() - also a plain return from
// main - then frees its locks and tables while detached threads (statistics events in
// flight) may still be inside it, and they crash. Started first with OPENSSL_INIT_NO_ATEXIT,
// the library stays as it is until the process is gone, and the system takes its memory
// back.
#pragma once

namespace qm {

// Starts OpenSSL without its exit handler; call before any other use of the library, direct
// or through libcurl. Once per process (later calls return the first answer at once);
// thread-safe. False when the library could not start.
bool start_openssl();

}  // namespace qm
