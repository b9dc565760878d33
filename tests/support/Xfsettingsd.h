#pragma once
// The Xfce settings daemon, whose clipboard manager is the one Xfce users
// run: it owns CLIPBOARD_MANAGER and, when an application that quits asks it
// to save the CLIPBOARD (SAVE_TARGETS), fetches every form and serves them
// itself from then on. It saves nothing on its own when an owner goes.
//
// Started on the process's display (DISPLAY), with a settings folder and a
// session bus of its own, and ended with the object. The bus starts the
// settings store (xfconfd) for it; on the test session's bus that store
// would outlive the test and say so on the run's output when the bus went.
// A second daemon on the same display takes its selections over: one at a
// time per test session.
#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/FileIO.h"
#include "support/PrivateSessionBus.h"
#include "support/Processes.h"
#include "support/SelectionOwner.h"
#include "support/SessionLock.h"
#include "support/TempDir.h"

extern char** environ;

class Xfsettingsd {
public:
    Xfsettingsd() {
        if (!std::getenv("DISPLAY")) return;
        std::filesystem::create_directories(config);
        bus = std::make_unique<PrivateSessionBus>(
            std::map<std::string, std::optional<std::string>>{{"XDG_CONFIG_HOME", config.string()}});
        if (bus->address.empty()) return;
        // Without the accessibility bridge: asked for the accessibility bus,
        // its bus would start a second one on the socket the test session's
        // shares, and a clipboard manager has nothing to tell assistive
        // technologies anyway.
        const std::vector<std::string> own{"XDG_CONFIG_HOME=" + config.string(), "DBUS_SESSION_BUS_ADDRESS=" + bus->address,
                                           "NO_AT_BRIDGE=1"};
        const auto name = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
        std::vector<std::string> env = own;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            if (std::none_of(own.begin(), own.end(), [&](const std::string& o) { return name(o) == name(entry); }))
                env.push_back(entry);
        }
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
        // Whatever end() could not end would otherwise see its bus go and
        // outlive the test a moment.
        for (pid_t left : end()) ::kill(left, SIGKILL);
        bus.reset();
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

    // Stops the daemon, then the settings store its bus started for it,
    // while the bus is still there to name the store's process; gives the
    // processes still started on that bus then, which should be none.
    std::vector<pid_t> end() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            if (!ended(5)) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
                pid = -1;
            }
        }
        if (!bus || bus->address.empty()) return {};
        // The bus's child, not ours: watched in /proc until it is gone.
        if (const auto store = bus->owner("org.xfce.Xfconf")) {
            ::kill(*store, SIGTERM);
            if (!endedWithin(*store, 5)) ::kill(*store, SIGKILL);
        }
        return runningWithEnvironment("DBUS_SESSION_BUS_ADDRESS=" + bus->address);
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
    std::filesystem::path config = dir / "config";
    std::unique_ptr<PrivateSessionBus> bus;
    Display* display = XOpenDisplay(nullptr);
};
