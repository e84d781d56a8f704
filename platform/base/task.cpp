/*
 * Runs functions on threads, either detached one by one or through a TaskGroup with a limited
 * number of workers. run queues the function and starts a worker while below the limit; a worker
 * empties the queue and ends, and wait returns once no task is pending and no worker runs. The
 * queue, counters and thread list are shared under mu_.
 */
#include "platform/base/task.h"

#include <pthread.h>

#include <exception>
#include <system_error>

#include "platform/base/log.h"

namespace tw {

namespace {

// An exception leaving a thread's function would end the whole process, so it is logged here
// instead.
void runGuarded(const std::string& name, const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    logLine("tasks", "task " + name + " ended by an exception: " + e.what());
  } catch (...) {
    logLine("tasks", "task " + name + " ended by an unknown exception");
  }
}

void nameThread(const std::string& name) {
  // The kernel keeps 15 bytes; the name only helps debuggers and top.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace

bool trySpawn(std::string name, std::function<void()> fn) {
  try {
    std::thread([name = std::move(name), fn = std::move(fn)] {
      nameThread(name);
      runGuarded(name, fn);
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void spawn(std::string name, std::function<void()> fn) {
  // Copied first, because name is already moved away when the failure is logged.
  std::string n = name;
  if (!trySpawn(std::move(name), std::move(fn))) logLine("tasks", "could not start task " + n);
}

TaskGroup::TaskGroup(int limit) : limit_(limit > 0 ? limit : 1) {}

TaskGroup::~TaskGroup() { wait(); }

void TaskGroup::run(std::function<void()> fn) {
  std::unique_lock lk(mu_);
  ++pending_;
  queue_.push_back(std::move(fn));
  // A worker checks the queue and lowers running_ under the same lock, so one still counted here
  // will see the new task.
  if (running_ >= limit_) return;
  ++running_;
  try {
    threads_.emplace_back([this] { work(); });
    return;
  } catch (const std::system_error&) {
  }
  if (running_ > 1) {  // a running thread takes the queued work
    --running_;
    return;
  }
  // No thread could be had at all: do the work here rather than never.
  logLine("tasks", "could not start a thread; running the task in place");
  lk.unlock();
  work();
}

void TaskGroup::work() {
  std::unique_lock lk(mu_);
  while (!queue_.empty()) {
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    runGuarded("group", fn);
    // Destroys the captures outside the lock and before pending_ drops, so they are gone when
    // wait() returns.
    fn = nullptr;
    lk.lock();
    --pending_;
    cv_.notify_all();
  }
  --running_;
  cv_.notify_all();
}

void TaskGroup::wait() {
  std::vector<std::thread> done;
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return pending_ == 0 && running_ == 0; });
    done.swap(threads_);
  }
  for (auto& t : done) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

}  // namespace tw
