/*
 * Runs test code in forked children, private mount namespaces or small-stack threads, and builds
 * and reads very deep folder chains. Failures travel as text: a forked body's report crosses a
 * pipe to the parent, while a thread's answer comes back through a struct on the caller's stack.
 * The namespace and descriptor-limit helpers alter the calling process itself, so they belong in
 * the `prepare` or the body of a child.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qm::testing {

namespace {

// The exit status by which the child says that `prepare` refused; a body that itself exited with
// 77 would be taken for a refusal.
constexpr int kRefused = 77;

std::string errno_text(const char* what) { return std::string(what) + ": errno " + std::to_string(errno); }

}  // namespace

std::optional<std::string> in_child_process(const std::function<bool()>& prepare,
                                            const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return errno_text("pipe");
  const pid_t child = ::fork();
  if (child < 0) return errno_text("fork");
  if (child == 0) {
    ::close(fds[0]);
    // _exit skips the exit handlers and the flushing of stdio buffers that the child inherited
    // from the test process, which would otherwise run or print twice.
    if (!prepare()) ::_exit(kRefused);
    const std::string failures = body();
    (void)!::write(fds[1], failures.data(), failures.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  // The pipe is drained before waitpid: a report larger than the pipe holds would block the child
  // in write while the parent waited for it to end.
  std::string report;
  char buffer[512];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    report.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == kRefused) return std::nullopt;
  // What arrived before a crash is kept, and the note is added after it.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) report += " [child ended abnormally]";
  return report;
}

std::optional<std::string> in_private_mount_namespace(const std::function<std::string()>& body) {
  return in_child_process(
      [] { return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0; },
      body);
}

bool private_tmpfs_at(const std::filesystem::path& at) {
  // MS_PRIVATE over the whole tree comes before the tmpfs, since a new namespace may start with
  // shared mounts and would pass the new mount on to the others.
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount("tmpfs", at.c_str(), "tmpfs", 0, nullptr) == 0;
}

bool limit_open_files(std::size_t limit) {
  struct rlimit now {};
  if (::getrlimit(RLIMIT_NOFILE, &now) != 0) return false;
  // The hard limit stays as it was read, so a `limit` above it makes setrlimit fail.
  now.rlim_cur = static_cast<rlim_t>(limit);
  return ::setrlimit(RLIMIT_NOFILE, &now) == 0;
}

std::string on_small_stack(std::size_t stack_bytes, const std::function<std::string()>& body) {
  struct Call {
    const std::function<std::string()>* body;
    std::string answer;
  } call{&body, {}};
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) return "pthread_attr_init failed";
  if (::pthread_attr_setstacksize(&attributes, stack_bytes) != 0) return "stack size refused";
  pthread_t thread;
  // The lambda captures nothing, as a C function pointer requires, so the body and its answer
  // travel through `raw`. `call` stays alive because this function joins the thread before
  // returning.
  const int started = ::pthread_create(
      &thread, &attributes,
      [](void* raw) -> void* {
        auto* c = static_cast<Call*>(raw);
        c->answer = (*c->body)();
        return nullptr;
      },
      &call);
  ::pthread_attr_destroy(&attributes);
  if (started != 0) return "pthread_create failed";
  ::pthread_join(thread, nullptr);
  return call.answer;
}

std::string make_folder_chain(const std::filesystem::path& top, std::size_t depth, const std::string& leaf) {
  int folder = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return errno_text("open top");
  // Each step names only "d" relative to the open level, so path length never matters. A "d" or
  // "leaf" already there is an error, so a `top` holds one chain; depth 0 puts the leaf in `top`
  // itself.
  for (std::size_t level = 0; level < depth; ++level) {
    if (::mkdirat(folder, "d", 0755) != 0) {
      ::close(folder);
      return errno_text("mkdirat");
    }
    const int next = ::openat(folder, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(folder);
    if (next < 0) return errno_text("openat");
    folder = next;
  }
  const int file = ::openat(folder, "leaf", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ::close(folder);
  if (file < 0) return errno_text("create leaf");
  const bool written = ::write(file, leaf.data(), leaf.size()) == static_cast<ssize_t>(leaf.size());
  ::close(file);
  return written ? "" : "write leaf failed";
}

std::optional<std::string> read_folder_chain(const std::filesystem::path& top, std::size_t depth) {
  int folder = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (std::size_t level = 0; folder >= 0 && level < depth; ++level) {
    const int next = ::openat(folder, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(folder);
    // A failed openat leaves -1 here, which ends the loop with the previous level already closed.
    folder = next;
  }
  if (folder < 0) return std::nullopt;
  const int file = ::openat(folder, "leaf", O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  ::close(folder);
  if (file < 0) return std::nullopt;
  std::string bytes;
  char buffer[512];
  ssize_t n = 0;
  while ((n = ::read(file, buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<std::size_t>(n));
  ::close(file);
  // An empty leaf gives an empty string, not nothing.
  if (n < 0) return std::nullopt;
  return bytes;
}

}  // namespace qm::testing
