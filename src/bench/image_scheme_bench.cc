// Image scheme throughput: 200 cached images (posters of about 60 KB) served from the cache,
// one after the other and from 16 threads at once, as a screen full of posters asks for them.
// Prints figures; asserts nothing.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "images/image_scheme.h"

// Fills a temporary cache folder of its own, named after the process id, then times five serial
// passes and the same 1000 requests shared among 16 threads. The exit status is 0 when both runs
// served the same number of body bytes and 1 otherwise; the folder is removed before that.
int main() {
  namespace fs = std::filesystem;
  const fs::path data = fs::temp_directory_path() / ("qm-image-bench-" + std::to_string(::getpid()));
  fs::create_directories(data / "Cache" / "images");
  constexpr int kImages = 200;
  std::vector<std::string> ids;
  // The lengths 8 and 12 are needed: the last part begins with null bytes, where a constructor
  // without a length would stop.
  std::string body = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(60 * 1024, 'p') +
                     std::string("\0\0\0\0IEND\xAE\x42\x60\x82", 12);
  for (int i = 0; i < kImages; ++i) {
    char id[65];
    // Pads to 64 hex digits, which with the terminator fill id exactly.
    std::snprintf(id, sizeof id, "%064x", i + 1);
    ids.emplace_back(id);
    // The temporary stream closes at the end of the statement, so the file is complete before it
    // is requested.
    std::ofstream(qm::images::image_cache_path(data, id), std::ios::binary) << body;
  }
  qm::images::ImageScheme scheme;
  scheme.cache = std::make_shared<qm::images::ImageCache>(qm::images::image_cache_dir(data));
  scheme.source_of = [](std::string_view) { return std::nullopt; };

  using Clock = std::chrono::steady_clock;
  std::size_t bytes = 0;
  const auto t0 = Clock::now();
  for (int round = 0; round < 5; ++round) {
    for (const std::string& id : ids) bytes += qm::images::handle_image_request(scheme, id).body.size();
  }
  const double serial = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("image scheme, one thread: %d cached images x5 in %.1f ms: %.0f images/s, %.0f MB/s\n", kImages,
              serial * 1e3, 5 * kImages / serial, bytes / serial / 1e6);

  std::atomic<int> next{0};
  std::atomic<std::size_t> served{0};
  const auto t1 = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      // Each thread draws a distinct number from next; 0 to 999 modulo 200 asks for every image
      // five times, as the serial run did.
      for (int i = next++; i < 5 * kImages; i = next++)
        served += qm::images::handle_image_request(scheme, ids[i % kImages]).body.size();
    });
  }
  for (auto& thread : threads) thread.join();
  const double parallel = std::chrono::duration<double>(Clock::now() - t1).count();
  std::printf("image scheme, 16 threads: %d requests in %.1f ms: %.0f images/s\n", 5 * kImages, parallel * 1e3,
              5 * kImages / parallel);
  fs::remove_all(data);
  return served.load() == bytes ? 0 : 1;
}
