// What the scheduler and the kernel account to another process: each thread's run time and
// wake-ups, and the resident memory. The run times are exact where the sampled user and system
// times are not: an idle or lightly used server runs far less than one clock tick per wake-up.
#pragma once

#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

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
