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
#include <string>

namespace tw {

// Starts fn on a new detached thread.
void spawn(std::string name, std::function<void()> fn);

// Runs functions on threads with at most `limit` at once; wait() returns when all ran.
class TaskGroup {
 public:
  explicit TaskGroup(int limit);
  ~TaskGroup();  // waits
  void run(std::function<void()> fn);
  void wait();

 private:
  int limit_;
  int running_ = 0;
  int pending_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
};

}  // namespace tw
