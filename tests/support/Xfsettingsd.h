#pragma once
// The Xfce settings daemon, whose clipboard manager is the one Xfce users
// run: it owns CLIPBOARD_MANAGER and, when an application that quits asks it
// to save the CLIPBOARD (SAVE_TARGETS), fetches every form and serves them
// itself from then on. It saves nothing on its own when an owner goes.
//
// Started on the process's display (DISPLAY) and session bus, with a settings
// folder of its own, and ended with the object. It owns a name on the session
// bus, and a second one there, on any display, ends the first: one at a time
// per test session.
#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Platform/FileIO.h"
#include "support/SelectionOwner.h"
#include "support/SessionLock.h"
#include "support/TempDir.h"

extern char** environ;

class Xfsettingsd {
public:
    Xfsettingsd() {
        // Without a session bus of the test's it would start a bus of its
        // own, which would outlive the test.
        if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) return;
        const std::filesystem::path config = dir / "config";
        std::filesystem::create_directories(config);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (std::string(*e).rfind("XDG_CONFIG_HOME=", 0) != 0) env.push_back(*e);
        env.push_back("XDG_CONFIG_HOME=" + config.string());
        std::vector<std::string> args{"/usr/bin/xfsettingsd", "--replace", "--no-daemon"};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        if (::posix_spawn(&pid, args[0].c_str(), &actions, nullptr, pointers(args).data(), pointers(env).data()) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Xfsettingsd() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            if (!ended(5)) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
        if (display) XCloseDisplay(display);
    }
    Xfsettingsd(const Xfsettingsd&) = delete;
    Xfsettingsd& operator=(const Xfsettingsd&) = delete;

    // Whether it owns CLIPBOARD_MANAGER, waiting up to `seconds` for it.
    bool ready(double seconds) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            if (owns("CLIPBOARD_MANAGER")) return true;
            if (std::chrono::steady_clock::now() >= deadline || ended(0)) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    // Whether a window of its own owns `selection` now.
    bool owns(const char* selection) { return pid > 0 && display && selectionOwnerProcess(display, selection) == pid; }

    // What it wrote, for a failure's message.
    std::string log() const {
        auto bytes = platform::readFile(logFile);
        return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
    }

    pid_t pid = -1;

private:
    static std::vector<char*> pointers(std::vector<std::string>& strings) {
        std::vector<char*> out;
        for (auto& s : strings) out.push_back(s.data());
        out.push_back(nullptr);
        return out;
    }

    // Whether it has ended (and was collected), waiting up to `seconds`.
    bool ended(double seconds) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == pid) pid = -1;
            if (pid <= 0 || std::chrono::steady_clock::now() >= deadline) return pid <= 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    SessionLock onlyOne{"xfsettingsd"};
    TempDir dir{"ondira-xfsettingsd-"};
    std::filesystem::path logFile = dir / "xfsettingsd.log";
    Display* display = XOpenDisplay(nullptr);
};
