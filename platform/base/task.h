// Tasks: every page call and background job runs on a thread of its own. A task's body
// never lets an exception escape: it is caught and logged with the task's name.
//
//   spawn("watch", [=]{ run(ctx); });
//   TaskGroup g(8);              // at most 8 running at once
//   for (auto& c : checks) g.run([&]{ review(c); });
//   g.wait();
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <deque>
#include <string>
#include <thread>
#include <vector>

namespace tw {

// Starts fn on a new detached thread. When no thread can be started the failure is
// logged and fn does not run; trySpawn reports it instead.
void spawn(std::string name, std::function<void()> fn);
bool trySpawn(std::string name, std::function<void()> fn);

// Runs functions on threads with at most `limit` at once; wait() returns when all ran.
// run() never blocks: functions beyond the limit queue for the next free thread.
class TaskGroup {
 public:
  explicit TaskGroup(int limit);
  ~TaskGroup();  // waits
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  void run(std::function<void()> fn);
  void wait();

 private:
  void work();

  int limit_;
  int running_ = 0;
  int pending_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
};

}  // namespace tw
