// The rewrite client against helpers that misbehave on purpose (small shell
// scripts standing in for mirvane), against the real mirvane talking to a
// scripted model server that stands in for llama-server, and the
// --polish-smoke-test road of the program.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "Platform/Bundle.h"
#include "Platform/Queues.h"
#include "Text/PolishService.h"
#include "support/FakeModelServer.h"
#include "support/Subprocess.h"
#include "support/TempDir.h"

using Outcome = PolishService::RewriteOutcome;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {
// Points the bundle lookup at a directory for as long as it lives. On destruction it passes
// nullopt, which clears the override again.
struct BundleOverride {
    explicit BundleOverride(const fs::path& dir) { platform::Bundle::overrideBundleDirectory(dir); }
    ~BundleOverride() { platform::Bundle::overrideBundleDirectory(std::nullopt); }
};

// Uses the steady clock, so the time limits measured in these tests cannot be thrown off by
// wall-clock changes.
double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Every test gets its own bundle, scratch and settings folders and a fresh service. Members are
// destroyed in reverse order, so the service goes first, then the bundle override, the environment
// change and the folders.
class PolishServiceTest : public ::testing::Test {
protected:
    // A bundle whose helper is the given shell script.
    void useScriptHelper(const std::string& body) {
        // The script becomes the bundle's helper behind a shell shebang. owner_all replaces the
        // file's permissions, so only the owner can read, write and run it.
        const fs::path helper = bundle.path / "mirvane";
        std::ofstream(helper) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(helper, fs::perms::owner_all);
        useBundle(bundle.path);
    }
    void useRealHelper() { useBundle(ONDIRA_BUNDLE_DIR); }
    void useBundle(const fs::path& dir) {
        override_.reset();  // the old override's end must not undo the new one
        override_ = std::make_unique<BundleOverride>(dir);
    }

    // One rewrite, waited for on the main loop; also checks where it arrived.
    Outcome rewrite(const std::string& mode, const std::string& text,
                    const std::optional<std::string>& instruction = std::nullopt, double timeout = 40) {
        // The completion records the outcome and whether it ran on the main thread. The pump runs
        // the main queue until an outcome arrives or the timeout passes. The 40 s default is above
        // the 20 s reply limit tested below.
        std::optional<Outcome> got;
        bool onMain = false;
        service->rewrite(mode, text, instruction, [&](const Outcome& o) {
            onMain = platform::MainQueue::isMainThread();
            got = o;
        });
        platform::MainQueue::pump(timeout, [&] { return got.has_value(); });
        EXPECT_TRUE(got.has_value()) << "no completion";
        EXPECT_TRUE(onMain) << "completion not on the main queue";
        // Without a completion, a recognisable failure is returned instead of throwing, so the
        // caller's EXPECT_EQ fails with a readable value.
        return got.value_or(Outcome::failure("<no completion>"));
    }

    // What a failure of the model server carries beside its text: the
    // settings folder is this test's own.
    std::string modelServerRemedy() const {
        // The path comes from configHome because the fixture points XDG_CONFIG_HOME there. The
        // smoke test without XDG_CONFIG_HOME shows the HOME/.config form of the same sentence.
        return "Check that the model server on this computer (llama-server or Ollama) is running, then try again. "
               "Its address and model are set in " +
               configHome.path.string() + "/Ondira/mirvane.json.";
    }

    TempDir bundle{"ondira-polish-bundle-"};
    TempDir scratch{"ondira-polish-scratch-"};
    TempDir configHome{"ondira-polish-config-"};
    // Holds XDG_CONFIG_HOME at this test's folder for the fixture's lifetime, which is what
    // modelServerRemedy assumes.
    ScopedEnv config{"XDG_CONFIG_HOME", configHome.path.string()};
    std::unique_ptr<BundleOverride> override_;
    std::shared_ptr<PolishService> service = PolishService::create();
};

// Signal 0 sends nothing and only checks that the process can be signalled, so it returns 0 while
// the pid exists.
bool processExists(pid_t pid) { return ::kill(pid, 0) == 0; }
}  // namespace

TEST_F(PolishServiceTest, RejectsBadRequestsWithoutStartingTheHelper) {
    // The script leaves a marker file as soon as it runs. The marker is still absent after every
    // case, which shows that each refusal happened before any helper was started.
    useScriptHelper("touch '" + (scratch / "started").string() + "'\necho '{\"ready\":true}'\ncat >/dev/null");
    struct Case {
        std::string mode, text;
        std::optional<std::string> instruction;
        std::string message;
    };
    // Modes are matched case-sensitively. Whitespace-only text is refused. The instruction is
    // trimmed before its length is counted: the last case has 250 + 251 = 501 characters between
    // its two spaces, so it gets the same refusal as 501 bare x's.
    for (const Case& c : std::vector<Case>{
             {"Polish", "hello", std::nullopt, "unsupported rewrite mode: Polish"},
             {"translate", "hello", std::nullopt, "unsupported rewrite mode: translate"},
             {"polish", " \n\t ", std::nullopt, "nothing to rewrite"},
             {"edit", "hello", std::nullopt, "edit mode requires a non-empty editing instruction"},
             {"edit", "hello", " \n ", "edit mode requires a non-empty editing instruction"},
             {"edit", "hello", std::string(501, 'x'), "edit instruction is too long (max 500 characters, got 501)"},
             {"edit", "hello", " " + std::string(250, 'y') + std::string(251, 'z') + " ",
              "edit instruction is too long (max 500 characters, got 501)"},
         }) {
        EXPECT_EQ(rewrite(c.mode, c.text, c.instruction), Outcome::failure(c.message)) << c.mode << "/" << c.text;
    }
    EXPECT_FALSE(fs::exists(scratch / "started"));
    EXPECT_FALSE(service->currentChildPid());
}

TEST_F(PolishServiceTest, StartsTheHelperOnceWithServeAndSendsOneCompactLinePerRequest) {
    const fs::path log = scratch / "log";
    // Replies with the number of the request and records what it was given.
    useScriptHelper(
        "echo \"args=$# $1 env=$ONDIRA_TEST_MARK\" >> '" + log.string() +
        "'\necho '{\"ready\":true}'\nn=0\nwhile IFS= read -r line; do\n  n=$((n+1))\n  printf '%s\\n' \"$line\" >> '" +
        log.string() + "'\n  echo \"{\\\"ok\\\":true,\\\"text\\\":\\\"reply $n\\\"}\"\ndone");
    ScopedEnv mark("ONDIRA_TEST_MARK", "inherited");
    EXPECT_EQ(rewrite("edit", "  first\nline  ", "  make it formal "), Outcome::success("reply 1"));
    const auto pid = service->currentChildPid();
    ASSERT_TRUE(pid);
    // Polish mode drops the instruction, so the third log line has only mode and text.
    EXPECT_EQ(rewrite("polish", "second", "never sent"), Outcome::success("reply 2"));
    // The same pid after the second request means the helper was reused, not started again.
    EXPECT_EQ(service->currentChildPid(), pid);

    std::ifstream in(log);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    // Exactly three lines: one start line with the single argument --serve and the inherited
    // variable, then one line per request. A request spread over several lines would add lines
    // here.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "args=1 --serve env=inherited");
    EXPECT_EQ(nlohmann::json::parse(lines[1]),
              (nlohmann::json{{"mode", "edit"}, {"text", "first\nline"}, {"instruction", "make it formal"}}));
    EXPECT_EQ(nlohmann::json::parse(lines[2]), (nlohmann::json{{"mode", "polish"}, {"text", "second"}}));

    // Shutdown ends the helper's process and clears the recorded pid.
    service->shutdown();
    EXPECT_FALSE(service->currentChildPid());
    EXPECT_FALSE(processExists(*pid));
}

TEST_F(PolishServiceTest, ReadsEachReplyLineAsTheHelperWroteIt) {
    // Two replies in one write, then odd shapes: bytes after a line feed wait
    // for the next request.
    useScriptHelper(
        "echo '{\"ready\":true}'\nread -r a\nprintf '{\"ok\":true}\\n{\"ok\":false}\\n'\nread -r b\nread -r c\n"
        "printf '   \\n'\nread -r d\necho '{\"ok\":\"yes\",\"text\":\"t\"}'\nread -r e\necho '[1]'\n"
        "read -r f\nprintf '{\"ok\":true,\"text\":\"caf\\303\\251 \\377\"}\\n'\ncat >/dev/null");
    // The script writes two replies in a single write. The first reply is ok with no text, so it
    // gives an empty success.
    EXPECT_EQ(rewrite("polish", "a"), Outcome::success(""));
    // The second line of that same write was buffered and answers this request. It says ok false
    // without err, so it gives the generic text.
    EXPECT_EQ(rewrite("polish", "b"), Outcome::failure("unknown rewrite error"));
    EXPECT_EQ(rewrite("polish", "c"), Outcome::failure("empty response from rewrite helper"));
    // ok must be the Boolean true. The string "yes" is handled as a failure without err.
    EXPECT_EQ(rewrite("polish", "d"), Outcome::failure("unknown rewrite error"));
    // A line that parses but is not an object, here an array, is reported as malformed.
    EXPECT_EQ(rewrite("polish", "e"), Outcome::failure("malformed response from rewrite helper"));
    // A byte that is not UTF-8 becomes U+FFFD before the line is read.
    EXPECT_EQ(rewrite("polish", "f"), Outcome::success("caf\xC3\xA9 \xEF\xBF\xBD"));
}

TEST_F(PolishServiceTest, AHelperThatNeverSaysReadyIsStoppedAfterTwelveSeconds) {
    // The helper writes a reason to standard error and then never sends the ready line. The start
    // is given up after about twelve seconds, and the reason follows a colon in the message.
    useScriptHelper("echo 'no model server here' >&2\nexec sleep 100");
    const auto start = Clock::now();
    Outcome o = rewrite("polish", "hello");
    const double took = secondsSince(start);
    EXPECT_EQ(o.value, "The on-device rewrite model did not start: no model server here");
    EXPECT_EQ(o.remedy, modelServerRemedy());
    EXPECT_GT(took, 11.5);
    EXPECT_LT(took, 16.0);
    EXPECT_FALSE(service->currentChildPid());
    // The failed start is remembered: availability reports the same message and remedy without
    // starting another helper.
    EXPECT_EQ(service->checkAvailability(),
              (PolishService::Availability{false, "The on-device rewrite model did not start: no model server here",
                                           modelServerRemedy()}));
}

// Every road a rewrite can fail by, with the text the user reads and, on its
// own, what to do about it: the text is the client's or the helper's as it
// stands, and the remedy is never inside it.
TEST_F(PolishServiceTest, EachFailureGivesItsOwnTextAndTheRemedyOnlyBesideIt) {
    // answerWith sends ready, then reads one request. Each case shuts the service down first, so
    // the next rewrite starts a helper from the new script.
    const std::string remedy = modelServerRemedy();
    const std::string answerWith = "echo '{\"ready\":true}'\nread -r l\n";
    struct Case {
        const char* road;
        std::string script;
        std::string message;
        std::string remedy;
        bool failedStart;
    };
    for (const Case& c : std::vector<Case>{
             {"an answer where the ready line belongs, nothing on standard error",
              "echo '{\"ok\":true,\"text\":\"hi\"}'\nexec sleep 100", "The on-device rewrite model did not start.", remedy,
              true},
             {"a ready line that is not the Boolean true",
              "echo '{\"ready\":\"true\"}'\necho 'said why' >&2\nexec sleep 100",
              "The on-device rewrite model did not start: said why", remedy, true},
             {"the helper's own two lines, prefixes and all",
              "printf 'mirvane: model unavailable\\nmirvane: start the server\\n' >&2\nexit 3",
              "The on-device rewrite model did not start: mirvane: model unavailable\nmirvane: start the server", remedy,
              true},
             {"only white space on standard error", "printf '  \\n\\t\\n' >&2\nexit 3",
              "The on-device rewrite model did not start.", remedy, true},
             {"more standard error than is kept", "head -c 9000 /dev/zero | tr '\\0' e >&2\nexit 3",
              "The on-device rewrite model did not start: " + std::string(4096, 'e'), remedy, true},
             {"the helper's own error", answerWith + "echo '{\"ok\":false,\"err\":\"model busy\"}'\ncat >/dev/null",
              "model busy", remedy, false},
             {"a failure without its text", answerWith + "echo '{\"ok\":false}'\ncat >/dev/null", "unknown rewrite error",
              "", false},
             {"the helper ends before it answers", answerWith + "exit 1", "rewrite timed out", remedy, false},
         }) {
        SCOPED_TRACE(c.road);
        service->shutdown();
        useScriptHelper(c.script);
        const auto start = Clock::now();
        const Outcome o = rewrite("polish", "hello");
        // Every case ends within 4 s, so each of these failures is noticed as soon as the helper
        // exits or writes a bad line, without waiting for the twelve-second start limit. The
        // 9000-byte case shows that only the first 4096 bytes of standard error are kept. The
        // helper's own err and an early exit both carry the remedy; a failure without any text
        // carries none.
        EXPECT_LT(secondsSince(start), 4.0);
        EXPECT_TRUE(o.isFailure());
        EXPECT_EQ(o.value, c.message);
        EXPECT_EQ(o.remedy, c.remedy);
        // A failed start is what the availability reports from then on.
        const PolishService::Availability expected = c.failedStart ? PolishService::Availability{false, c.message, c.remedy}
                                                                   : PolishService::Availability{true, "Ready", ""};
        // After a failed start, availability repeats that failure. When the helper did start,
        // availability is Ready with no remedy, even though the request itself failed.
        EXPECT_EQ(service->checkAvailability(), expected);
    }
    // A later successful start clears the recorded failure and its remedy.
    service->shutdown();
    useScriptHelper("printf 'x\\n' >&2\nexit 3");
    ASSERT_TRUE(rewrite("polish", "hello").isFailure());
    ASSERT_FALSE(service->checkAvailability().available);
    // The replacement script starts properly, so this success also resets availability to Ready
    // without a remedy.
    useScriptHelper("echo '{\"ready\":true}'\nread -r l\necho '{\"ok\":true,\"text\":\"fine\"}'\ncat >/dev/null");
    EXPECT_EQ(rewrite("polish", "hello"), Outcome::success("fine"));
    EXPECT_EQ(service->checkAvailability(), (PolishService::Availability{true, "Ready", ""}));
}

TEST_F(PolishServiceTest, AReplyThatNeverComesEndsAfterTwentySecondsAndTheNextRequestGetsANewHelper) {
    const fs::path count = scratch / "starts";
    // Each start adds a line to the count file. The first helper reads the request and then
    // sleeps, and any later helper answers. The first rewrite therefore ends at the twenty-second
    // reply limit (19.5–24 s), and the next request gets a new helper.
    useScriptHelper("echo x >> '" + count.string() + "'\necho '{\"ready\":true}'\nread -r l\nif [ $(wc -l < '" +
                    count.string() +
                    "') -eq 1 ]; then exec sleep 100; fi\necho '{\"ok\":true,\"text\":\"second helper\"}'\ncat >/dev/null");
    const auto start = Clock::now();
    EXPECT_EQ(rewrite("polish", "hello"), Outcome::failure("rewrite timed out", modelServerRemedy()));
    const double took = secondsSince(start);
    EXPECT_GT(took, 19.5);
    EXPECT_LT(took, 24.0);
    EXPECT_FALSE(service->currentChildPid());
    EXPECT_EQ(rewrite("polish", "again"), Outcome::success("second helper"));
}

TEST_F(PolishServiceTest, AHelperThatDiesMidRequestFailsAtOnceAndIsReplaced) {
    const fs::path count = scratch / "starts";
    // The first helper exits after reading the request. The client notices the exit within 3 s and
    // reports the same "rewrite timed out" text with the remedy.
    useScriptHelper("echo x >> '" + count.string() + "'\necho '{\"ready\":true}'\nread -r l\nif [ $(wc -l < '" +
                    count.string() + "') -eq 1 ]; then exit 1; fi\necho '{\"ok\":true,\"text\":\"new\"}'\ncat >/dev/null");
    const auto start = Clock::now();
    EXPECT_EQ(rewrite("polish", "hello"), Outcome::failure("rewrite timed out", modelServerRemedy()));
    EXPECT_LT(secondsSince(start), 3.0);
    EXPECT_EQ(rewrite("polish", "hello"), Outcome::success("new"));
    // A helper that exited between requests is noticed and replaced too; the
    // write to its closed pipe fails quietly instead of ending the program.
    const auto pid = service->currentChildPid();
    ASSERT_TRUE(pid);
    ::kill(*pid, SIGKILL);
    // The pause lets the killed helper finish dying before the next request has to notice that it
    // is gone.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(rewrite("polish", "hello"), Outcome::success("new"));
    // A different pid shows the dead helper was replaced rather than written to again.
    EXPECT_NE(service->currentChildPid(), pid);
}

TEST_F(PolishServiceTest, AChattyHelperOrAnEndlessLineCannotStallTheClient) {
    // A megabyte of standard error before each reply: more than a pipe holds.
    useScriptHelper(
        "echo '{\"ready\":true}'\nwhile read -r l; do\n  head -c 1000000 /dev/zero >&2\n"
        "  echo '{\"ok\":true,\"text\":\"spoke\"}'\ndone");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(rewrite("polish", "hello", std::nullopt, 10), Outcome::success("spoke"));
    // A reply that never ends its line is given up once the buffer bound is hit.
    service->shutdown();
    // Fifty megabytes with no line feed. A failure within 15 s, well before the twenty-second
    // reply limit, shows that the line buffer has a bound below that size.
    useScriptHelper("echo '{\"ready\":true}'\nread -r l\nexec head -c 50000000 /dev/zero");
    const auto start = Clock::now();
    EXPECT_EQ(rewrite("polish", "hello"), Outcome::failure("rewrite timed out", modelServerRemedy()));
    EXPECT_LT(secondsSince(start), 15.0);
}

TEST_F(PolishServiceTest, ShutdownSendsQuitThenTerminatesAndKillsAfterTwoSeconds) {
    service->shutdown();  // nothing running: returns at once
    const fs::path log = scratch / "got";
    // SIGTERM follows the quit line at once; this helper waits for the line.
    useScriptHelper("trap '' TERM\necho '{\"ready\":true}'\nwhile IFS= read -r l; do\n  echo \"$l\" >> '" + log.string() +
                    "'\n  [ \"$l\" = quit ] && exit 0\n  echo '{\"ok\":true,\"text\":\"x\"}'\ndone");
    ASSERT_TRUE(rewrite("polish", "one").isSuccess());
    auto pid = service->currentChildPid();
    auto start = Clock::now();
    service->shutdown();
    EXPECT_LT(secondsSince(start), 1.0);
    EXPECT_FALSE(processExists(*pid));
    std::ifstream in(log);
    std::string first, second;
    std::getline(in, first);
    std::getline(in, second);
    EXPECT_EQ(second, "quit");

    // A helper that ignores both the quit line and SIGTERM.
    useScriptHelper(
        "trap '' TERM\necho '{\"ready\":true}'\nread -r l\necho '{\"ok\":true,\"text\":\"x\"}'\n"
        "while :; do sleep 0.1; done");
    ASSERT_TRUE(rewrite("polish", "one").isSuccess());
    pid = service->currentChildPid();
    start = Clock::now();
    service->shutdown();
    const double took = secondsSince(start);
    EXPECT_GT(took, 1.9);
    EXPECT_LT(took, 3.5);
    EXPECT_FALSE(processExists(*pid));
    EXPECT_FALSE(service->currentChildPid());
}

TEST_F(PolishServiceTest, MissingOrNonExecutableHelperIsReported) {
    // The bundle folder is empty, so there is no helper file. Both availability and a rewrite give
    // the missing text, with an empty remedy.
    useBundle(bundle.path);
    EXPECT_EQ(service->checkAvailability(),
              (PolishService::Availability{
                  false, "The on-device rewrite helper is missing from this build — reinstall Ondira.", ""}));
    EXPECT_EQ(rewrite("polish", "hello"),
              Outcome::failure("The on-device rewrite helper is missing from this build — reinstall Ondira."));
    std::ofstream(bundle / "mirvane") << "#!/bin/sh\n";
    fs::permissions(bundle / "mirvane", fs::perms::owner_read | fs::perms::owner_write);
    // The file now exists but has no execute permission. A newly created service reports this as
    // not executable rather than missing.
    PolishService::Availability a = PolishService::create()->checkAvailability();
    EXPECT_EQ(
        a, (PolishService::Availability{false, "The on-device rewrite helper is not executable — reinstall Ondira.", ""}));
    // Starting one reports it with the missing text.
    EXPECT_EQ(rewrite("polish", "hello"),
              Outcome::failure("The on-device rewrite helper is missing from this build — reinstall Ondira."));
}

TEST_F(PolishServiceTest, DrivesTheRealHelperAgainstALocalModelServer) {
    FakeModelServer server;
    // The fake replies with the last chat message in quotes, so the expected texts show what the
    // helper put in that message and that the quotes are removed from the result.
    server.onChat([](const nlohmann::json& r) {
        return FakeModelServer::completion("\"" + r["messages"].back()["content"].get<std::string>() + "\"");
    });
    ScopedEnv endpoint("MIRVANE_ENDPOINT", server.url());
    // Removes any model name coming from the environment, so the real helper runs against the fake
    // with nothing else set.
    ScopedEnv model("MIRVANE_MODEL", std::nullopt);
    useRealHelper();
    EXPECT_TRUE(service->checkAvailability().available);
    EXPECT_EQ(rewrite("polish", " um hello "), Outcome::success("Clean this: um hello"));
    const auto pid = service->currentChildPid();
    EXPECT_EQ(rewrite("edit", "hello", "shout it"), Outcome::success("Clean this: hello"));
    EXPECT_EQ(service->currentChildPid(), pid);
    // The edit instruction reaches the first message in quotes.
    EXPECT_NE(server.answerRequests().back()["messages"][0]["content"].get<std::string>().find("\"shout it\""),
              std::string::npos);
    // An HTTP 500 with an error body becomes the helper's own message naming the status and error,
    // and it carries the model-server remedy.
    server.onChat([](const nlohmann::json&) { return FakeModelServer::Reply{500, R"({"error":"no memory"})", 0}; });
    EXPECT_EQ(rewrite("bullets", "hello"),
              Outcome::failure("the model server answered HTTP 500: no memory", modelServerRemedy()));
    service->shutdown();
    EXPECT_FALSE(processExists(*pid));
}

TEST_F(PolishServiceTest, ASlowModelIsReportedByTheRealHelperBeforeTheClientsLimit) {
    FakeModelServer server;
    // The reply delay is far beyond both limits. The helper gives up at its 18 s limit, before the
    // client's 20 s, so the helper is still alive and is kept.
    server.onChat([](const nlohmann::json&) { return FakeModelServer::completion("late", 40000); });
    ScopedEnv endpoint("MIRVANE_ENDPOINT", server.url());
    useRealHelper();
    const auto start = Clock::now();
    // The helper's own error, not the client's "rewrite timed out": the
    // helper is still the one that answered, so it is kept.
    EXPECT_EQ(rewrite("polish", "hello"), Outcome::failure("the model did not answer within 18 s", modelServerRemedy()));
    EXPECT_LT(secondsSince(start), 20.0);
    const auto pid = service->currentChildPid();
    ASSERT_TRUE(pid);
    server.onChat([](const nlohmann::json&) { return FakeModelServer::completion("quick"); });
    EXPECT_EQ(rewrite("polish", "hello"), Outcome::success("quick"));
    EXPECT_EQ(service->currentChildPid(), pid);
}

TEST_F(PolishServiceTest, TheRealHelperWithoutAModelServerExplainsWhatToStart) {
    // closedPort gives a port where nothing listens. The helper cannot reach a model server, its
    // two standard-error lines become the message, and availability repeats them.
    const std::string closed = "http://127.0.0.1:" + std::to_string(FakeModelServer::closedPort());
    ScopedEnv endpoint("MIRVANE_ENDPOINT", closed);
    useRealHelper();
    // The helper's standard error as it wrote it, then nothing.
    const std::string message =
        "The on-device rewrite model did not start: mirvane: model unavailable\n"
        "mirvane: no model server answered at " +
        closed + " (MIRVANE_ENDPOINT) — start llama-server or Ollama there, or change the endpoint";
    EXPECT_EQ(rewrite("polish", "hello"), Outcome::failure(message, modelServerRemedy()));
    EXPECT_EQ(service->checkAvailability(), (PolishService::Availability{false, message, modelServerRemedy()}));
}

TEST(PolishSmokeTest, ReportsThatOneHelperServedBothRequests) {
    FakeModelServer server;
    TempDir home("ondira-smoke-home-");
    // Runs the built program's smoke-test path against the fake, with a temporary HOME. It must
    // exit 0 within 60 s, and the fake must have seen exactly two requests.
    Subprocess p({std::string(ONDIRA_BUNDLE_DIR) + "/Ondira", "--polish-smoke-test"},
                 {{"MIRVANE_ENDPOINT", server.url()}, {"MIRVANE_MODEL", std::nullopt}, {"HOME", home.path.string()}});
    ASSERT_EQ(p.wait(60), std::optional<int>(0));
    const std::string out = p.readRemainingStdout(1);
    for (const char* expected :
         {"[polish-smoke-test] availability: available=true reason=Ready\n",
          "[polish-smoke-test] rewrite #1 (cold spawn) ok in ", "s: Fine.\n[polish-smoke-test] child pid after #1: ",
          "[polish-smoke-test] rewrite #2 (should reuse the SAME process) ok in ",
          "[polish-smoke-test] process reused across requests: true\n",
          "[polish-smoke-test] shutdown() returned; child pid after: none\n"})
        EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n--- in ---\n" << out;
    EXPECT_EQ(server.answerRequests().size(), 2u);
}

TEST(PolishSmokeTest, WithoutAModelTheRewritesFailAndNothingIsReused) {
    TempDir home("ondira-smoke-home-");
    const std::string closed = "http://127.0.0.1:" + std::to_string(FakeModelServer::closedPort());
    // XDG_CONFIG_HOME is removed, so the remedy names HOME/.config. The closed endpoint makes the
    // first start fail, leaving no pid to reuse.
    Subprocess p({std::string(ONDIRA_BUNDLE_DIR) + "/Ondira", "--polish-smoke-test"},
                 {{"MIRVANE_ENDPOINT", closed}, {"HOME", home.path.string()}, {"XDG_CONFIG_HOME", std::nullopt}});
    ASSERT_EQ(p.wait(60), std::optional<int>(0));
    const std::string out = p.readRemainingStdout(1);
    // The failure line ends with the helper's own words; the remedy has a line of its own.
    for (const std::string& expected : std::vector<std::string>{
             "[polish-smoke-test] rewrite #1 (cold spawn) failed in ",
             "s: The on-device rewrite model did not start: mirvane: model unavailable\nmirvane: no model server answered "
             "at " +
                 closed +
                 " (MIRVANE_ENDPOINT) — start llama-server or Ollama there, or change the endpoint\n"
                 "[polish-smoke-test] rewrite #1 (cold spawn) remedy: Check that the model server on this computer "
                 "(llama-server or Ollama) is running, then try again. Its address and model are set in " +
                 home.path.string() + "/.config/Ondira/mirvane.json.\n[polish-smoke-test] child pid after #1: none\n",
             "[polish-smoke-test] process reused across requests: false\n",
             "[polish-smoke-test] shutdown() returned; child pid after: none\n"})
        EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n--- in ---\n" << out;
}
