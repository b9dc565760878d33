/*
 * Runs text rewrites through a long-lived helper process that speaks one JSON object per line over
 * pipes. Public calls check their input on the caller's thread, then hand work to a serial I/O
 * queue. Process state (pid, pipe descriptors, read buffer, last start failure) is read and
 * written inside that queue's tasks. The helper is spawned with "--serve" on first use or after it
 * dies, must print a ready line in time, and a background thread keeps the start of its standard
 * error to explain a failed start. Any write failure or read timeout tears the helper down, and
 * every result reaches the caller through the main queue.
 */
#include "Text/PolishService.h"

#include "Base/AppPaths.h"
#include "Platform/FileIO.h"
#include "Platform/LinuxNames.h"
#include "Platform/Unicode.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include <nlohmann/json.hpp>

extern char** environ;

using nlohmann::json;
namespace text = platform::text;

namespace {
constexpr const char* kMissingHelper = "The on-device rewrite helper is missing from this build — reinstall Ondira.";
constexpr const char* kNotExecutable = "The on-device rewrite helper is not executable — reinstall Ondira.";

std::string quoted(const std::string& s) { return "\"" + s + "\""; }
}  // namespace

// Quotes the value without escaping, so a failure whose value is x reads failure("x").
std::string PolishService::RewriteOutcome::description() const {
    return (isSuccess() ? "success(" : "failure(") + quoted(value) + ")";
}

// The service is owned by a shared_ptr so that weak_from_this in rewrite and shutdown has an owner
// to point at.
PolishService& PolishService::shared() {
    // Never released: no work at process exit.
    static auto* instance = new std::shared_ptr<PolishService>(create());
    return **instance;
}

// Every instance is built here, so each one is owned by a shared_ptr before any member can call
// weak_from_this.
std::shared_ptr<PolishService> PolishService::create() { return std::shared_ptr<PolishService>(new PolishService()); }

PolishService::PolishService()
    : ioQueue_(std::make_unique<platform::SerialQueue>("com.ondira.polishservice.io", platform::QoS::userInitiated)) {}

PolishService::~PolishService() {
    // A client that goes away takes its helper with it.
    ioQueue_->sync([this] { stopHelper(); });
    // Queued work holds the client weakly, so this can run on the queue's own
    // thread when that work held the last reference; the queue can't join
    // itself then and is left to finish on its own.
    if (ioQueue_->isCurrent()) (void)ioQueue_.release();
}

const std::set<std::string>& PolishService::supportedModes() {
    // rewrite rejects any mode outside this set before queuing work, and only "edit" takes an
    // instruction.
    static const std::set<std::string> modes = {"polish", "bullets", "concise", "email", "edit"};
    return modes;
}

// MARK: pure parts

std::optional<std::string> PolishService::buildRequestData(const std::string& mode, const std::string& text,
                                                           const std::optional<std::string>& instruction) {
    // The instruction is added only in edit mode and only if it is non-empty once trimmed: "
    // shorter  " is sent as "shorter", and other modes drop it.
    json request = {{"text", text}, {"mode", mode}};
    if (mode == "edit" && instruction) {
        const std::string trimmed = text::trimmed(*instruction);
        if (!trimmed.empty()) request["instruction"] = trimmed;
    }
    // The library's default dump throws on invalid UTF-8; performRewrite reports the resulting
    // nullopt as an encoding failure.
    try {
        return request.dump();
    } catch (const json::exception&) {
        return std::nullopt;  // text that is not UTF-8
    }
}

PolishService::RewriteOutcome PolishService::parseResponseLine(const std::string& line) {
    const std::string trimmed = text::trimmed(line);
    if (trimmed.empty()) return RewriteOutcome::failure("empty response from rewrite helper");
    // Parsing without exceptions yields a discarded value on bad JSON instead of throwing.
    json reply = json::parse(trimmed, nullptr, false);
    if (reply.is_discarded() || !reply.is_object()) return RewriteOutcome::failure("malformed response from rewrite helper");
    // Success needs "ok" to be the boolean true, so {"ok":1} falls through to the error checks;
    // {"ok":true} with no string "text" succeeds with an empty result.
    if (reply.contains("ok") && reply["ok"].is_boolean() && reply["ok"].get<bool>()) {
        if (reply.contains("text") && reply["text"].is_string())
            return RewriteOutcome::success(reply["text"].get<std::string>());
        return RewriteOutcome::success("");
    }
    if (reply.contains("err") && reply["err"].is_string()) return RewriteOutcome::failure(reply["err"].get<std::string>());
    return RewriteOutcome::failure("unknown rewrite error");
}

// Only an object whose "ready" is the boolean true counts; "ready":"yes" or any other reply makes
// launchHelper treat the start as failed.
bool PolishService::isReadyLine(const std::string& line) {
    json j = json::parse(line, nullptr, false);
    return j.is_object() && j.contains("ready") && j["ready"].is_boolean() && j["ready"].get<bool>();
}

std::optional<PolishService::RewriteOutcome> PolishService::validateEditInstruction(
    const std::optional<std::string>& instruction) {
    // A missing instruction is treated as empty, and the limit is measured with graphemeCount
    // rather than bytes.
    const std::string trimmed = text::trimmed(instruction.value_or(""));
    if (trimmed.empty()) return RewriteOutcome::failure("edit mode requires a non-empty editing instruction");
    const std::size_t length = text::graphemeCount(trimmed);
    if (length > maxInstructionLength)
        return RewriteOutcome::failure("edit instruction is too long (max " + std::to_string(maxInstructionLength) +
                                       " characters, got " + std::to_string(length) + ")");
    return std::nullopt;
}

// Checks run in a fixed order and the first that fails wins, so a missing helper is reported even
// when an older start failure is recorded; only a start failure carries a remedy.
PolishService::Availability PolishService::evaluateAvailability(bool systemSupported, bool helperPresent,
                                                                bool helperExecutable,
                                                                const std::optional<std::string>& lastSpawnFailure,
                                                                const std::string& lastSpawnFailureRemedy) {
    if (!systemSupported) return {false, LinuxNames::rewriteSystemRequirement, {}};
    if (!helperPresent) return {false, kMissingHelper, {}};
    if (!helperExecutable) return {false, kNotExecutable, {}};
    if (lastSpawnFailure) return {false, *lastSpawnFailure, lastSpawnFailureRemedy};
    return {true, "Ready", {}};
}

std::string PolishService::modelServerRemedy() {
    // The helper's settings file lives beside the program's own settings.
    return "Check that the model server on this computer (llama-server or Ollama) is running, then try again. Its "
           "address and model are set in " +
           (AppPaths::settingsDirectory() / "mirvane.json").string() + ".";
}

// MARK: public operations

PolishService::Availability PolishService::checkAvailability() {
    // Never spawns anything; the recorded failure is copied inside a queue task because only queue
    // tasks write it.
    const auto helper = AppPaths::mirvaneHelperURL();
    const bool executable = helper && ::access(helper->c_str(), X_OK) == 0;
    std::optional<std::string> failure;
    std::string remedy;
    ioQueue_->sync([&] {
        failure = lastSpawnFailureReason_;
        remedy = lastSpawnFailureRemedy_;
    });
    // The model is a server on this machine rather than a feature of the
    // operating system's release, so there is no system floor to check.
    return evaluateAvailability(true, helper.has_value(), executable, failure, remedy);
}

// Blocks the caller while a start runs, up to the ready timeout; launchHelper records or clears
// the failure that checkAvailability then reports.
PolishService::Availability PolishService::probeAvailability() {
    // A helper that isn't there or can't run is not worth a start.
    const auto helper = AppPaths::mirvaneHelperURL();
    if (!helper || ::access(helper->c_str(), X_OK) != 0) return checkAvailability();
    // A start that failed before is tried again: the server may be up now.
    ioQueue_->sync([this] {
        if (!isRunning()) launchHelper();
    });
    return checkAvailability();
}

// Even rejections are posted to the main queue, so completion never runs before rewrite returns.
void PolishService::rewrite(const std::string& mode, const std::string& text, const std::optional<std::string>& instruction,
                            Completion completion) {
    auto reject = [&](RewriteOutcome outcome) {
        platform::MainQueue::async([completion, outcome] { completion(outcome); });
    };
    if (supportedModes().count(mode) == 0) return reject(RewriteOutcome::failure("unsupported rewrite mode: " + mode));
    // The helper receives the trimmed text, not the caller's original.
    const std::string trimmed = text::trimmed(text);
    if (trimmed.empty()) return reject(RewriteOutcome::failure("nothing to rewrite"));
    if (mode == "edit")
        if (auto problem = validateEditInstruction(instruction)) return reject(*problem);
    // Queued work holds the service weakly; if the service is gone by the time the task runs, the
    // completion is never called.
    std::weak_ptr<PolishService> weak = weak_from_this();
    ioQueue_->async([weak, mode, trimmed, instruction, completion = std::move(completion)] {
        if (auto self = weak.lock()) self->performRewrite(mode, trimmed, instruction, completion);
    });
}

// Synchronous, so the helper has been stopped once this returns.
void PolishService::shutdown() {
    std::weak_ptr<PolishService> weak = weak_from_this();
    ioQueue_->sync([weak] {
        if (auto self = weak.lock()) self->stopHelper();
    });
}

// Reports the stored pid without checking that the child is still alive.
std::optional<pid_t> PolishService::currentChildPid() {
    std::optional<pid_t> pid;
    ioQueue_->sync([&] {
        if (process_ > 0) pid = process_;
    });
    return pid;
}

// MARK: on the I/O queue

void PolishService::performRewrite(const std::string& mode, const std::string& text,
                                   const std::optional<std::string>& instruction, const Completion& completion) {
    auto deliver = [&](RewriteOutcome outcome) {
        platform::MainQueue::async([completion, outcome] { completion(outcome); });
    };
    // The helper is started lazily; on failure the recorded reason and remedy are passed on as
    // they stand.
    if (!isRunning() && !launchHelper())
        return deliver(RewriteOutcome::failure(
            lastSpawnFailureReason_.value_or("The on-device rewrite helper is unavailable."), lastSpawnFailureRemedy_));
    auto request = buildRequestData(mode, text, instruction);
    if (!request) return deliver(RewriteOutcome::failure("failed to encode rewrite request"));
    // A compact dump escapes newlines inside strings, so this appended newline is the only one and
    // marks the end of the request.
    request->push_back('\n');
    if (stdinFD_ < 0) return deliver(RewriteOutcome::failure("rewrite helper has no open stdin"));
    // stdin is non-blocking, so the write is bounded by the timeout; a failed write means the
    // helper is gone or stuck, and stopping it makes the next request start a fresh one.
    if (!platform::writeToPipeWithin(stdinFD_, *request, replyTimeoutSeconds)) {
        stopHelper();
        return deliver(RewriteOutcome::failure("lost connection to the rewrite helper — try again"));
    }
    auto line = readLine(replyTimeoutSeconds);
    if (!line) {
        // A late reply must never be read as the answer to the next request.
        stopHelper();
        return deliver(RewriteOutcome::failure("rewrite timed out", modelServerRemedy()));
    }
    // The helper's own failures are its model server's (not reached, an
    // error, no answer in time): the user is told where to look, beside the
    // helper's own words.
    RewriteOutcome outcome = parseResponseLine(*line);
    // Re-parsing separates errors the helper reported from local ones: {"ok":false,"err":"..."}
    // gets the server remedy, a malformed reply does not.
    const json reply = json::parse(*line, nullptr, false);
    if (outcome.isFailure() && reply.is_object() && reply.contains("err") && reply["err"].is_string())
        outcome.remedy = modelServerRemedy();
    deliver(outcome);
}

// waitpid with WNOHANG returns 0 only while the child lives; otherwise it reaps it, and process_
// stays set so the next stopHelper still closes its pipes.
bool PolishService::isRunning() {
    if (process_ <= 0) return false;
    int status = 0;
    pid_t r = ::waitpid(process_, &status, WNOHANG);
    return r == 0;  // exited (and now reaped) or not our child: not running
}

bool PolishService::launchHelper() {
    stopHelper();  // closes what a helper that exited on its own left open
    const auto helper = AppPaths::mirvaneHelperURL();
    if (!helper || ::access(helper->c_str(), X_OK) != 0) {
        recordStartFailure(kMissingHelper);
        return false;
    }
    // Standard input, output and error, in that order.
    int pipes[3][2];
    for (int i = 0; i < 3; ++i) {
        if (::pipe2(pipes[i], O_CLOEXEC) == 0) continue;
        recordStartFailure(std::string("Failed to launch the rewrite helper: ") + std::strerror(errno));
        // Pipes made before the failing one are closed so nothing leaks.
        for (int j = 0; j < i; ++j) ::close(pipes[j][0]), ::close(pipes[j][1]);
        return false;
    }
    int* in = pipes[0];
    int* out = pipes[1];
    int* err = pipes[2];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child reads from the stdin pipe and writes to the output and error pipes; the parent
    // keeps the opposite ends.
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    // The child starts with default signal handling and nothing blocked,
    // whatever this thread holds back.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // An ignored signal stays ignored across exec, so SIGPIPE is reset here in case this process
    // ignores it.
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const std::string path = helper->string();
    std::string arg0 = path, arg1 = "--serve";
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    pid_t pid = -1;
    // The child inherits this process's environment.
    const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The child's ends were closed above in either case; closing them is also what lets the parent
    // see end-of-file once the helper exits.
    if (rc != 0) {
        ::close(in[1]), ::close(out[0]), ::close(err[0]);
        recordStartFailure(std::string("Failed to launch the rewrite helper: ") + std::strerror(rc));
        return false;
    }
    process_ = pid;
    ::fcntl(in[1], F_SETFL, ::fcntl(in[1], F_GETFL) | O_NONBLOCK);
    // stdin was made non-blocking above so writes can be bounded in time; stdout stays blocking
    // because readLine polls before each read.
    stdinFD_ = in[1];
    stdoutFD_ = out[0];
    stderrFD_ = err[0];
    // Leftover bytes from an earlier helper must not be read as this one's ready line.
    readBuffer_.clear();
    // Draining starts before the wait for ready so a helper that writes a lot to standard error
    // can't block on a full pipe.
    startStderrDrain();

    // The first line must be the ready line; anything else, even a well-formed reply, counts as a
    // failed start.
    auto first = readLine(readyTimeoutSeconds);
    if (first && isReadyLine(*first)) {
        // Clearing the failure lets checkAvailability report Ready again.
        lastSpawnFailureReason_.reset();
        lastSpawnFailureRemedy_.clear();
        return true;
    }
    // The helper's standard error as it wrote it: it names the server it
    // could not reach and what to start.
    auto said = drainStderr();
    // drainStderr must run first because stopHelper drops the drain state it reads.
    stopHelper();
    recordStartFailure(said ? "The on-device rewrite model did not start: " + *said
                            : std::string("The on-device rewrite model did not start."),
                       modelServerRemedy());
    return false;
}

void PolishService::recordStartFailure(std::string reason, std::string remedy) {
    lastSpawnFailureReason_ = std::move(reason);
    lastSpawnFailureRemedy_ = std::move(remedy);
}

// Returns one line per call and keeps any bytes after the newline for the next call; nullopt means
// timeout, end-of-file, a read error or an overlong buffer.
std::optional<std::string> PolishService::readLine(double timeoutSeconds) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::duration<double>(timeoutSeconds);
    for (;;) {
        if (auto nl = readBuffer_.find('\n'); nl != std::string::npos) {
            std::string line = text::sanitizeUTF8(std::string_view(readBuffer_).substr(0, nl));
            readBuffer_.erase(0, nl + 1);
            return line;
        }
        // A helper that streams bytes without ever ending the line is treated
        // like one that never answers, instead of growing the buffer for ever.
        if (readBuffer_.size() > maxReadBufferBytes) return std::nullopt;
        const double remaining = std::chrono::duration<double>(deadline - clock::now()).count();
        if (remaining <= 0 || stdoutFD_ < 0) return std::nullopt;
        pollfd p{stdoutFD_, POLLIN, 0};
        // The wait is clamped to what poll's int can hold, and fractions truncate, so 0.4 ms left
        // polls with 0 and returns on the next pass if nothing is ready.
        const double ms = std::min(remaining * 1000.0, static_cast<double>(INT_MAX));
        int r = ::poll(&p, 1, static_cast<int>(ms));
        if (r < 0 && errno == EINTR) continue;
        // Zero here is a timeout.
        if (r < 1) return std::nullopt;
        char chunk[8192];
        ssize_t n = ::read(stdoutFD_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        // Zero bytes means the helper closed its output, usually by exiting.
        if (n < 1) return std::nullopt;
        readBuffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

void PolishService::startStderrDrain() {
    // The state is shared with the thread so it outlives a drain that is reset while the thread
    // finishes.
    auto drain = std::make_shared<StderrDrain>();
    stderrDrain_ = drain;
    stderrWakeFD_ = ::eventfd(0, EFD_CLOEXEC);
    const int fd = stderrFD_;
    const int wake = stderrWakeFD_;
    stderrThread_ = std::thread([drain, fd, wake] {
        pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
        char chunk[4096];
        for (;;) {
            // If the eventfd could not be made, only standard error is polled and the thread ends
            // only at end-of-file or an error.
            int r = ::poll(p, wake >= 0 ? 2 : 1, -1);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0 || (p[1].revents & POLLIN)) break;
            ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            std::lock_guard<std::mutex> g(drain->lock);
            // Only the first maxStderrBytes are kept; the rest is still read and thrown away so
            // the helper never blocks writing.
            const std::size_t room = maxStderrBytes - std::min(maxStderrBytes, drain->head.size());
            drain->head.append(chunk, std::min(room, static_cast<std::size_t>(n)));
            drain->changed.notify_all();
        }
        std::lock_guard<std::mutex> g(drain->lock);
        drain->ended = true;
        drain->changed.notify_all();
    });
}

// The eventfd write wakes the thread's poll, and joining before the close means the thread never
// polls a closed descriptor.
void PolishService::stopStderrDrain() {
    if (stderrThread_.joinable()) {
        if (stderrWakeFD_ >= 0) {
            const uint64_t one = 1;
            (void)!::write(stderrWakeFD_, &one, sizeof one);
        }
        stderrThread_.join();
    }
    if (stderrWakeFD_ >= 0) ::close(stderrWakeFD_);
    stderrWakeFD_ = -1;
    stderrDrain_.reset();
}

std::optional<std::string> PolishService::drainStderr() {
    if (!stderrDrain_) return std::nullopt;
    std::unique_lock<std::mutex> g(stderrDrain_->lock);
    // Waits up to 200 ms for some text or for the end, since the helper may write its error just
    // after its output ends.
    stderrDrain_->changed.wait_for(g, std::chrono::milliseconds(200),
                                   [&] { return !stderrDrain_->head.empty() || stderrDrain_->ended; });
    std::string said = text::trimmed(text::sanitizeUTF8(stderrDrain_->head));
    if (said.empty()) return std::nullopt;  // only white space: nothing said
    return said;
}

// Asks politely with "quit" and by closing stdin, then sends SIGTERM with two seconds' grace
// checked every 50 ms, then SIGKILL and a blocking wait, so the child is always reaped.
void PolishService::stopHelper() {
    if (stdinFD_ >= 0) {
        // A zero timeout means a full pipe can't stall the shutdown.
        platform::writeToPipeWithin(stdinFD_, "quit\n", 0);
        ::close(stdinFD_);
    }
    if (process_ > 0) {
        int status = 0;
        // Nonzero means it has already exited and is now reaped, or is not our child, so no signal
        // is sent.
        if (::waitpid(process_, &status, WNOHANG) == 0) {
            ::kill(process_, SIGTERM);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            bool exited = false;
            while (!exited && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                exited = ::waitpid(process_, &status, WNOHANG) != 0;
            }
            if (!exited) {
                ::kill(process_, SIGKILL);
                ::waitpid(process_, &status, 0);
            }
        }
    }
    // The drain is stopped after the child is gone and before its descriptor is closed under it.
    stopStderrDrain();
    if (stdoutFD_ >= 0) ::close(stdoutFD_);
    if (stderrFD_ >= 0) ::close(stderrFD_);
    // Resetting the pid makes isRunning false, so the next request starts a new helper.
    process_ = -1;
    stdinFD_ = stdoutFD_ = stderrFD_ = -1;
    readBuffer_.clear();
}
