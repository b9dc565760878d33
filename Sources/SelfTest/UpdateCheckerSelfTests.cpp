/*
 * Registers self-test cases for the update checker: version comparison, decoding and encoding of
 * release-manifest JSON with canonical and alias keys, the default endpoint's scheme and host
 * policy, consistency of the shared status under concurrent checks, SHA-256 file verification, the
 * download-integrity policy and the verify-download command-line handler. Each case factory
 * returns a SelfTestCase holding a title, a statement of what a failure would mean, and a closure
 * that returns pass or fail. File-based cases run inside withFixtureDirectory, which creates a
 * uniquely named temporary directory and removes it whether the closure returns or throws. The
 * large-file case checks the streamed digest against an external digest tool run through runChild.
 * cases() lists every factory in run order, and the final macro registers that list under the
 * suite name.
 */
#include "Base/AppPaths.h"
#include "Base/SystemFloor.h"
#include "Diagnostics/PrivacyProbe.h"
#include "Platform/FileIO.h"
#include "Platform/LinuxNames.h"
#include "Platform/Queues.h"
#include "Platform/Unicode.h"
#include "Platform/URLSession.h"
#include "Platform/UUID.h"
#include "SelfTest/SelfTest.h"
#include "Update/UpdateChecker.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <cstring>
#include <chrono>
#include <stdexcept>
#include <thread>

// Declared here because runChild passes the caller's environment to posix_spawn explicitly.
extern char** environ;

namespace fs = std::filesystem;

namespace UpdateCheckerSelfTests {

// Declared ahead of the unnamed namespace because helpers and cases inside it call both, while the
// definitions come after it.
fs::path makeTemporaryDirectory();
std::array<long long, 3> normalizedVersionTriple(const std::string& version);

namespace {

// Fixture contents whose digest is hard-coded below; changing even one byte here means replacing
// kFixtureDigest too, or every matching-digest case fails.
const std::string kFixtureText = "Ondira self-test fixture for checksum verification\n";
// SHA-256 of kFixtureText, computed independently and written down here.
const std::string kFixtureDigest = "a53a6501ff9178c6949433f359eb4c610b93a7bf48e51a45ef6d102b9fa44c95";
// Expected digest for the zero-byte fixture; the missing-file case also passes it, only as a
// well-formed 64-character hex value, so that the absent file alone decides the result.
const std::string kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// Well-formed 64-character hex passed to the command-line handler where a FAIL result is expected.
const std::string kAllZeroDigest(64, '0');
// Mixed-case sample digest; the with-sha256 decoding case compares it exactly with the decoded
// field, so decoding must keep its case as written.
const std::string kPublishedDigest = "98B0CC22B1CE1234567890ABCDEF1234567890ABCDEF1234567890ABCDEF1234";
// Lowercase digest for the round-trip case, which needs the re-decoded manifest to equal the
// original, sha256 included.
const std::string kRoundTripDigest = "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789";
// 6,291,456 + 777 = 6,292,233 bytes. The size is odd, so no power-of-two chunk size divides it,
// and any chunked reader must handle a short final chunk; the writer below ends on a 777-byte
// partial block.
const std::size_t kLargeFileBytes = 6 * 1024 * 1024 + 777;
// Upper bound for the external digest tool and for the wait on the concurrent status threads.
const double kBoundedWaitSeconds = 30.0;

// Builds the per-version download URL that every manifest fixture embeds; the decoding case then
// looks for the versioned file name inside it.
std::string downloadURL(const std::string& version) { return "https://ondira.app/releases/Ondira-" + version + ".dmg"; }

// Full manifest with canonical keys; the decoding case checks version, build and the file name in
// the download URL.
const std::string kValidManifest = R"({
    "version": "2.1.0",
    "build": 210,
    "releaseDate": "2026-09-01",
    "downloadURL": ")" + downloadURL("2.1.0") +
                                   R"(",
    "releaseNotes": "Enhanced streaming preview and bug fixes.",
    "minMacOSVersion": "13.0"
})";
// Lacks version and downloadURL, so decoding must fail; kNeitherSpellingManifest lacks build yet
// must decode, which shows build is optional while those two fields are required.
const std::string kBuildOnlyManifest = R"({
    "build": 210
})";
// Same release as kWithSHA256Manifest minus the sha256 key, so the pair isolates that one field.
const std::string kWithoutSHA256Manifest = R"({
    "version": "2.1.0",
    "build": 210,
    "downloadURL": ")" + downloadURL("2.1.0") +
                                           R"("
})";
const std::string kWithSHA256Manifest = R"({
    "version": "2.1.0",
    "build": 210,
    "downloadURL": ")" + downloadURL("2.1.0") +
                                        R"(",
    "sha256": ")" + kPublishedDigest + R"("
})";
// Uses only canonical key names, with values unlike the other fixtures' so that a decode picking
// up the wrong source is visible.
const std::string kCanonicalManifest = R"({
    "version": "2.2.0",
    "build": 220,
    "downloadURL": ")" + downloadURL("2.2.0") +
                                       R"(",
    "releaseNotes": "Canonical-spelling release notes.",
    "minMacOSVersion": "14.0"
})";
// Canonical and alias values differ (the notes texts, 15.0 against 10.0), so the decoded values
// show which key won.
const std::string kBothSpellingsManifest = R"({
    "version": "2.3.0",
    "build": 230,
    "downloadURL": ")" + downloadURL("2.3.0") +
                                           R"(",
    "releaseNotes": "CANONICAL wins",
    "notes": "alias should be ignored",
    "minMacOSVersion": "15.0",
    "minOS": "10.0"
})";
// Has neither spelling of either optional field and no build, yet must still decode with both
// optionals empty.
const std::string kNeitherSpellingManifest = R"({
    "version": "2.4.0",
    "downloadURL": ")" + downloadURL("2.4.0") +
                                             R"("
})";
// The manifest published for this release, byte for byte. Its "minOS" is the
// oldest supported system release (Debian 12).
const std::string kShippedNotes =
    "Ondira 2.0.0 production release with on-device LLM rewrite, zero-telemetry updater, staging buffer, and 100% "
    "offline verification.";
// Compact single-line JSON that uses only the alias keys notes and minOS; the shipped-manifest
// case needs them to land in releaseNotes and minMacOSVersion, and the honesty case compares its
// minOS with the running build's floor.
const std::string kShippedManifest =
    R"({"version":"2.0.0","build":200,"minOS":"12.0","releaseDate":"2026-08-27","downloadURL":")" + downloadURL("2.0.0") +
    R"(","sha256":"2c70e4b2c49b2c61221fcd5337df3056c836e4b1513b3408e1ce392df34d7c64","notes":")" + kShippedNotes + R"("})";

// Turns a ManifestDecodingError into an empty optional so cases can test success with a plain if;
// any other exception still propagates to the runner.
std::optional<ReleaseManifest> tryDecode(const std::string& text) {
    try {
        return ReleaseManifest::decode(text);
    } catch (const ManifestDecodingError&) {
        return std::nullopt;
    }
}

// Renders an optional as Optional("text") or nil for failure messages, so a value that is present
// but empty stays distinguishable from an absent one.
std::string printed(const std::optional<std::string>& value) { return value ? "Optional(\"" + *value + "\")" : "nil"; }
std::string printed(bool value) { return value ? "true" : "false"; }

// Runs `body` with a fresh fixture directory that is removed on every path.
SelfTestOutcome withFixtureDirectory(const std::function<SelfTestOutcome(const fs::path&)>& body) {
    fs::path dir;
    try {
        dir = makeTemporaryDirectory();
    } catch (const std::exception& e) {
        return SelfTestOutcome::fail(std::string("could not create the fixture directory: ") + e.what());
    }
    // Placeholder only: it is overwritten whenever body returns and is never returned when body
    // throws.
    SelfTestOutcome outcome = SelfTestOutcome::fail("the case did not finish");
    try {
        outcome = body(dir);
    } catch (...) {
        SelfTestSupport::removeIfPresent(dir);
        throw;
    }
    // Removal happens after a normal return too, before the outcome is handed back.
    SelfTestSupport::removeIfPresent(dir);
    return outcome;
}

// Writes through platform::atomicWrite with owner-only permissions (0600) and returns whatever
// that call reports.
bool writeFixture(const fs::path& file, const std::string& bytes) { return platform::atomicWrite(file, bytes, 0600); }

// Random bytes in blocks of at most 256 KiB, so the whole file is never in memory.
bool writeLargeRandomFile(const fs::path& file, std::size_t size) {
    // O_TRUNC makes a rerun over an existing path start from zero bytes; O_CLOEXEC keeps the
    // descriptor out of processes spawned while it is open.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // One reusable buffer: each block's random bytes overwrite the previous block before it is
    // written.
    std::vector<char> block(256 * 1024);
    bool ok = true;
    // Each outer pass fills and writes one block; for 6,292,233 bytes that is 24 full 262,144-byte
    // blocks and a final 777-byte block.
    for (std::size_t written = 0; ok && written < size;) {
        const std::size_t n = std::min(block.size(), size - written);
        // getrandom may return fewer bytes than asked, so the inner loop keeps asking until the
        // first n bytes of the block are filled.
        for (std::size_t filled = 0; filled < n;) {
            const ssize_t got = ::getrandom(block.data() + filled, n - filled, 0);
            // EINTR is retried; any other error, or a zero return, marks the write as failed and
            // ends both loops.
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                ok = false;
                break;
            }
            filled += static_cast<std::size_t>(got);
        }
        // Once ok is false the write is skipped, and the outer loop stops at its next test.
        ok = ok && platform::writeAll(fd, std::string_view(block.data(), n));
        written += n;
    }
    // close runs on every path; the result is true only if every block was written and close
    // succeeded.
    return ::close(fd) == 0 && ok;
}

// Result of runChild: launchError is set only when the pipe or the spawn failed, and the other
// fields then keep their defaults.
struct ChildRun {
    std::optional<std::string> launchError;
    // Stays -1 unless the child exits normally before the deadline.
    int exitStatus = -1;
    bool timedOut = false;
    std::string output;  // standard output and standard error together
};

// Runs a program with its output on one pipe, waiting at most `timeoutSeconds`.
ChildRun runChild(const std::vector<std::string>& argv, double timeoutSeconds) {
    ChildRun run;
    int fds[2];
    // O_CLOEXEC on both ends means the child keeps only the copies duplicated onto its stdout and
    // stderr, because dup2 does not carry the close-on-exec flag to the new descriptors.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        run.launchError = std::strerror(errno);
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both streams share the one write end, so output holds them interleaved in the order they
    // arrive.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // posix_spawn requires the argument vector to end in a null pointer.
    args.push_back(nullptr);
    pid_t pid = 0;
    // args[0] must be a path, since posix_spawn does not search PATH; it returns an error number
    // instead of setting errno, hence strerror(spawned).
    const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
        ::close(fds[0]);
        run.launchError = std::strerror(spawned);
        return run;
    }
    // One absolute deadline for the whole read loop, so a child that writes a slow trickle of
    // output still gets at most timeoutSeconds in total.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    char buffer[4096];
    for (;;) {
        // Remaining time, truncated to whole milliseconds because that is the unit poll takes.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            run.timedOut = true;
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        // A zero return means poll used up the remaining time; looping back recomputes left, which
        // is then not positive, and sets timedOut.
        if (ready <= 0) continue;
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // Zero is end-of-file: every write end has been closed, normally because the child exited;
        // a read error also ends the loop.
        if (n <= 0) break;
        run.output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    // Only a timed-out child is killed; in every case waitpid below reaps it, retrying on EINTR.
    if (run.timedOut) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    // For example, exit(0) gives 0, while a timeout or death by a signal gives -1.
    run.exitStatus = !run.timedOut && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

SelfTestCase versionComparatorCase() {
    return {"version comparator: handles major, minor, patch, and equal versions correctly",
            "a broken comparator would never detect an update (2.1.0 over 2.0.9 failing) or would keep offering an "
            "older or identical version",
            [] {
                // isVersion(a, b) has to be true exactly when a is newer than b; these three cover
                // a rise in each of the first three components.
                const bool major = UpdateChecker::isVersion("3.0.0", "2.9.9");
                const bool minor = UpdateChecker::isVersion("2.1.0", "2.0.9");
                const bool patch = UpdateChecker::isVersion("2.0.1", "2.0.0");
                if (!major || !minor || !patch) {
                    return SelfTestOutcome::fail("failed newer version comparisons: major=" + printed(major) +
                                                 ", minor=" + printed(minor) + ", patch=" + printed(patch));
                }
                const bool same = UpdateChecker::isVersion("2.0.0", "2.0.0");
                const bool older = UpdateChecker::isVersion("1.9.9", "2.0.0");
                const bool longerCurrent = UpdateChecker::isVersion("2.0.0", "2.0.0.1");
                if (same || older || longerCurrent) {
                    return SelfTestOutcome::fail("false positive on equal/older versions: same=" + printed(same) +
                                                 ", older=" + printed(older) + ", longerCurrent=" + printed(longerCurrent));
                }
                if (!UpdateChecker::isVersion("2.0.0.1", "2.0.0")) {
                    return SelfTestOutcome::fail("failed comparison with extra patch component");
                }
                return SelfTestOutcome::pass();
            }};
}

SelfTestCase manifestDecodingCase() {
    return {"manifest decoding: decodes valid manifest JSON and rejects malformed payloads",
            "key names that diverge from the server's manifest schema would turn every check into a parse error", [] {
                auto manifest = tryDecode(kValidManifest);
                // Any decoding error in this well-formed fixture fails the case at once, before
                // any field is checked.
                if (!manifest) return SelfTestOutcome::fail("failed to decode valid ReleaseManifest JSON");
                // Only the file name is searched in the URL, so the check still holds if the host
                // in downloadURL changes.
                if (manifest->version != "2.1.0" || manifest->build != 210 ||
                    manifest->downloadURL.find("Ondira-2.1.0.dmg") == std::string::npos) {
                    return SelfTestOutcome::fail("decoded manifest fields mismatch: " + manifest->describe());
                }
                // Decoding must reject a manifest without version and downloadURL rather than fill
                // them with defaults.
                if (tryDecode(kBuildOnlyManifest)) {
                    return SelfTestOutcome::fail("expected decoding to fail for missing version and downloadURL");
                }
                return SelfTestOutcome::pass();
            }};
}

SelfTestCase endpointPolicyCase() {
    return {"privacy check: default manifest endpoint uses https and domain is within allowed host set",
            "an update endpoint using plain http or an unapproved domain would violate the zero-leak and transport "
            "security guarantees",
            [] {
                // parseURL yields an empty optional for a URL it cannot parse; that case is
                // reported as scheme nil instead of being dereferenced.
                auto parts = platform::parseURL(UpdateChecker::defaultManifestURL());
                if (!parts || parts->scheme != "https") {
                    return SelfTestOutcome::fail("UpdateChecker default endpoint must use HTTPS, got: " +
                                                 (parts ? parts->scheme : std::string("nil")));
                }
                // The host must match one of PrivacyProbe's allowed suffixes, so a new update host
                // has to be added to that list as well.
                if (!PrivacyProbe::isAllowedHost(parts->host, PrivacyProbe::allowedHostSuffixes())) {
                    return SelfTestOutcome::fail("UpdateChecker host '" + parts->host +
                                                 "' is not in PrivacyProbe.allowedHostSuffixes");
                }
                return SelfTestOutcome::pass();
            }};
}

// Answers every request at once, on the caller's thread, by turns with a
// transport error and a server error: each check then writes the status twice
// (checking, then failed) with reasons of different lengths.
class InstantFailingSession final : public platform::URLSession {
public:
    // Public so the status case can build the exact failed status a check produces from this text.
    static constexpr const char* transportError = "the connection was reset by the peer while reading the answer";
    void get(const std::string&, std::function<void(platform::HTTPResult)> completion) override {
        platform::HTTPResult result;
        // fetch_xor flips the bit atomically and returns its previous value, so calls from both
        // writers alternate: the first call sees 0 and gets the transport error, the next gets
        // HTTP 503, and so on.
        if (turn_.fetch_xor(1) == 0) result.error = transportError;
        else result.statusCode = 503;
        // The completion runs before get returns, on the calling writer's thread.
        completion(result);
    }

private:
    // One counter shared by every caller of this session; only its lowest bit matters.
    std::atomic<int> turn_{0};
};

// Without the lock, a reader copying the status while a check writes it would
// see one status's kind with another's reason: that torn copy is what the
// readers below look for.
SelfTestCase threadSafeStatusCase() {
    return {"thread-safe status: UpdateChecker initial status is idle and thread-safe",
            "concurrent access to update status without locking could cause data races across background tasks",
            [] {
                // The case holds this checker through shared_ptr, so the detached threads' copies
                // keep it alive.
                auto checker = std::make_shared<UpdateChecker>(AppPaths::standardDefaults());
                const UpdateStatus initial = checker->status();
                // Checked before any thread starts, so no check can have changed the status yet.
                if (!(initial == UpdateStatus::idle())) {
                    return SelfTestOutcome::fail("expected initial status to be .idle, got " + initial.describe());
                }
                // Every status a check can leave, whole: anything else a reader
                // sees was copied half-way through a write.
                const std::vector<UpdateStatus> whole = {
                    UpdateStatus::idle(),
                    UpdateStatus::checking(),
                    UpdateStatus::failed(std::string("The update server could not be reached (") +
                                         InstantFailingSession::transportError + ")."),
                    UpdateStatus::failed("The update server answered with HTTP status 503."),
                };
                // State shared by the main thread and the detached threads through shared_ptr, so
                // it outlives an early return. stop ends every loop, the counters record activity,
                // firstTorn keeps the first torn status under firstTornLock, and done receives one
                // signal from each thread as it leaves.
                struct Shared {
                    std::atomic<bool> stop{false};
                    std::atomic<long> reads{0}, writes{0}, torn{0};
                    std::mutex firstTornLock;
                    std::string firstTorn;
                    platform::Semaphore done;
                };
                auto shared = std::make_shared<Shared>();
                auto session = std::make_shared<InstantFailingSession>();
                // Two writers make checks overlap with each other while the session alternates
                // failure reasons; three readers copy the status meanwhile.
                constexpr int writers = 2, readers = 3;
                // Threads of their own, so readers and writers really overlap
                // whatever the size of the shared pool. Each owns what it
                // touches: giving up on a deadlocked lock leaves nothing dangling.
                for (int i = 0; i < writers; ++i) {
                    std::thread([checker, session, shared] {
                        while (!shared->stop.load()) {
                            // Each pass is one full check against the failing session, which sets
                            // the status to checking and then to one of the two failed statuses.
                            checker->checkForUpdates(UpdateChecker::defaultManifestURL(), session, {});
                            ++shared->writes;
                        }
                        shared->done.signal();
                    }).detach();
                }
                for (int i = 0; i < readers; ++i) {
                    // Readers capture their own copy of whole, so nothing they compare against
                    // lives in the case's stack frame.
                    std::thread([checker, shared, whole] {
                        while (!shared->stop.load()) {
                            const UpdateStatus seen = checker->status();
                            (void)checker->lastCheckedDate();
                            ++shared->reads;
                            // A copy equal to none of the four whole statuses counts as torn.
                            if (std::find(whole.begin(), whole.end(), seen) == whole.end()) {
                                // Only the reader that takes the count from 0 to 1 records its
                                // text, so firstTorn is written at most once.
                                if (++shared->torn == 1) {
                                    std::lock_guard<std::mutex> guard(shared->firstTornLock);
                                    // A torn text may hold bytes of both: keep the report printable.
                                    shared->firstTorn = seen.describe();
                                    for (char& c : shared->firstTorn)
                                        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
                                }
                                // A torn copy stops every thread, so the case fails without
                                // running out the full 1500 ms.
                                shared->stop = true;
                            }
                        }
                        shared->done.signal();
                    }).detach();
                }
                // Long enough for thousands of overlapping writes and reads on
                // a busy two-core machine; a torn copy ends the run at once.
                const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
                // Polls every 5 ms until a reader reports a torn copy or 1500 ms have passed.
                while (!shared->stop.load() && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                // Set unconditionally, so the writers stop even when nothing was torn.
                shared->stop = true;
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kBoundedWaitSeconds);
                // Each thread signals done exactly once, so five successful waits mean all five
                // have left their loops; the waits share one kBoundedWaitSeconds deadline, and a
                // miss fails with the count reached.
                for (int finished = 0; finished < writers + readers; ++finished) {
                    const double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
                    if (left <= 0 || !shared->done.wait(left)) {
                        return SelfTestOutcome::fail("only " + std::to_string(finished) + " of " +
                                                     std::to_string(writers + readers) +
                                                     " concurrent status readers and writers finished within " +
                                                     platform::text::formatDouble(kBoundedWaitSeconds) + " s");
                    }
                }
                // firstTorn is read only after every thread has signalled, and still under its
                // lock.
                if (shared->torn.load() > 0) {
                    std::lock_guard<std::mutex> guard(shared->firstTornLock);
                    return SelfTestOutcome::fail("a status read while checks wrote it was torn: " + shared->firstTorn);
                }
                // Rules out a run in which one side never completed a single pass, which would
                // otherwise pass without testing anything.
                if (shared->writes.load() == 0 || shared->reads.load() == 0) {
                    return SelfTestOutcome::fail("the readers and writers never overlapped (" +
                                                 std::to_string(shared->reads.load()) + " reads, " +
                                                 std::to_string(shared->writes.load()) + " writes)");
                }
                return SelfTestOutcome::pass();
            }};
}

SelfTestCase matchingDigestCase() {
    return {"checksum: matching digest reports .matched",
            "a comparator that always says mismatched, or hashes the wrong file, would call a byte-identical download "
            "tampered",
            [] {
                return withFixtureDirectory([](const fs::path& dir) {
                    const fs::path file = dir / "small.bin";
                    // A fixture that cannot be written fails the case, so it is never mistaken for
                    // a checksum result.
                    if (!writeFixture(file, kFixtureText)) return SelfTestOutcome::fail("could not write fixture file");
                    // verify hashes the file and compares the result with the given hex digest;
                    // only an outcome equal to matched() passes.
                    auto result = ChecksumVerifier::verify(file, kFixtureDigest);
                    if (result == ChecksumVerificationResult::matched()) return SelfTestOutcome::pass();
                    return SelfTestOutcome::fail("expected .matched, got " + result.describe());
                });
            }};
}

SelfTestCase mismatchedDigestCase() {
    return {"checksum: single-character digest difference reports .mismatched with the true actual digest",
            "a comparator that echoes the expected value as the actual one would hide real corruption in the mismatch "
            "message",
            [] {
                return withFixtureDirectory([](const fs::path& dir) {
                    const fs::path file = dir / "small.bin";
                    if (!writeFixture(file, kFixtureText)) return SelfTestOutcome::fail("could not write fixture file");
                    std::string altered = kFixtureDigest;
                    // Changing only the last character guarantees a different but still valid hex
                    // digest: a final '8' becomes '9', anything else becomes '8'.
                    altered.back() = altered.back() == '8' ? '9' : '8';
                    auto result = ChecksumVerifier::verify(file, altered);
                    if (result.kind != ChecksumVerificationResult::Kind::mismatched) {
                        return SelfTestOutcome::fail("expected .mismatched, got " + result.describe());
                    }
                    // expected is compared with the lowercased input, so verify has to normalise
                    // case before reporting the expected digest.
                    if (result.expected != platform::text::lowercased(altered)) {
                        return SelfTestOutcome::fail(
                            "mismatch should echo back the digest that was actually expected: got " + result.expected);
                    }
                    // actual must be the file's real digest, which for this fixture is
                    // kFixtureDigest, never the altered value.
                    if (result.actual != kFixtureDigest) {
                        return SelfTestOutcome::fail("mismatch reported actual digest '" + result.actual +
                                                     "', but the file's true digest is '" + kFixtureDigest + "'");
                    }
                    return SelfTestOutcome::pass();
                });
            }};
}

SelfTestCase emptyFileCase() {
    return {"checksum: empty file hashes to the well-known SHA-256-of-empty-input digest",
            "an off-by-one in the chunked read loop shows most easily on a zero-byte file", [] {
                return withFixtureDirectory([](const fs::path& dir) {
                    const fs::path file = dir / "empty.bin";
                    // The empty string produces a zero-byte file, so the read loop must finish
                    // without ever receiving data.
                    if (!writeFixture(file, "")) return SelfTestOutcome::fail("could not create empty fixture file");
                    auto result = ChecksumVerifier::verify(file, kEmptyDigest);
                    if (result == ChecksumVerificationResult::matched()) return SelfTestOutcome::pass();
                    return SelfTestOutcome::fail("expected .matched for empty file against SHA-256(\"\"), got " +
                                                 result.describe());
                });
            }};
}

// The independent reference is the system's own digest tool; its wait is
// bounded so a hung tool can't stall the run.
SelfTestCase largeFileCase() {
    return {"checksum: a multi-megabyte file streams correctly and matches an independent `shasum -a 256` computation",
            "dropping the final chunk, or capping the bytes read, gives a wrong digest only for files larger than one "
            "chunk",
            [] {
                return withFixtureDirectory([](const fs::path& dir) {
                    const fs::path file = dir / "large.bin";
                    // Random contents rule out a hard-coded expected digest, so the reference has
                    // to come from the external tool.
                    if (!writeLargeRandomFile(file, kLargeFileBytes)) {
                        return SelfTestOutcome::fail("could not open fixture file for writing");
                    }
                    // ok() must hold before hex is used.
                    SHA256Result ours = ChecksumVerifier::sha256Hex(file);
                    if (!ours.ok()) {
                        return SelfTestOutcome::fail("ChecksumVerifier.sha256Hex failed to read the fixture file");
                    }
                    // Launched directly by this path, with the fixture file as its only argument.
                    const std::string tool = LinuxNames::digestToolPath;
                    ChildRun reference = runChild({tool, file.string()}, kBoundedWaitSeconds);
                    if (reference.launchError) {
                        return SelfTestOutcome::fail("could not launch " + tool + ": " + *reference.launchError);
                    }
                    // The first whitespace-separated word of the tool's output is taken as its
                    // digest.
                    auto pieces = platform::text::splitWords(reference.output);
                    // A non-zero exit, a timeout (which leaves exitStatus at -1) or empty output
                    // all fail here, with the captured output shown.
                    if (reference.exitStatus != 0 || pieces.empty()) {
                        return SelfTestOutcome::fail(std::string(LinuxNames::digestToolName) +
                                                     " did not produce a usable digest: '" + reference.output + "'" +
                                                     (reference.timedOut ? " (timed out)" : ""));
                    }
                    // Compared byte for byte, so the tool's hex and sha256Hex must use the same
                    // letter case.
                    if (pieces[0] != ours.hex) {
                        return SelfTestOutcome::fail("streamed digest '" + ours.hex + "' != " + LinuxNames::digestToolName + " reference '" +
                                                     pieces[0] + "' for a " + std::to_string(kLargeFileBytes) +
                                                     "-byte file");
                    }
                    return SelfTestOutcome::pass();
                });
            }};
}

SelfTestCase malformedDigestCase() {
    return {
        "checksum: malformed expected digests are rejected, and a correctly-cased-differently digest is still "
        "accepted",
        "a validator that checks length but not hex-ness, or compares case-sensitively, accepts garbage or rejects "
        "a correct upper-case manifest value",
        [] {
            return withFixtureDirectory([](const fs::path& dir) {
                const fs::path file = dir / "small.bin";
                if (!writeFixture(file, kFixtureText)) return SelfTestOutcome::fail("could not write fixture file");
                // 60 characters of valid hex: only the length makes it malformed.
                const std::string truncated = kFixtureDigest.substr(0, 60);
                // A malformed expected digest must give unreadable before any comparison, so it is
                // never reported as a mismatch.
                if (ChecksumVerifier::verify(file, truncated).kind != ChecksumVerificationResult::Kind::unreadable) {
                    return SelfTestOutcome::fail(
                        "a truncated (60-char) digest must be rejected as unreadable, not compared");
                }
                if (ChecksumVerifier::isValidHexDigest(truncated)) {
                    return SelfTestOutcome::fail("isValidHexDigest incorrectly accepted a 60-character string");
                }
                // 63 valid characters plus 'g' keeps the length at 64, so only the hex check can
                // reject it.
                const std::string nonHex = kFixtureDigest.substr(0, 63) + "g";
                if (ChecksumVerifier::verify(file, nonHex).kind != ChecksumVerificationResult::Kind::unreadable) {
                    return SelfTestOutcome::fail(
                        "a digest containing a non-hex character must be rejected as unreadable, not compared");
                }
                if (ChecksumVerifier::isValidHexDigest(nonHex)) {
                    return SelfTestOutcome::fail("isValidHexDigest incorrectly accepted a non-hex character");
                }
                // The uppercase form of the true digest must both validate and match, so
                // validation and comparison both ignore case.
                const std::string upper = platform::text::uppercased(kFixtureDigest);
                if (!ChecksumVerifier::isValidHexDigest(upper)) {
                    return SelfTestOutcome::fail("isValidHexDigest rejected a valid uppercase hex digest");
                }
                auto result = ChecksumVerifier::verify(file, upper);
                if (!(result == ChecksumVerificationResult::matched())) {
                    return SelfTestOutcome::fail(
                        "expected an uppercase-but-correct digest to still match (case-insensitive compare), got " +
                        result.describe());
                }
                return SelfTestOutcome::pass();
            });
        }};
}

SelfTestCase missingFileCase() {
    return {"checksum: a missing file reports .unreadable, never crashes and never reports a pass",
            "force-opening the file, or treating an open failure as an empty file, would crash or report a missing "
            "download as verified",
            [] {
                return withFixtureDirectory([](const fs::path& dir) {
                    // The path lies inside a fresh, empty directory, so the file cannot exist; the
                    // expected digest only has to be well formed.
                    auto result = ChecksumVerifier::verify(dir / "does-not-exist.dmg", kEmptyDigest);
                    if (result.kind == ChecksumVerificationResult::Kind::unreadable) return SelfTestOutcome::pass();
                    return SelfTestOutcome::fail("expected .unreadable for a nonexistent file, got " + result.describe());
                });
            }};
}

// Builds the smallest manifest the integrity policy reads: version, download URL and the given
// sha256, with every other field at its default.
ReleaseManifest policyManifest(std::optional<std::string> sha256) {
    ReleaseManifest m;
    m.version = "2.1.0";
    m.downloadURL = downloadURL("2.1.0");
    m.sha256 = std::move(sha256);
    return m;
}

SelfTestCase noDigestPolicyCase() {
    return {"manifest policy: a manifest with no published sha256 is .noDigestPublished, never .verified",
            "treating a missing sha256 as a pass would present an unverifiable download like a checked one", [] {
                return withFixtureDirectory([](const fs::path& dir) {
                    const fs::path file = dir / "payload.bin";
                    // Three arbitrary bytes; with no digest published, the contents never matter.
                    if (!writeFixture(file, std::string("\x01\x02\x03", 3))) {
                        return SelfTestOutcome::fail("could not create fixture file");
                    }
                    auto outcome = UpdateChecker::verifyDownloadedArtifact(file, policyManifest(std::nullopt));
                    // noDigestPublished is required even though the file exists and can be read.
                    if (outcome == DownloadIntegrityOutcome::noDigestPublished()) return SelfTestOutcome::pass();
                    return SelfTestOutcome::fail("expected .noDigestPublished for a manifest without sha256, got " +
                                                 outcome.describe());
                });
            }};
}

SelfTestCase matchingDigestPolicyCase() {
    return {"manifest policy: a manifest WITH a matching sha256 verifies to .verified",
            "ignoring manifest.sha256 would never catch a tampered download published beside a correct digest", [] {
                return withFixtureDirectory([](const fs::path& dir) {
                    const fs::path file = dir / "payload.bin";
                    if (!writeFixture(file, kFixtureText)) return SelfTestOutcome::fail("could not write fixture file");
                    // The same fixture and digest as the checksum case, this time routed through
                    // the manifest policy.
                    auto outcome = UpdateChecker::verifyDownloadedArtifact(file, policyManifest(kFixtureDigest));
                    if (outcome == DownloadIntegrityOutcome::verified()) return SelfTestOutcome::pass();
                    return SelfTestOutcome::fail("expected .verified for a matching digest, got " + outcome.describe());
                });
            }};
}

SelfTestCase withoutSHA256DecodingCase() {
    return {"manifest decoding: a manifest JSON without \"sha256\" still decodes (backward compatibility)",
            "a required sha256 would break every manifest published before the field existed", [] {
                auto manifest = tryDecode(kWithoutSHA256Manifest);
                if (!manifest) return SelfTestOutcome::fail("failed to decode a manifest JSON that omits sha256 entirely");
                // An absent key must decode to an empty optional; an optional holding an empty
                // string would also fail this check.
                if (manifest->sha256) {
                    return SelfTestOutcome::fail("expected sha256 to decode as nil when absent from JSON, got " +
                                                 printed(manifest->sha256));
                }
                return SelfTestOutcome::pass();
            }};
}

SelfTestCase withSHA256DecodingCase() {
    return {"manifest decoding: a manifest JSON WITH \"sha256\" decodes and carries the value",
            "a mistyped or dropped key would silently discard the published checksum", [] {
                auto manifest = tryDecode(kWithSHA256Manifest);
                if (!manifest) return SelfTestOutcome::fail("failed to decode a manifest JSON that includes sha256");
                // Exact comparison with the mixed-case kPublishedDigest, so decoding must keep the
                // value as written.
                if (manifest->sha256 != kPublishedDigest) {
                    return SelfTestOutcome::fail("expected sha256 to decode to the published value, got " +
                                                 printed(manifest->sha256));
                }
                return SelfTestOutcome::pass();
            }};
}

// Quotes each captured output line and joins them into a bracketed list for failure messages; the
// lines a and b give ["a", "b"].
std::string joinLines(const std::vector<std::string>& lines) {
    std::vector<std::string> quoted;
    for (const auto& l : lines) quoted.push_back("\"" + l + "\"");
    return "[" + platform::text::join(quoted, ", ") + "]";
}

SelfTestCase verifyDownloadCommandCase() {
    return {
        "CLI: verifyDownloadCLI reports OK/FAIL/usage-error correctly and never crashes on a missing path",
        "a handler that always exits 0, or force-unwraps its arguments, would report failures as OK or crash", [] {
            return withFixtureDirectory([](const fs::path& dir) {
                const fs::path file = dir / "small.bin";
                if (!writeFixture(file, kFixtureText)) return SelfTestOutcome::fail("could not write fixture file");
                struct Call {
                    int code;
                    std::vector<std::string> lines;
                };
                // Runs the handler with a callback that appends every output line to the returned
                // Call, pairing the exit code with everything it printed.
                auto call = [](const std::vector<std::string>& args) {
                    Call c{0, {}};
                    c.code = UpdateChecker::verifyDownloadCLI(args, [&c](const std::string& l) { c.lines.push_back(l); });
                    return c;
                };
                // True when any captured line satisfies predicate; generic so each check can pass
                // its own lambda.
                auto any = [](const Call& c, auto predicate) {
                    for (const auto& l : c.lines) {
                        if (predicate(l)) return true;
                    }
                    return false;
                };
                // No arguments must give exit code 2 and a line containing Usage:.
                Call usage = call({});
                if (usage.code != 2 ||
                    !any(usage, [](const std::string& l) { return l.find("Usage:") != std::string::npos; })) {
                    return SelfTestOutcome::fail("expected exit code 2 and a Usage message for zero arguments, got code " +
                                                 std::to_string(usage.code) + ", output " + joinLines(usage.lines));
                }
                // A path plus its matching digest must give exit code 0 and a line starting with
                // OK:.
                Call ok = call({file.string(), kFixtureDigest});
                if (ok.code != 0 || !any(ok, [](const std::string& l) { return platform::text::hasPrefix(l, "OK:"); })) {
                    return SelfTestOutcome::fail("expected exit code 0 and an OK message for a matching digest, got code " +
                                                 std::to_string(ok.code) + ", output " + joinLines(ok.lines));
                }
                // A path plus a well-formed but different digest must give exit code 1 and a line
                // starting with FAIL:.
                Call bad = call({file.string(), kAllZeroDigest});
                if (bad.code != 1 || !any(bad, [](const std::string& l) { return platform::text::hasPrefix(l, "FAIL:"); })) {
                    return SelfTestOutcome::fail(
                        "expected exit code 1 and a FAIL message for a mismatching digest, got code " +
                        std::to_string(bad.code) + ", output " + joinLines(bad.lines));
                }
                return SelfTestOutcome::pass();
            });
        }};
}

SelfTestCase shippedManifestCase() {
    return {
        "manifest decoding: the REAL shipped manifest.json (notes/minOS spellings) decodes releaseNotes and "
        "minMacOSVersion",
        "without key mappings for \"notes\" and \"minOS\" both fields silently decode as nil; the fixture is the "
        "literal published manifest",
        [] {
            // The shipped manifest spells these fields notes and minOS, so decoding has to map
            // both aliases onto releaseNotes and minMacOSVersion.
            auto manifest = tryDecode(kShippedManifest);
            if (!manifest) return SelfTestOutcome::fail("failed to decode the real shipped manifest.json JSON at all");
            if (!manifest->releaseNotes) {
                return SelfTestOutcome::fail(
                    "manifest.releaseNotes decoded to nil from the shipped manifest's "
                    "\"notes\" key -- release notes silently lost");
            }
            // The text must equal kShippedNotes exactly, so the alias has to carry the published
            // value through and not just produce some value.
            if (*manifest->releaseNotes != kShippedNotes) {
                return SelfTestOutcome::fail("releaseNotes decoded but did not carry the published \"notes\" text, got " +
                                             printed(manifest->releaseNotes));
            }
            if (!manifest->minMacOSVersion) {
                return SelfTestOutcome::fail(
                    "manifest.minMacOSVersion decoded to nil from the shipped manifest's "
                    "\"minOS\" key -- OS-compatibility gate has nothing to check");
            }
            // Compared as text, so a decoder that reformatted the version string would fail here.
            if (*manifest->minMacOSVersion != "12.0") {
                return SelfTestOutcome::fail(
                    "minMacOSVersion decoded but did not carry the published \"minOS\" value, got " +
                    printed(manifest->minMacOSVersion));
            }
            return SelfTestOutcome::pass();
        }};
}

SelfTestCase manifestHonestyCase() {
    return {"manifest honesty: the shipped manifest's minOS equals the app bundle's own LSMinimumSystemVersion",
            "the published minimum system version must be the one the running build needs, read from its own "
            "executable's C library needs at run time, so changing either number without the other (the manifest, "
            "the release table, or a build against a newer C library) makes the case fail",
            [] {
                auto manifest = tryDecode(kShippedManifest);
                if (!manifest) return SelfTestOutcome::fail("failed to decode the shipped manifest literal at all");
                if (!manifest->minMacOSVersion) {
                    return SelfTestOutcome::fail(
                        "the shipped manifest carries no minOS at all -- nothing gates a buyer on an unsupported OS");
                }
                // The build's own floor is read from SystemFloor at run time; an empty string
                // means it could not be read, and the case fails.
                const std::string declared = SystemFloor::minimumSystemVersion();
                if (declared.empty()) {
                    return SelfTestOutcome::fail(std::string(LinuxNames::minimumSystemVersionUnread) +
                                                 " -- the shipped app states no OS floor of its own");
                }
                // The C library the number comes from is named in the teeth,
                // not in the message.
                if (normalizedVersionTriple(*manifest->minMacOSVersion) != normalizedVersionTriple(declared)) {
                    // Reached only when the normalised triples differ: minOS 12.0 gives {12, 0,
                    // 0}, which a declared 12 or 12.0.0 matches but 12.1 does not.
                    return SelfTestOutcome::fail("published minOS " + *manifest->minMacOSVersion + " != " +
                                                 LinuxNames::minimumSystemVersionName + " " + declared +
                                                 " -- one of the two is lying to buyers about which " +
                                                 LinuxNames::operatingSystemName + " versions can run this build");
                }
                return SelfTestOutcome::pass();
            }};
}

SelfTestCase canonicalSpellingsCase() {
    return {
        "manifest decoding: canonical spellings (releaseNotes/minMacOSVersion) still decode -- backward "
        "compatibility",
        "an alias-only decoder would break every manifest written in the canonical spelling, including the "
        "product's own encoder output",
        [] {
            // Canonical keys must decode directly; the encoder writes these names, as the
            // round-trip case checks.
            auto manifest = tryDecode(kCanonicalManifest);
            if (!manifest) {
                return SelfTestOutcome::fail(
                    "failed to decode a manifest using the canonical releaseNotes/minMacOSVersion spellings");
            }
            if (manifest->releaseNotes != std::optional<std::string>("Canonical-spelling release notes.")) {
                return SelfTestOutcome::fail("expected canonical \"releaseNotes\" value to decode through, got " +
                                             printed(manifest->releaseNotes));
            }
            // Compared with a wrapped value, so an empty optional and a wrong string both fail.
            if (manifest->minMacOSVersion != std::optional<std::string>("14.0")) {
                return SelfTestOutcome::fail("expected canonical \"minMacOSVersion\" value to decode through, got " +
                                             printed(manifest->minMacOSVersion));
            }
            return SelfTestOutcome::pass();
        }};
}

SelfTestCase bothSpellingsCase() {
    return {
        "manifest decoding: BOTH spellings present for the same field resolves deterministically to the canonical "
        "key (releaseNotes/minMacOSVersion win over notes/minOS)",
        "letting the alias overwrite the canonical key would make the meaning depend on JSON key order, which the "
        "decoder does not guarantee",
        [] {
            auto manifest = tryDecode(kBothSpellingsManifest);
            if (!manifest) {
                return SelfTestOutcome::fail("failed to decode a manifest carrying both canonical and alias keys");
            }
            // Each field has a different value under each spelling, so the canonical value coming
            // through shows the alias was ignored.
            if (manifest->releaseNotes != std::optional<std::string>("CANONICAL wins")) {
                return SelfTestOutcome::fail(
                    "expected the canonical \"releaseNotes\" key to win over the \"notes\" alias, got " +
                    printed(manifest->releaseNotes));
            }
            if (manifest->minMacOSVersion != std::optional<std::string>("15.0")) {
                return SelfTestOutcome::fail(
                    "expected the canonical \"minMacOSVersion\" key to win over the \"minOS\" alias, got " +
                    printed(manifest->minMacOSVersion));
            }
            return SelfTestOutcome::pass();
        }};
}

SelfTestCase neitherSpellingCase() {
    return {"manifest decoding: neither spelling present decodes releaseNotes/minMacOSVersion as nil, never throws",
            "treating an absent field as an error would fail a valid minimal manifest", [] {
                // Decoding must succeed here; an absent optional field is never an error.
                auto manifest = tryDecode(kNeitherSpellingManifest);
                if (!manifest) {
                    return SelfTestOutcome::fail(
                        "expected a manifest with neither spelling of "
                        "releaseNotes/minMacOSVersion to still decode successfully");
                }
                // Only an empty optional counts; an empty string would still fail this check.
                if (manifest->releaseNotes) {
                    return SelfTestOutcome::fail(
                        "expected releaseNotes to be nil when neither \"releaseNotes\" nor "
                        "\"notes\" is present, got " +
                        printed(manifest->releaseNotes));
                }
                if (manifest->minMacOSVersion) {
                    return SelfTestOutcome::fail(
                        "expected minMacOSVersion to be nil when neither \"minMacOSVersion\" "
                        "nor \"minOS\" is present, got " +
                        printed(manifest->minMacOSVersion));
                }
                return SelfTestOutcome::pass();
            }};
}

SelfTestCase roundTripCase() {
    return {
        "manifest round-trip: encode -> decode produces an equal ReleaseManifest, and encodes canonical key names",
        "an encoder that emitted alias names, or asymmetric keys, would mutate a manifest every time it is re-saved", [] {
            // Every field the manifests in this file use is set, so equality after the round trip
            // covers all of them.
            ReleaseManifest original;
            original.version = "2.5.0";
            original.build = 250;
            original.releaseDate = "2026-09-15";
            original.downloadURL = downloadURL("2.5.0");
            original.releaseNotes = "Round-trip fixture notes.";
            original.minMacOSVersion = "13.5";
            original.sha256 = kRoundTripDigest;
            std::string bytes;
            // encode may throw; any std::exception becomes a case failure instead of escaping the
            // closure.
            try {
                bytes = original.encode();
            } catch (const std::exception&) {
                return SelfTestOutcome::fail("failed to encode a fully-populated ReleaseManifest");
            }
            auto redecoded = tryDecode(bytes);
            if (!redecoded) return SelfTestOutcome::fail("failed to decode the freshly-encoded ReleaseManifest bytes back");
            // Needs ReleaseManifest equality over the decoded fields; describe() prints both sides
            // when they differ.
            if (!(*redecoded == original)) {
                return SelfTestOutcome::fail("round-tripped manifest != original: original=" + original.describe() +
                                             ", redecoded=" + redecoded->describe());
            }
            // The key checks below search the raw bytes, so the encoding must at least be valid
            // UTF-8.
            if (!platform::text::isValidUTF8(bytes)) {
                return SelfTestOutcome::fail("could not decode encoded JSON bytes as utf8 for key-name inspection");
            }
            // Substring search on quoted names: the quoted "notes" cannot match inside
            // "releaseNotes", whose N is uppercase and has no quote before it, nor inside the
            // notes value.
            auto has = [&bytes](const char* key) { return bytes.find(key) != std::string::npos; };
            if (!has("\"releaseNotes\"")) {
                return SelfTestOutcome::fail("encoded JSON did not contain the canonical \"releaseNotes\" key: " + bytes);
            }
            if (!has("\"minMacOSVersion\"")) {
                return SelfTestOutcome::fail("encoded JSON did not contain the canonical \"minMacOSVersion\" key: " + bytes);
            }
            if (has("\"notes\"")) {
                return SelfTestOutcome::fail(
                    "encoded JSON leaked the alias \"notes\" key instead of only the canonical \"releaseNotes\": " + bytes);
            }
            if (has("\"minOS\"")) {
                return SelfTestOutcome::fail(
                    "encoded JSON leaked the alias \"minOS\" key instead of only the canonical \"minMacOSVersion\": " +
                    bytes);
            }
            return SelfTestOutcome::pass();
        }};
}

}  // namespace

// Names the directory with a fresh UUID under the platform temporary directory, so repeated or
// concurrent runs do not collide; a failure throws, which withFixtureDirectory turns into a failed
// case.
fs::path makeTemporaryDirectory() {
    fs::path dir = platform::temporaryDirectory() / ("ondira-updatechecker-selftest-" + platform::newUUID());
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw std::runtime_error("could not create " + dir.string() + ": " + ec.message());
    return dir;
}

std::array<long long, 3> normalizedVersionTriple(const std::string& version) {
    std::array<long long, 3> triple = {0, 0, 0};
    std::size_t index = 0;
    std::string piece;
    auto flush = [&] {
        if (piece.empty()) return;
        if (index < 3) {
            long long value = -1;
            // The 18-character cap keeps std::stoll from overflowing, since 18 digits stay below
            // the long long maximum of about 9.2e18.
            bool digits = piece.size() <= 18;
            std::size_t start = (piece[0] == '+' || piece[0] == '-') ? 1 : 0;
            // A lone sign has no digits and counts as non-numeric.
            if (start == piece.size()) digits = false;
            for (std::size_t i = start; digits && i < piece.size(); ++i) digits = piece[i] >= '0' && piece[i] <= '9';
            if (digits) value = std::stoll(piece);
            triple[index] = value;
        }
        // index advances for every non-empty part, so parts beyond the third are counted but never
        // stored.
        ++index;
        piece.clear();
    };
    for (char c : version) {
        if (c == '.') flush();
        else piece += c;
    }
    flush();
    return triple;
}

// Run order of the suite; a case factory that is not listed here never runs.
std::vector<SelfTestCase> cases() {
    return {
        versionComparatorCase(),
        manifestDecodingCase(),
        endpointPolicyCase(),
        threadSafeStatusCase(),
        matchingDigestCase(),
        mismatchedDigestCase(),
        emptyFileCase(),
        largeFileCase(),
        malformedDigestCase(),
        missingFileCase(),
        noDigestPolicyCase(),
        matchingDigestPolicyCase(),
        withoutSHA256DecodingCase(),
        withSHA256DecodingCase(),
        verifyDownloadCommandCase(),
        shippedManifestCase(),
        manifestHonestyCase(),
        canonicalSpellingsCase(),
        bothSpellingsCase(),
        neitherSpellingCase(),
        roundTripCase(),
    };
}

}  // namespace UpdateCheckerSelfTests

// Registers cases as the suite named UpdateChecker; the list is built only when that function is
// called.
ONDIRA_SELFTEST_SUITE("UpdateChecker", UpdateCheckerSelfTests::cases);
