#pragma once
// Processes a test did not start itself but must see end: found in /proc,
// since only their parent can wait for them.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

// Running, not ended and waiting for its parent to collect it.
inline bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Whether `pid` stopped running within `seconds`.
inline bool endedWithin(pid_t pid, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (running(pid)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The running processes whose environment holds `entry` ("NAME=value").
inline std::vector<pid_t> runningWithEnvironment(const std::string& entry) {
    std::vector<pid_t> found;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc", ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream environ(it->path() / "environ");
        bool holds = false;
        for (std::string e; !holds && std::getline(environ, e, '\0');) holds = e == entry;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (holds && running(pid)) found.push_back(pid);
    }
    return found;
}

// Each process's pid and command line, one a line, for a failure's message.
inline std::string commandLines(const std::vector<pid_t>& pids) {
    std::string out;
    for (pid_t pid : pids) {
        std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
        std::string args;
        for (std::string arg; std::getline(cmdline, arg, '\0');) args += " " + arg;
        out += std::to_string(pid) + ":" + args + "\n";
    }
    return out;
}
