// The support bundle as the menu writes it, over a fixture history and fault
// log, and the home-path redaction it relies on.
#include "Base/CommandLineTool.h"
#include "Base/AppPaths.h"
#include "Base/FaultLog.h"
#include "Diagnostics/HomeRedaction.h"
#include "Diagnostics/SupportBundle.h"
#include "Platform/FileIO.h"
#include "Text/Snippets.h"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "support/TempDir.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

struct RedactionCase {
    const char* text;
    const char* home;
    const char* expected;
};

TEST(HomeRedaction, MatchesWholePathComponentsOnly) {
    // The rows show that the home path matches only when it begins a path and ends at a path
    // boundary: a slash, the end of the text, a closing parenthesis or a quote. A trailing slash
    // on home is ignored. "/srv/home/al" and "/rootfs" stay as they are. Any other name directly
    // under /home/ becomes <user>, even when home is empty. A bare "/home/" is left alone.
    const RedactionCase cases[] = {
        {"open /home/al/notes.txt", "/home/al", "open ~/notes.txt"},
        {"open /home/al", "/home/al/", "open ~"},
        {"(/home/al) and \"/home/al/x\"", "/home/al", "(~) and \"~/x\""},
        {"file:///home/al/a.wav", "/home/al", "file://~/a.wav"},
        // Another user whose name starts with ours keeps nothing of the name.
        {"read /home/alice/secret", "/home/al", "read /home/<user>/secret"},
        {"read /home/al.old/x", "/home/al", "read /home/<user>/x"},
        {"/srv/home/al/x", "/home/al", "/srv/home/al/x"},
        {"cd /root/.config", "/root", "cd ~/.config"},
        {"mount /rootfs/a", "/root", "mount /rootfs/a"},
        {"user /home/bob/a and /home/", "", "user /home/<user>/a and /home/"},
        {"/home/zoë/Documents", "/home/al", "/home/<user>/Documents"},
    };
    for (const auto& c : cases) {
        // One loop runs every row, so the text and home are streamed into the failure message to
        // say which row failed.
        EXPECT_EQ(Diagnostics::redactHomePaths(c.text, c.home), c.expected) << c.text << " with home " << c.home;
    }
}

// The bundle's frame: its first and last line, and each fixed section
// under its title with what it holds.
TEST(SupportBundleText, BeginsAndEndsAsWrittenWithItsSectionsUnderTheirTitles) {
    // The counts 42, 7 and 3 must come back verbatim under the CUSTOMIZATION title, and the
    // self-test summary must come back verbatim under its own title.
    SupportBundle::Meta meta;
    meta.appVersion = "2.0.0";
    meta.vocabularyTermCount = 42;
    meta.snippetCount = 7;
    meta.appRuleCount = 3;
    meta.selfTestSummary = "343/343 PASS";
    meta.homeDirectoryPath = "/home/testowner";
    // The fault's reason holds a path under meta.homeDirectoryPath, so the last section entry can
    // check that it comes back as ~/a.wav.
    const std::string fault =
        FaultLog::recordLine("transcribe_error", {{"reason", "no file /home/testowner/a.wav"}}, 1700000100);
    // The second argument is given empty, so the bundle is built from meta and this single fault
    // line.
    const std::string text = SupportBundle::assemble(meta, {}, {fault});

    // rfind starting at position 0 can only match at index 0, so this checks that the bundle
    // begins with its title rather than merely containing it.
    EXPECT_EQ(text.rfind("ONDIRA SUPPORT BUNDLE\n", 0), 0u) << text;
    const std::string footer = "\nEND OF BUNDLE \u2014 nothing above this line is dictated text.";
    // This guards the substr below: if the text were shorter than the footer, size() minus
    // footer.size() would wrap around as an unsigned value.
    ASSERT_GE(text.size(), footer.size());
    EXPECT_EQ(text.substr(text.size() - footer.size()), footer) << text;
    // Each entry starts with a newline, so a title matches only at the start of a line, and the
    // lines after each title fix what follows it. The last entry checks the redacted reason and
    // that a version field comes after it.
    const char* const sections[] = {
        "\nCUSTOMIZATION (counts only \u2014 never contents)\nVocabulary terms: 42\nSnippets: 7\nPer-app rules: 3\n",
        "\nSELF-TEST STATUS\n343/343 PASS\n",
        "\nFAULT LOG (redacted \u2014 any home-directory path is shown as ~)\nTotal faults recorded: 1\n"
        "By kind: transcribe_error 1\n",
        " transcribe_error reason=no file ~/a.wav version=",
    };
    for (const char* section : sections) EXPECT_NE(text.find(section), std::string::npos) << section << "\nin\n" << text;
}

// Members are initialised in declaration order, so home and the state path can be built from dir.
// They are destroyed in reverse order.
class LiveBundle : public ::testing::Test {
protected:
    TempDir dir{"ondira-bundle-"};
    // A home whose path can't be confused with anything else in the bundle.
    fs::path home = dir / "home-of-fixture-owner";
    // The self-test state variable points into dir, which keeps the history and fault files
    // written below out of the session's own state.
    ScopedEnv isolation{AppPaths::selfTestStateDirVariable, (dir / "state").string()};
    ScopedEnv homeVariable{"HOME", home.string()};

    void SetUp() override { fs::create_directories(home); }

    // Each call reopens the file in append mode and writes one line, so successive calls build a
    // file of one JSON record per line.
    static void append(const fs::path& file, const std::string& line) {
        std::ofstream out(file, std::ios::app);
        out << line << "\n";
    }
};

constexpr const char* kSentence = "Please send the quarterly numbers to Margaret before noon";
constexpr const char* kAppName = "Thunderbird Mail";

TEST_F(LiveBundle, HoldsNoDictatedTextAppNameOrHomePath) {
    // The two latencies are 0.31 and 0.42. The expected p50=0.365s is their midpoint, and
    // p95=0.414s lies 95% of the way from 0.31 to 0.42 (0.31 + 0.1045). Both records name the same
    // engine, which gives "pocketsphinx_context_ondevice 2".
    const fs::path history = AppPaths::dictationLogFile();
    append(history, json{{"ts", 1700000000},
                         {"app", kAppName},
                         {"text", kSentence},
                         {"words", 9},
                         {"latency", 0.42},
                         {"engine", "pocketsphinx_context_ondevice"}}
                        .dump());
    append(history, json{{"ts", 1700000060},
                         {"app", "Terminal"},
                         {"text", "git status"},
                         {"words", 2},
                         {"latency", 0.31},
                         {"engine", "pocketsphinx_context_ondevice"}}
                        .dump());
    // Three records are written: a fault whose reason holds the real home path, a launch, and a
    // fault quoting kSentence. The launch must be counted as an event, leaving 2 faults.
    const fs::path faults = FaultLog::faultsFileURL();
    append(faults,
           FaultLog::recordLine("uncaught_exception",
                                {{"reason", "could not open " + home.string() + "/Documents/plan.txt"}}, 1700000100));
    append(faults, FaultLog::recordLine("launch", {{"version", "2.0.0"}}, 1700000150));
    append(faults, FaultLog::recordLine("transcribe_error", {{"reason", std::string("stuck after '") + kSentence + "'"}},
                                        1700000200));

    const fs::path out = dir / "out";
    SupportBundle::LiveExtras extras;
    // This second copy of the home path lies outside the fault log, so the home-path check below
    // covers the doctor lines too.
    extras.doctorLines = {"polish helper      : MISSING — mirvane belongs in " + home.string() + "/bin"};
    const fs::path written = SupportBundle::generateAndWrite(out, std::nullopt, extras);
    const auto text = platform::readFile(written);
    // Stops before *text is dereferenced when the written file could not be read.
    ASSERT_TRUE(text);

    // The fixture was read: both dictations and both faults are counted,
    // and the launch among them is an event, never listed as a fault.
    EXPECT_NE(text->find("Entries: 2"), std::string::npos) << *text;
    EXPECT_NE(text->find("Total faults recorded: 2"), std::string::npos) << *text;
    EXPECT_NE(text->find("Total events recorded: 1"), std::string::npos) << *text;
    const auto faultSection = text->find("\nFAULT LOG (redacted \u2014 any home-directory path is shown as ~)\n");
    ASSERT_NE(faultSection, std::string::npos) << *text;
    // Searching from the fault log's title onward finds no launch, while the search below finds
    // one in the whole text, so the launch is listed before the fault log.
    EXPECT_EQ(text->find(" launch ", faultSection), std::string::npos) << *text;
    EXPECT_NE(text->find(" launch "), std::string::npos) << "the launch is listed among the events: " << *text;
    EXPECT_NE(text->find("pocketsphinx_context_ondevice 2"), std::string::npos) << *text;

    // No self-test ran: the section says so, and the hint on the next line
    // names the command that runs this program here.
    EXPECT_NE(text->find("\nSELF-TEST STATUS\nnot evaluated this session\nTo evaluate it, run: " +
                         CommandLineTool::current().command + " --self-test\n"),
              std::string::npos)
        << *text;
    // The hint must not fall back to the bare name ondira, which is not on this PATH.
    EXPECT_EQ(text->find("run: ondira --self-test"), std::string::npos) << "no ondira on this PATH: " << *text;

    // Two dictations are too few to compare: the plain summary, then the
    // verdict with its figures.
    EXPECT_NE(text->find("\nNot enough dictations to compare yet.\n"
                         "  recent n=2, baseline n=0; both need >= 30 to mean anything\n"
                         "RegressionGate verdict: INSUFFICIENT DATA (recent n=2, baseline n=0; both need >= 30 to mean "
                         "anything)\n"
                         "  recent   n=2  p50=0.365s  p95=0.414s  corrections=0.000/100w\n"
                         "  baseline n=0  p50=n/a  p95=n/a  corrections=n/a\n"
                         "  - recent n=2, baseline n=0; both need >= 30 to mean anything\n"),
              std::string::npos)
        << *text;

    // Part of the sentence, which also sat in a fault reason, the app name, the full home path and
    // its last component must all be absent. The next check confirms that the path was replaced by
    // ~ rather than dropped.
    EXPECT_EQ(text->find("quarterly numbers"), std::string::npos) << *text;
    EXPECT_EQ(text->find(kAppName), std::string::npos) << *text;
    EXPECT_EQ(text->find(home.string()), std::string::npos) << *text;
    EXPECT_EQ(text->find("home-of-fixture-owner"), std::string::npos) << *text;
    EXPECT_NE(text->find("~/Documents/plan.txt"), std::string::npos) << *text;

    EXPECT_EQ(written.parent_path(), out);
    // rfind at position 0 checks that the file name begins with fileNamePrefix.
    EXPECT_EQ(written.filename().string().rfind(SupportBundle::fileNamePrefix, 0), 0u);
}

}  // namespace

// A dictionary or snippets file that can't be read is no empty one: the
// bundle's counts say it could not be read instead of 0.
TEST_F(LiveBundle, CountsAStoreThatCannotBeReadAsUnreadableNotAsNone) {
    // Directories made at the dictionary and snippets paths exist but cannot be read as files.
    fs::create_directories(AppPaths::dictionaryFile());
    fs::create_directories(Snippets::storageFile());
    const fs::path written = SupportBundle::generateAndWrite(dir / "out", std::nullopt, {});
    const auto text = platform::readFile(written);
    ASSERT_TRUE(text);
    const std::string body(text->begin(), text->end());
    EXPECT_NE(body.find("Vocabulary terms: could not be read: " + AppPaths::dictionaryFile().string()), std::string::npos) << body;
    EXPECT_NE(body.find("Snippets: could not be read: " + Snippets::storageFile().string()), std::string::npos) << body;
    // A count of 0 would hide the failure, so neither count may appear.
    EXPECT_EQ(body.find("Vocabulary terms: 0"), std::string::npos) << body;
    EXPECT_EQ(body.find("Snippets: 0"), std::string::npos) << body;
}
