#include "digest/digest.h"

#include <openssl/evp.h>

#include <cstdlib>

#include "digest/openssl_start.h"

namespace qm {

namespace {

// OpenSSL 3 looks the algorithm up in its provider tables on every EVP_sha256() use; fetching
// it once keeps a short hash (an image address) from paying that lookup each time.
const EVP_MD* sha256_md() {
  static EVP_MD* md = start_openssl() ? EVP_MD_fetch(nullptr, "SHA256", nullptr) : nullptr;
  if (md == nullptr) std::abort();
  return md;
}

}  // namespace

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  const EVP_MD* md = sha256_md();  // first: it starts the library
  impl_->ctx = EVP_MD_CTX_new();
  // Allocation failure of a 200-byte context leaves nothing sensible to report.
  if (impl_->ctx == nullptr || EVP_DigestInit_ex(impl_->ctx, md, nullptr) != 1) std::abort();
}

Sha256::~Sha256() { EVP_MD_CTX_free(impl_->ctx); }

void Sha256::update(const void* data, std::size_t size) {
  if (size > 0) EVP_DigestUpdate(impl_->ctx, data, size);
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, out.data(), &len);
  return out;
}

Sha256Digest sha256(std::string_view bytes) {
  const EVP_MD* md = sha256_md();  // first: it starts the library
  // One context per thread, reused: a one-shot hash then costs no allocation.
  thread_local struct Context {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(ctx); }
  } context;
  Sha256Digest out{};
  unsigned int len = 0;
  if (context.ctx == nullptr || EVP_DigestInit_ex(context.ctx, md, nullptr) != 1 ||
      EVP_DigestUpdate(context.ctx, bytes.data(), bytes.size()) != 1 ||
      EVP_DigestFinal_ex(context.ctx, out.data(), &len) != 1) {
    std::abort();
  }
  return out;
}

}  // namespace qm
