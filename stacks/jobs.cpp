// The job registry of the stacks service: jobs, their steps and logs, the event, and
// the page's following and cancelling.
#include <algorithm>
#include <condition_variable>

#include "platform/base/encoding.h"
#include "platform/base/task.h"
#include "stacks/stacks.h"

namespace tw {

namespace {

constexpr size_t kMaxLine = 2000;
constexpr size_t kMaxLines = 4000;
constexpr std::chrono::milliseconds kFollowPause{150};

// Fired once; a job puts a fresh one in its place on every change.
struct Signal {
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;

  void fire() {
    {
      std::lock_guard lk(mu);
      fired = true;
    }
    cv.notify_all();
  }
  // False when ctx ended first.
  bool wait(const CallContext& ctx) {
    auto reg = ctx.onCancel([this] {
      std::lock_guard lk(mu);
      cv.notify_all();
    });
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return fired || ctx.cancelled(); });
    return fired;
  }
};

}  // namespace

struct Stacks::stackJob {
  StackJob job;
  CallContext ctx;
  std::shared_ptr<Signal> changed = std::make_shared<Signal>();
};

void to_json(OrderedJson& j, const StackStep& s) {
  j = OrderedJson::object();
  j["name"] = s.name;
  j["title"] = s.title;
  j["status"] = s.status;
  if (!s.detail.empty()) j["detail"] = s.detail;
}

void to_json(OrderedJson& j, const StackJob& job) {
  j = OrderedJson::object();
  j["id"] = job.id;
  j["cluster"] = job.cluster;
  j["namespace"] = job.ns;
  j["stack"] = job.stack;
  j["name"] = job.name;
  j["action"] = job.action;
  j["state"] = job.state;
  if (!job.error.empty()) j["error"] = job.error;
  if (!job.notes.empty()) j["notes"] = job.notes;
  if (!job.links.empty()) j["links"] = job.links;
  j["started"] = job.started;
  if (!job.finished.empty()) j["finished"] = job.finished;
  j["steps"] = job.steps.empty() ? OrderedJson::array() : OrderedJson(job.steps);
  if (!job.output.empty()) j["output"] = job.output;
}

std::string ObjectRef::String() const { return ns.empty() ? kind + " " + name : kind + " " + ns + "/" + name; }

std::string ObjectRef::shortForm() const {
  std::string k = kind;
  std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return k + "/" + name;
}

void to_json(OrderedJson& j, const ObjectRef& r) {
  j = OrderedJson::object();
  j["apiVersion"] = r.apiVersion;
  j["kind"] = r.kind;
  if (!r.ns.empty()) j["namespace"] = r.ns;
  j["name"] = r.name;
}

void from_json(const Json& j, ObjectRef& r) {
  r.apiVersion = j.value("apiVersion", "");
  r.kind = j.value("kind", "");
  r.ns = j.value("namespace", "");
  r.name = j.value("name", "");
}

std::string Stacks::formatLine(std::string_view format, std::vector<std::string> args) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() &&
        (format[i + 1] == 's' || format[i + 1] == 'd' || format[i + 1] == 'v') && next < args.size()) {
      out += args[next++];
      ++i;
    } else {
      out += format[i];
    }
  }
  return out;
}

Result<Stacks::NewJob> Stacks::newJob(const std::string& cluster, const std::string& ns, const std::string& action,
                                      const std::string& stackId, const std::string& stackName,
                                      std::vector<StackStep> steps) {
  std::lock_guard lk(mu_);
  for (const auto& [n, j] : jobs_) {
    const StackJob& o = j->job;
    if (o.state == "running" && o.cluster == cluster && o.ns == ns && o.stack == stackId)
      return Err(stackName + " is already being changed in " + ns);
  }
  auto j = std::make_shared<stackJob>();
  // The job outlives the page call that starts it.
  j->ctx = CallContext::background().withCancel();
  StackJob& job = j->job;
  job.id = std::to_string(++seq_);
  job.cluster = cluster;
  job.ns = ns;
  job.stack = stackId;
  job.name = stackName;
  job.action = action;
  job.state = "running";
  job.started = localRFC3339(clk().now());
  job.steps = std::move(steps);
  jobs_[seq_] = j;
  return NewJob{j, j->ctx, job.id};
}

std::vector<StackJob> Stacks::listLocked() {
  std::vector<StackJob> out;
  out.reserve(jobs_.size());
  for (auto it = jobs_.rbegin(); it != jobs_.rend(); ++it) {
    const StackJob& j = it->second->job;
    StackJob copy;
    copy.id = j.id;
    copy.cluster = j.cluster;
    copy.ns = j.ns;
    copy.stack = j.stack;
    copy.name = j.name;
    copy.action = j.action;
    copy.state = j.state;
    copy.error = j.error;
    copy.notes = j.notes;
    copy.links = j.links;
    copy.started = j.started;
    copy.finished = j.finished;
    copy.steps = j.steps;
    out.push_back(std::move(copy));
  }
  return out;
}

void Stacks::update(const JobPtr& job, bool broadcast, const std::function<void(StackJob&)>& change) {
  std::optional<OrderedJson> list;
  {
    std::lock_guard lk(mu_);
    change(job->job);
    job->changed->fire();
    job->changed = std::make_shared<Signal>();
    if (broadcast) list = OrderedJson(listLocked());
  }
  if (list && publish) publish(*list);
}

void Stacks::log(const JobPtr& job, std::string_view line) {
  // Helm prints what it likes: keep every line valid text for the page.
  std::string text = validUTF8(line);
  if (text.size() > kMaxLine) text = std::string(cutUTF8(text, kMaxLine)) + "…";
  update(job, false, [&](StackJob& j) {
    j.output.push_back(std::move(text));
    if (j.output.size() > kMaxLines)
      j.output.erase(j.output.begin(), j.output.begin() + static_cast<long>(j.output.size() - kMaxLines));
  });
}

void Stacks::step(const JobPtr& job, size_t index, const std::string& status, const std::string& detail) {
  update(job, true, [&](StackJob& j) {
    if (index >= j.steps.size()) return;
    j.steps[index].status = status;
    j.steps[index].detail = detail;
  });
}

void Stacks::finish(const JobPtr& job, const Status& err, const std::string& notes,
                    const std::vector<StackLink>& links) {
  // A run's error after Cancel is the cancellation however it is worded on the way.
  bool cancelled = !err.ok() && job->ctx.cancelled();
  std::string finished = localRFC3339(clk().now());
  update(job, true, [&](StackJob& j) {
    if (j.state != "running") return;
    j.finished = finished;
    if (err.ok()) {
      j.state = "done";
      j.notes = notes;
      j.links = links;
    } else if (cancelled) {
      j.state = "cancelled";
      j.error = "Cancelled";
    } else {
      j.state = "failed";
      j.error = err.error().text();
    }
    for (auto& s : j.steps)
      if (s.status == "running") s.status = "failed";
  });
  job->ctx.cancel();
}

std::vector<StackJob> Stacks::Jobs(const CallContext&) {
  std::lock_guard lk(mu_);
  return listLocked();
}

Status Stacks::Follow(const CallContext& ctx, std::string id, ChannelPtr<StackJob> out) {
  for (;;) {
    StackJob copy;
    std::shared_ptr<Signal> changed;
    {
      std::lock_guard lk(mu_);
      JobPtr j;
      char* end = nullptr;
      uint64_t n = id.empty() || id[0] == '0' ? 0 : std::strtoull(id.c_str(), &end, 10);
      if (n && end && *end == '\0') {
        auto it = jobs_.find(n);
        if (it != jobs_.end()) j = it->second;
      }
      if (!j) return Err("there is no job " + id);
      copy = j->job;
      changed = j->changed;
    }
    if (!out->send(ctx, copy)) return Ok();
    if (copy.state != "running") return Ok();
    if (!changed->wait(ctx)) return Ok();
    // Changes during the pause go out together in the next copy.
    if (!clk().sleep(ctx, kFollowPause)) return Ok();
  }
}

bool Stacks::spawnJob(const char* name, std::function<void()> run) {
  {
    std::lock_guard lk(mu_);
    ++running_;
  }
  auto done = [this] {
    std::lock_guard lk(mu_);
    --running_;
    idle_.notify_all();
  };
  // Counted out however the work ends: a job that throws must not hold the service's end.
  struct Done {
    decltype(done) fn;
    ~Done() { fn(); }
  };
  if (trySpawn(name, [run = std::move(run), done] {
        Done d{done};
        run();
      }))
    return true;
  done();
  return false;
}

Stacks::~Stacks() {
  std::vector<JobPtr> all;
  {
    std::lock_guard lk(mu_);
    for (const auto& [n, job] : jobs_) all.push_back(job);
  }
  for (const auto& job : all) job->ctx.cancel();
  std::unique_lock lk(mu_);
  idle_.wait(lk, [this] { return running_ == 0; });
}

Status Stacks::Cancel(const CallContext&, std::string id) {
  JobPtr j;
  {
    std::lock_guard lk(mu_);
    for (const auto& [n, job] : jobs_)
      if (job->job.id == id) j = job;
  }
  if (j) j->ctx.cancel();
  return Ok();
}

}  // namespace tw
