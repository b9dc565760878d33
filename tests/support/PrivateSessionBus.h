#pragma once
// A session bus of the test's own whose accessibility bus starts on demand,
// with settings in memory and no display, so switching it off, stopping its
// launcher or taking it away touches nothing the other tests share.
#include <signal.h>
#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/Subprocess.h"

// What a shell command writes to its standard output.
inline std::string outputOf(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

struct PrivateSessionBus {
    // `env` overrides (value) or removes (nullopt) variables of the bus and
    // so of every service it starts.
    explicit PrivateSessionBus(std::map<std::string, std::optional<std::string>> env = {}) {
        env.insert({{"GSETTINGS_BACKEND", "memory"}, {"DISPLAY", std::nullopt}});
        daemon = std::make_unique<Subprocess>(
            std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"}, env);
        address = daemon->readLine(10).value_or("");
    }
    // What the bus and its services write stays in the pipe of its standard
    // error, which nobody reads: none of it reaches the test run's output.
    std::unique_ptr<Subprocess> daemon;
    std::string address;
    std::string gdbus(const std::string& method, const std::string& args,
                      const std::string& destination = "org.a11y.Bus --object-path /org/a11y/bus") const {
        return outputOf("DBUS_SESSION_BUS_ADDRESS='" + address + "' gdbus call --session --dest " + destination +
                        " --method " + method + " " + args + " 2>/dev/null");
    }
    bool setSwitch(bool on) {
        return gdbus("org.freedesktop.DBus.Properties.Set", std::string("org.a11y.Status IsEnabled '<") +
                                                                  (on ? "true" : "false") + ">'") == "()\n";
    }
    std::string accessibilityBus() const {
        const std::string reply = gdbus("org.a11y.Bus.GetAddress", "");  // ('unix:path=...',)
        const auto open = reply.find('\''), close = reply.rfind('\'');
        return open == std::string::npos || close <= open ? "" : reply.substr(open + 1, close - open - 1);
    }
    // The process of the accessibility bus's launcher, once it started.
    std::optional<pid_t> launcher() const { return owner("org.a11y.Bus"); }
    // The process that owns `name` on this bus, if one does.
    std::optional<pid_t> owner(const std::string& name) const {
        const std::string reply = gdbus("org.freedesktop.DBus.GetConnectionUnixProcessID", name,
                                        "org.freedesktop.DBus --object-path /org/freedesktop/DBus");  // (uint32 42,)
        const auto space = reply.find(' ');
        if (space == std::string::npos) return std::nullopt;
        const long pid = std::atol(reply.c_str() + space + 1);
        return pid > 0 ? std::optional<pid_t>(static_cast<pid_t>(pid)) : std::nullopt;
    }
};

// A private session bus whose accessibility bus launcher started and was
// then stopped (SIGSTOP) for the scope: it is there, and does not answer.
struct StalledAccessibilityLauncher {
    PrivateSessionBus session;
    std::optional<pid_t> launcher = session.address.empty() || !session.setSwitch(true) ? std::nullopt
                                                                                        : session.launcher();
    StalledAccessibilityLauncher() {
        if (launcher) ::kill(*launcher, SIGSTOP);
    }
    ~StalledAccessibilityLauncher() {
        if (launcher) ::kill(*launcher, SIGCONT);
    }
    StalledAccessibilityLauncher(const StalledAccessibilityLauncher&) = delete;
    StalledAccessibilityLauncher& operator=(const StalledAccessibilityLauncher&) = delete;
    bool ready() const { return launcher.has_value(); }
};
