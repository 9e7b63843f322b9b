// What the scheduler and the kernel account to another process: each thread's run time and
// wake-ups, and the resident memory. The run times are exact where the sampled user and system
// times are not: an idle or lightly used server runs far less than one clock tick per wake-up.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>

namespace tola::bench {

// One thread's account: nanoseconds run and times put on a CPU.
struct TaskAccount {
  std::string name;
  long long ranNs = 0;
  long long runs = 0;
};

// Every thread of `pid`, by thread id.
inline std::map<long, TaskAccount> TaskAccounts(pid_t pid) {
  namespace fs = std::filesystem;
  std::map<long, TaskAccount> tasks;
  std::error_code error;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    TaskAccount account;
    std::ifstream schedstat(task.path() / "schedstat");
    long long waited = 0;
    if (!(schedstat >> account.ranNs >> waited >> account.runs)) continue;
    std::ifstream comm(task.path() / "comm");
    std::getline(comm, account.name);
    tasks[std::atol(task.path().filename().c_str())] = account;
  }
  return tasks;
}

// What each thread of `after` ran and how often it was put on a CPU since `before` (all of its
// account for a thread that was not there then), by thread id.
inline std::map<long, TaskAccount> RunsSince(const std::map<long, TaskAccount>& before,
                                             const std::map<long, TaskAccount>& after) {
  std::map<long, TaskAccount> used;
  for (const auto& [tid, account] : after) {
    TaskAccount& thread = used[tid];
    thread = account;
    if (const auto earlier = before.find(tid); earlier != before.end()) {
      thread.ranNs -= earlier->second.ranNs;
      thread.runs -= earlier->second.runs;
    }
  }
  return used;
}

// Wake-ups a second and share of one core of a process's threads over a span, and each thread's
// wake-ups a second: "<label> <wake-ups/s>" of each thread that woke, joined by ", ".
struct RunRates {
  double wakeupsPerSecond = 0;
  double cpuPercent = 0;
  std::string perThread;
};

// A thread of the account, and the thread's label in RunRates::perThread.
using TaskFilter = std::function<bool(long tid, const TaskAccount& account)>;
using TaskLabel = std::function<std::string(long tid, const TaskAccount& account)>;

// The run rates of the threads of `pid` over `span`, which the calling thread sleeps: of those
// `counted` keeps (all when empty), each labelled by `label` (its name when empty).
inline RunRates MeasureRuns(pid_t pid, std::chrono::seconds span, const TaskFilter& counted = {},
                            const TaskLabel& label = {}) {
  const auto before = TaskAccounts(pid);
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(span);
  const auto after = TaskAccounts(pid);
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  RunRates rates;
  long long ran = 0, runs = 0;
  for (const auto& [tid, used] : RunsSince(before, after)) {
    if (counted && !counted(tid, used)) continue;
    ran += used.ranNs;
    runs += used.runs;
    if (used.runs == 0) continue;
    char entry[96];
    std::snprintf(entry, sizeof entry, "%s%s %.1f", rates.perThread.empty() ? "" : ", ",
                  (label ? label(tid, used) : used.name).c_str(),
                  static_cast<double>(used.runs) / elapsed);
    rates.perThread += entry;
  }
  rates.wakeupsPerSecond = static_cast<double>(runs) / elapsed;
  rates.cpuPercent = 100.0 * static_cast<double>(ran) / 1e9 / elapsed;
  return rates;
}

// Seconds the threads of `pid` alive now have run.
inline double RanSeconds(pid_t pid) {
  long long ns = 0;
  for (const auto& [tid, account] : TaskAccounts(pid)) ns += account.ranNs;
  return static_cast<double>(ns) / 1e9;
}

// Resident memory of `pid` in KiB, or -1.
inline long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

}  // namespace tola::bench
