#include "engine/engine.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include <pthread.h>

#include "engine/install_job.h"
#include "ids/ids.h"
#include "log/log.h"

namespace qm {

// ---------------------------------------------------------------------------------------------
// EngineState

Task* EngineState::find_task(std::string_view game_id) {
  for (Task& task : tasks) {
    if (task.game_id == game_id) return &task;
  }
  return nullptr;
}

const Task* EngineState::find_task(std::string_view game_id) const {
  for (const Task& task : tasks) {
    if (task.game_id == game_id) return &task;
  }
  return nullptr;
}

JobControl* EngineState::find_runner(std::string_view game_id) {
  auto it = runners.find(game_id);
  return it == runners.end() ? nullptr : &it->second;
}

const JobControl* EngineState::find_runner(std::string_view game_id) const {
  auto it = runners.find(game_id);
  return it == runners.end() ? nullptr : &it->second;
}

// ---------------------------------------------------------------------------------------------
// EngineLock

EngineLock::EngineLock(Engine& engine) : engine_(&engine), lock_(engine.mutex_) {}

EngineLock::EngineLock(EngineLock&& other) noexcept
    : engine_(std::exchange(other.engine_, nullptr)),
      lock_(std::move(other.lock_)),
      last_queued_(std::exchange(other.last_queued_, 0)) {}

EngineLock::~EngineLock() {
  if (engine_ != nullptr) unlock();
}

EngineState& EngineLock::state() { return engine_->state_; }

void EngineLock::emit(EngineEvent event) {
  engine_->pending_events_.push_back(std::move(event));
  last_queued_ = ++engine_->queued_;
}

void EngineLock::unlock() {
  Engine* engine = std::exchange(engine_, nullptr);
  if (engine == nullptr) return;
  if (!lock_.owns_lock()) lock_.lock();  // a holder whose wait threw
  if (last_queued_ != 0) {
    if (engine->delivering_ && engine->deliverer_ == std::this_thread::get_id()) {
      // Called from inside the sink: the delivery running below us on this thread goes on
      // to these events once the current one is done.
      engine->deliver_target_ = std::max(engine->deliver_target_, last_queued_);
    } else {
      engine->deliver_until(lock_, last_queued_);
    }
  }
  lock_.unlock();
}

// ---------------------------------------------------------------------------------------------
// Engine

Engine::Engine(EngineConfig config, HttpTransportHandle transport, EventSink events, EngineState state)
    : config_(std::move(config)),
      transport_(std::move(transport)),
      events_(std::move(events)),
      state_(std::move(state)) {}

void Engine::deliver_until(std::unique_lock<std::mutex>& lock, std::uint64_t sequence) {
  while (delivered_ < sequence) {
    if (delivering_) {
      delivered_cv_.wait(lock);
      continue;
    }
    // Events are taken one at a time under the lock and handed to the sink without it, so
    // other holders can queue meanwhile; they wait for their own turn, which keeps the order
    // and one delivery at a time.
    delivering_ = true;
    deliverer_ = std::this_thread::get_id();
    deliver_target_ = sequence;
    while (delivered_ < deliver_target_) {
      EngineEvent next = std::move(pending_events_.front());
      pending_events_.pop_front();
      lock.unlock();
      if (events_) {
        try {
          events_(std::move(next));
        } catch (...) {  // NOLINT(bugprone-empty-catch): the sink's failure is its own, as said below
          // The sink never fails towards the engine; an exception from it loses that event only.
        }
      }
      lock.lock();
      ++delivered_;
    }
    delivering_ = false;
    deliverer_ = std::thread::id();
    delivered_cv_.notify_all();
  }
}

bool Engine::stop_requested() {
  std::lock_guard<std::mutex> guard(mutex_);
  return state_.stop;
}

void Engine::notify_worker() { worker_wake_.notify_all(); }

void Engine::request_catalog_refresh() {
  std::lock_guard<std::mutex> guard(catalog_mutex_);
  refresh_requested_ = true;
  // Notified with the mutex held: the catalog thread checks the flag and starts waiting under
  // the same mutex, so this wake-up cannot fall between the two.
  catalog_wake_.notify_all();
}

void Engine::shutdown() {
  {
    EngineLock lock(*this);
    lock->stop = true;
    for (auto& [game_id, runner] : lock->runners) {
      runner.control->exchange(static_cast<std::uint8_t>(JobControlValue::Pause));
    }
  }
  notify_worker();
  std::lock_guard<std::mutex> guard(catalog_mutex_);
  catalog_wake_.notify_all();
}

bool Engine::wait_threads_for_testing(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(threads_->mutex);
  return threads_->done.wait_for(lock, timeout, [&] { return threads_->running == 0; });
}

JobOutcome Engine::run_job(const EngineHandle& self, const std::string& game_id, const std::string& kind,
                           const std::shared_ptr<ControlByte>& control) {
  if (config_.install_job) return config_.install_job(self, game_id, kind, control);
  return run_install_job(self, game_id, kind, control);
}

// ---------------------------------------------------------------------------------------------
// Threads

void Engine::start_thread(const EngineHandle& self, const char* name, void (*body)(EngineHandle)) {
  std::shared_ptr<ThreadCount> count = self->threads_;
  {
    std::lock_guard<std::mutex> guard(count->mutex);
    ++count->running;
  }
  auto ended = [count] {
    std::lock_guard<std::mutex> guard(count->mutex);
    --count->running;
    count->done.notify_all();
  };
  try {
    std::thread thread([handle = self, body, ended]() mutable {
      try {
        body(std::move(handle));
      } catch (...) {  // NOLINT(bugprone-empty-catch): a thread's end is all there is to do, as said below
        // A thread body never lets an exception end the process; the thread just ends.
      }
      ended();
    });
    // Named from here so that the name is in place before the thread runs; a refused name
    // (too long) leaves the thread unnamed, nothing more.
    (void)pthread_setname_np(thread.native_handle(), name);
    thread.detach();
  } catch (const std::system_error&) {
    ended();
  }
}

// ---------------------------------------------------------------------------------------------
// Helpers

Status<CoreError> check_game_id(std::string_view game_id) {
  if (!is_valid_slug(game_id)) return core_error_new(ErrorCode::InvalidPath, "identifiant de jeu invalide");
  return Status<CoreError>::success();
}

std::optional<CoreError> uninstall_context(const std::optional<IoError>& error) {
  if (!error) return std::nullopt;
  return core_error_from_io("suppression du jeu", *error);
}

Path library_root(const EngineState& state, const EngineConfig& config) {
  return effective_library_root(state.settings, config.data_dir);
}

Path library_root_locked(Engine& engine) {
  EngineLock lock(engine);
  return library_root(lock.state(), engine.config());
}

SettingsView settings_view_locked(Engine& engine) {
  EngineLock lock(engine);
  return settings_view(lock->settings, engine.config().data_dir);
}

void save_task_list(const Engine& engine, const EngineState& state) {
  save_tasks(engine.config().data_dir, state.tasks);
}

}  // namespace qm
