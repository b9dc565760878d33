// The hub's dispatcher driven without a display: every message of the page
// protocol reaches its handler and answers with its callbacks, malformed and
// unknown messages answer nothing, and the stores on disk change as the
// page asked (and only then).
#include "UI/HubBridge.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <regex>
#include <set>

#include "Base/AppPaths.h"
#include "Learning/CorrectionLog.h"
#include "Learning/DictationLogger.h"
#include "Platform/Bundle.h"
#include "Platform/FileIO.h"
#include "Platform/Queues.h"
#include "Platform/URLSession.h"
#include "SelfTest/PersonalModelFixtures.h"
#include "Text/AppRules.h"
#include "Text/PolishService.h"
#include "Text/Snippets.h"
#include "Text/StagingBuffer.h"
#include "Text/Vocabulary.h"
#include "UI/BridgePayload.h"
#include "UI/HubWindow.h"
#include "UI/IndicatorPages.h"
#include "Update/UpdateChecker.h"
#include "support/FakeHub.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// The network is never asked: every fetch fails at once.
class OfflineSession : public platform::URLSession {
public:
    // Answers at once, on the calling thread, with an "offline" error. No request is made, so
    // update checks always end in their error state.
    void get(const std::string&, std::function<void(platform::HTTPResult)> completion) override {
        platform::HTTPResult r;
        r.error = "offline";
        completion(r);
    }
};

// A missing file reads as empty, so "file unchanged" comparisons also hold when the file never
// existed.
std::string readText(const fs::path& path) { return platform::readFile(path).value_or(""); }

class HubBridgeTest : public ::testing::Test {
protected:
    TempDir home{"ondira-hub-"};
    // Points the program's state folder at this test's temporary home, so every store opened in
    // SetUp reads and writes under it.
    ScopedEnv isolation{AppPaths::selfTestStateDirVariable, home.path.string()};
    std::unique_ptr<DictationLogger> logger;
    std::unique_ptr<StagingBuffer> staging;
    std::unique_ptr<CorrectionLog> corrections;
    std::unique_ptr<UpdateChecker> updates;
    std::shared_ptr<PolishService> rewriter;
    FakeHubEmitter emitter;
    FakeHubHost host;
    std::shared_ptr<HubBridge> bridge;

    // Clears the self-test defaults suite so earlier tests' settings cannot leak in. Reloads the
    // shared Vocabulary and Snippets so they read the isolated files. The bridge receives raw
    // pointers to stores owned by the fixture.
    void SetUp() override {
        platform::Bundle::overrideBundleDirectory(fs::path(ONDIRA_BUNDLE_DIR));
        AppPaths::userDefaults()->removePersistentDomain(AppPaths::selfTestSuiteName);
        logger = std::make_unique<DictationLogger>(AppPaths::applicationSupport());
        logger->setLoggingEnabled(true);
        staging = std::make_unique<StagingBuffer>(AppPaths::applicationSupportFile("staging.json"), StagingLimits{});
        corrections = std::make_unique<CorrectionLog>(AppPaths::applicationSupportFile("corrections.jsonl"));
        updates = std::make_unique<UpdateChecker>(AppPaths::userDefaults());
        rewriter = PolishService::create();
        Vocabulary::shared().reloadDictionary();
        Snippets::shared().reload();
        HubStores stores;
        stores.history = logger.get();
        stores.staging = staging.get();
        stores.corrections = corrections.get();
        stores.rewriter = rewriter.get();
        stores.updates = updates.get();
        // The update store uses the offline session, so update_check answers checking, then error,
        // without touching the network.
        stores.updateSession = std::make_shared<OfflineSession>();
        bridge = HubBridge::create(emitter, host, stores);
    }

    void TearDown() override {
        // The bridge goes first, while the stores it points to still exist. The short pump then
        // drains queued main-queue work before the helper is shut down and the shared dictionary
        // is reloaded away from this test's file.
        bridge.reset();
        platform::MainQueue::pump(0.05);
        rewriter->shutdown();
        AppPaths::userDefaults()->removePersistentDomain(AppPaths::selfTestSuiteName);
        Vocabulary::shared().reloadDictionary();
        platform::Bundle::overrideBundleDirectory(std::nullopt);
    }

    // Sends one body and waits (at most 5 s) for `expected` more page calls.
    std::vector<PageCall> send(const std::string& body, std::size_t expected) {
        // Counts the calls made so far. The first pump waits up to 30 s for the expected number of
        // new calls, and returns at once when zero are expected. Only the calls made after this
        // message are returned.
        const std::size_t before = emitter.calls().size();
        bridge->handleMessage(body);
        // Some answers come from background work (the privacy probe reads the
        // whole process table): on a loaded machine that takes its time.
        platform::MainQueue::pump(30.0, [&] { return emitter.calls().size() >= before + expected; });
        // Anything that answers more than it should shows up here too.
        platform::MainQueue::pump(0.05);
        auto all = emitter.calls();
        return std::vector<PageCall>(all.begin() + static_cast<long>(before), all.end());
    }

    // A history of `n` dictations, one a minute back from now, written the way the logger writes them.
    void writeHistory(int n, const std::string& app = "Editor") {
        // Entry i is dated n − i minutes back, so entry 0 is the oldest. With n = 3 the times are
        // 3, 2 and 1 minutes ago. The file is truncated, so any earlier history is replaced.
        std::string lines;
        const auto now = std::chrono::system_clock::now();
        for (int i = 0; i < n; ++i) {
            auto entry = DictationLogger::makeEntry("entry number " + std::to_string(i) + " hello", app,
                                                    now - std::chrono::minutes(n - i), 2.0, 0.5, 1.0,
                                                    "pocketsphinx_context_ondevice");
            lines += entry->dump() + "\n";
        }
        std::ofstream(logger->historyFileURL(), std::ios::binary | std::ios::trunc) << lines;
    }
};

std::vector<std::string> names(const std::vector<PageCall>& calls) {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.name);
    return out;
}

// The page protocol: every message word, in the order the dispatcher tries them.
const std::vector<std::string> protocolWords = {"stats_query",
                                                "dict_query",
                                                "hotkey_query",
                                                "mode_query",
                                                "language_query",
                                                "health_query",
                                                "selftest",
                                                "update_query",
                                                "update_check",
                                                "history_delete_all",
                                                "dict_export",
                                                "dict_import",
                                                "dict_add:",
                                                "dict_del:",
                                                "history_query:",
                                                "history_search:",
                                                "history_export:",
                                                "history_delete_one:",
                                                "pack_set:",
                                                "hotkey_set:",
                                                "mode_set:",
                                                "language_set:",
                                                "perm_open:",
                                                "logging_set:",
                                                "copy:",
                                                "open_url:",
                                                "theme_set:",
                                                "rewrite:",
                                                "rewrite_available:",
                                                "correction_observed:",
                                                "privacy_probe:",
                                                "rules_query:",
                                                "rules_set:",
                                                "rules_delete:",
                                                "snippets_query:",
                                                "snippets_set:",
                                                "snippets_delete:",
                                                "profiles_query:",
                                                "profiles_create:",
                                                "profiles_rename:",
                                                "profiles_delete:",
                                                "engine_query:",
                                                "engine_set:",
                                                "update_set_auto:",
                                                "learned_rules_query:",
                                                "learned_rules_revoke:",
                                                "staging_query:",
                                                "staging_edit:",
                                                "staging_delete:",
                                                "staging_move:",
                                                "staging_commit:",
                                                "staging_clear:",
                                                "personal_model_query:"};

struct Row {
    std::string body;  // "{ID}" stands for the id of the first staged text
    std::vector<std::string> callbacks;
};

// One well-formed message per protocol word and the callbacks that answer it, in order.
const std::vector<Row> messageTable = {
    {"stats_query", {"ondiraSetStats"}},
    {"dict_query", {"ondiraSetDictionary"}},
    {"hotkey_query", {"ondiraSetHotkey"}},
    {"mode_query", {"ondiraSetMode"}},
    {"language_query", {"ondiraSetLanguages"}},
    {"health_query", {"ondiraSetHealth"}},
    {"selftest", {"ondiraSetSelftest"}},
    {"update_query", {"ondiraSetUpdateState"}},
    {"update_check", {"ondiraSetUpdateState", "ondiraSetUpdateState"}},
    {"history_delete_all", {}},
    {"dict_export", {"ondiraSetDictExportResult"}},
    {"dict_import", {"ondiraSetDictImportResult"}},
    {R"(dict_add:{"from":"teh","to":"the"})", {"ondiraSetDictionary"}},
    {R"(dict_del:{"from":"teh"})", {"ondiraSetDictionary"}},
    {R"(history_query:{"offset":0,"limit":10})", {"ondiraSetHistory"}},
    {R"(history_search:{"query":"hello"})", {"ondiraSetHistorySearchResults"}},
    {R"(history_export:{"format":"md"})", {"ondiraSetExportResult"}},
    {R"(history_delete_one:{"date":"2020-01-01","time":"10:00:00","text":"x"})", {"ondiraSetHistory"}},
    {R"(pack_set:{"pack":"legal","enabled":true})", {"ondiraSetDictionary"}},
    {"hotkey_set:f13", {"ondiraSetHotkey"}},
    {"mode_set:polish", {"ondiraSetMode"}},
    {"language_set:system", {"ondiraSetHealth", "ondiraSetLanguages"}},
    {"perm_open:microphone", {}},
    {"logging_set:false", {"ondiraSetHealth"}},
    {"copy:a%20b", {"ondiraSetCopyAck"}},
    {"open_url:https://example.com/help", {}},
    {"theme_set:aurora", {}},
    {R"(rewrite:{"reqId":"r1","text":"x"})", {"onRewriteResult"}},
    {"rewrite_available:", {"onRewriteAvailability"}},
    {R"(correction_observed:{"heard":"teh","written":"the"})", {"onLearnedRules"}},
    {"privacy_probe:", {"onPrivacyProbe"}},
    {"rules_query:", {"onRules"}},
    {R"(rules_set:{"bundleID":"org.test.app","displayName":"App","polishEnabled":true,"autoCapitalizeEnabled":true,"dictionaryEnabled":true,"neverDictate":false})",
     {"onRules"}},
    {R"(rules_delete:{"bundleID":"org.test.app"})", {"onRules"}},
    {"snippets_query:", {"onSnippets"}},
    {R"(snippets_set:{"trigger":"omw","expansion":"on my way"})", {"onSnippets"}},
    {R"(snippets_delete:{"trigger":"omw"})", {"onSnippets"}},
    {"profiles_query:", {"onProfiles"}},
    {R"(profiles_create:{"name":"Meetings","polishEnabled":true,"autoCapitalizeEnabled":true,"dictionaryEnabled":true})",
     {"onProfileResult", "onProfiles"}},
    {R"(profiles_rename:{"id":"nope","name":"X"})", {"onProfileResult", "onProfiles"}},
    {R"(profiles_delete:{"id":"nope"})", {"onProfileResult", "onProfiles"}},
    {"engine_query:", {"onEngineInfo"}},
    {R"(engine_set:{"useDictationTranscriber":true})", {"onEngineInfo"}},
    {"update_set_auto:true", {"ondiraSetUpdateState"}},
    {"learned_rules_query:", {"onLearnedRules"}},
    {R"(learned_rules_revoke:{"heard":"teh","written":"the"})", {"onLearnedRules"}},
    {"staging_query:", {"onStaging"}},
    {R"(staging_edit:{"id":"{ID}","text":"edited"})", {"onStaging"}},
    {R"(staging_move:{"id":"{ID}","toIndex":1})", {"onStaging"}},
    {R"(staging_commit:{"ids":["{ID}"],"joiner":"space"})", {"onStaging"}},
    {R"(staging_delete:{"id":"{ID}"})", {"onStaging"}},
    {"staging_clear:", {"onStaging"}},
    {"personal_model_query:", {"onPersonalModel"}},
};

// Returns the body up to and including its first colon, or the whole body if there is none.
// "dict_add:{...}" gives "dict_add:", and "stats_query" gives itself, which matches the entries in
// protocolWords.
std::string wordOf(const std::string& body) {
    const auto colon = body.find(':');
    return colon == std::string::npos ? body : body.substr(0, colon + 1);
}

// Every row sees the same two staged texts, so {ID} always names a live entry. The covered set
// must equal protocolWords, so a new protocol word without a row fails here.
TEST_F(HubBridgeTest, EveryMessageOfTheProtocolAnswersWithItsCallbacks) {
    std::set<std::string> covered;
    writeHistory(3);
    // A save path makes export rows write a file instead of answering as cancelled.
    host.savePath = (home.path / "export.out").string();
    for (const auto& row : messageTable) {
        SCOPED_TRACE(row.body);
        covered.insert(wordOf(row.body));
        staging->clear();
        staging->append("first staged", false);
        staging->append("second staged", true);
        std::string body = row.body;
        // Only the first {ID} is replaced; no row holds more than one.
        if (auto at = body.find("{ID}"); at != std::string::npos) body.replace(at, 4, staging->allEntries()[0].id);
        // Standard output is captured so that an UNHANDLED or malformed log line fails the row
        // even when the callbacks are right.
        testing::internal::CaptureStdout();
        const auto calls = send(body, row.callbacks.size());
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(names(calls), row.callbacks);
        EXPECT_EQ(log.find("[bridge] UNHANDLED"), std::string::npos) << log;
        EXPECT_EQ(log.find("malformed"), std::string::npos) << log;
    }
    EXPECT_EQ(covered, std::set<std::string>(protocolWords.begin(), protocolWords.end()));
}

// The dispatcher's source lists the same words in the same order, in the
// forms the contract check reads.
TEST(HubDispatcherSource, ListsEveryProtocolWordInOrder) {
    const auto source = platform::readFile(fs::path(ONDIRA_SOURCE_DIR) / "Sources/UI/HubWindow.cpp");
    ASSERT_TRUE(source);
    // These are the same two markers the page-source scan uses, so this region is exactly what the
    // contract check reads.
    const auto start = source->find("void HubBridge::handleMessage(");
    ASSERT_NE(start, std::string::npos);
    const auto end = source->find("std::optional<std::string> strip(", start);
    ASSERT_NE(end, std::string::npos);
    const std::string region = source->substr(start, end - start);
    std::vector<std::string> found;
    // The first group takes an exact comparison word, and the second takes a strip prefix with its
    // colon. Both are collected in source order, and that order must equal protocolWords.
    const std::regex form(R"re(body == "([a-zA-Z0-9_]+)"|strip\(body, "([a-zA-Z0-9_]+:)"\))re");
    for (auto it = std::sregex_iterator(region.begin(), region.end(), form); it != std::sregex_iterator(); ++it)
        found.push_back((*it)[1].matched ? (*it)[1].str() : (*it)[2].str());
    EXPECT_EQ(found, protocolWords);
    EXPECT_NE(region.find(R"(bridgeLog("[bridge] UNHANDLED: " + body))"), std::string::npos);
}

TEST_F(HubBridgeTest, UnknownAndNearMissMessagesAreLoggedAndAnswerNothing) {
    // Near misses: a trailing space, a capital letter, prefix words without their colon, an empty
    // body and an unknown prefix. Each must produce the UNHANDLED line with the body and a line
    // feed, and no call.
    for (const std::string body : {"stats_query ", "Stats_query", "dict_add", "rules_query", "", "bogus:{}"}) {
        SCOPED_TRACE(body);
        testing::internal::CaptureStdout();
        EXPECT_TRUE(send(body, 0).empty());
        EXPECT_NE(testing::internal::GetCapturedStdout().find("[bridge] UNHANDLED: " + body + "\n"), std::string::npos);
    }
}

TEST_F(HubBridgeTest, MalformedPayloadsReachTheirHandlerAndChangeNothing) {
    // Every body starts with a real protocol word but carries a bad payload: wrong types, missing
    // fields, paths, schemes or words outside the allowed sets.
    const std::vector<Row> rows = {
        {"dict_add:", {}},
        {R"(dict_add:{"from":"  ","to":"x"})", {}},
        {"dict_del:[]", {}},
        {"history_query:{\"offset\":\"0\",\"limit\":10}", {}},
        {"history_search:not json", {}},
        {"history_delete_one:{}", {}},
        {R"(pack_set:{"pack":"../../etc/passwd","enabled":true})", {}},
        {"perm_open:microphone; rm -rf ~", {}},
        {"logging_set:maybe", {}},
        {"open_url:javascript:alert(1)", {}},
        {"open_url:file:///etc/passwd", {}},
        {"open_url:https://example.com/a b", {}},
        {"theme_set:neon", {}},
        {"rewrite:[1,2]", {}},
        {R"(rewrite:{"mode":"polish","text":"x"})", {}},
        {"staging_edit:not json {{{", {}},
        {R"(staging_move:{"id":"00000000-0000-0000-0000-000000000000","toIndex":"2"})", {}},
        {"correction_observed:{}", {}},
        {"learned_rules_revoke:{}", {}},
    };
    const std::string dictionaryBefore = readText(AppPaths::dictionaryFile());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.body);
        testing::internal::CaptureStdout();
        EXPECT_TRUE(send(row.body, 0).empty());
        const std::string log = testing::internal::GetCapturedStdout();
        // The log must name the handler: the word without its colon, such as "[bridge] dict_add".
        // This shows the handler was reached, not treated as unhandled.
        EXPECT_NE(log.find("[bridge] " + wordOf(row.body).substr(0, wordOf(row.body).size() - 1)), std::string::npos) << log;
        EXPECT_EQ(log.find("UNHANDLED"), std::string::npos);
    }
    // After all rows, the dictionary file is byte-identical and no URL, settings pane, theme or
    // pack reached the host.
    EXPECT_EQ(readText(AppPaths::dictionaryFile()), dictionaryBefore);
    EXPECT_TRUE(host.openedURLs.empty());
    EXPECT_TRUE(host.permissionPanes.empty());
    EXPECT_TRUE(host.themes.empty());
    EXPECT_TRUE(Vocabulary::enabledPackNames().empty());
}

TEST_F(HubBridgeTest, EmitBuildsTheScriptTheProtocolNames) {
    // Each script tests that the callback exists before calling it, so a page missing one skips
    // the call silently. With no argument, the call is empty.
    EXPECT_EQ(HubBridge::script("ondiraSetMode", "fast"), R"(window.ondiraSetMode && window.ondiraSetMode("fast");)");
    EXPECT_EQ(HubBridge::script("ondiraSetCopyAck"), "window.ondiraSetCopyAck && window.ondiraSetCopyAck();");
    // A text that would end the call early stays inside its string literal.
    const auto call = FakeHubEmitter::parse(HubBridge::script("x", json{{"t", "\");alert(1);//"}}));
    ASSERT_TRUE(call);
    EXPECT_EQ(call->argument->at("t"), "\");alert(1);//");
    // Text that is not UTF-8 cannot be serialised: nothing reaches the page.
    testing::internal::CaptureStdout();
    // Invalid UTF-8 cannot be dumped as JSON. The failure is logged and no script is emitted.
    bridge->emit("ondiraSetMode", json(std::string("\xff\xfe")));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("[bridge] failed to serialize payload for ondiraSetMode"),
              std::string::npos);
    EXPECT_TRUE(emitter.scripts.empty());
}

TEST_F(HubBridgeTest, AnswersForABridgeThatIsGoneAreDropped) {
    // Fifty entries give the search real work. The bridge is reset before the queue is pumped, so
    // both answers arrive after it is gone.
    writeHistory(50);
    bridge->handleMessage("stats_query");
    bridge->handleMessage(R"(history_search:{"query":"hello"})");
    bridge.reset();
    platform::MainQueue::pump(0.5);
    EXPECT_TRUE(emitter.scripts.empty()) << testing::PrintToString(emitter.scripts).substr(0, 300);
}

TEST_F(HubBridgeTest, HistoryPagesSearchesAndDeletesThroughTheLogOnDisk) {
    writeHistory(30);
    // Newest first: index 0 is entry 29, so offset 5 starts at entry 24.
    auto page = send(R"(history_query:{"offset":5,"limit":10})", 1).at(0).argument.value();
    EXPECT_EQ(page["total"], 30);
    ASSERT_EQ(page["entries"].size(), 10u);
    EXPECT_EQ(page["entries"][0]["text"], "entry number 24 hello");  // newest first, from the offset

    // Matching ignores case. "NUMBER 1" matches entry 1 and entries 10–19, which is 11. The cap
    // limits shown to 3, newest first, starting from 19.
    auto found = send(R"(history_search:{"query":"NUMBER 1","cap":3})", 1).at(0).argument.value();
    EXPECT_EQ(found["matchCount"], 11);  // 1 and 10..19
    EXPECT_EQ(found["shown"], 3);
    EXPECT_EQ(found["entries"][0]["text"], "entry number 19 hello");

    const json victim = page["entries"][0];
    // The entry is found by its date, time and text. Offset and limit ask for the same page back,
    // which now starts at entry 23.
    auto after = send("history_delete_one:" + json{{"date", victim["date"]},
                                                   {"time", victim["time"]},
                                                   {"text", victim["text"]},
                                                   {"offset", 5},
                                                   {"limit", 10}}
                                                  .dump(),
                      1)
                     .at(0)
                     .argument.value();
    EXPECT_EQ(after["total"], 29);
    EXPECT_EQ(after["offset"], 5);  // the page the user was on
    EXPECT_EQ(after["entries"][0]["text"], "entry number 23 hello");
    EXPECT_EQ(readText(logger->historyFileURL()).find("entry number 24 hello"), std::string::npos);

    // Deleting everything answers nothing, so the test waits on the logger's count instead of on a
    // call.
    send("history_delete_all", 0);
    platform::MainQueue::pump(5.0, [&] { return logger->historyEntryCount() == 0; });
    EXPECT_EQ(logger->historyEntryCount(), 0);
    EXPECT_EQ(send(R"(history_query:{"offset":0,"limit":10})", 1).at(0).argument.value()["total"], 0);
}

// Statistics asked for right after a deletion count the history without it.
TEST_F(HubBridgeTest, HistoryWorkAnswersInTheOrderThePageAsked) {
    writeHistory(2000);
    // Not waited for: 2000 entries take time to delete. The statistics that follow must still see
    // an empty history.
    bridge->handleMessage("history_delete_all");
    auto stats = send("stats_query", 1).at(0).argument.value();
    EXPECT_EQ(stats["total"], 0);
}

TEST_F(HubBridgeTest, ExportsWriteTheChosenFileAndCancelWritesNothing) {
    writeHistory(2);
    host.savePath = (home.path / "history.md").string();
    auto result = send(R"(history_export:{"format":"md"})", 1).at(0).argument.value();
    EXPECT_EQ(result["ok"], true);
    EXPECT_NE(readText(home.path / "history.md").find("entry number 1 hello"), std::string::npos);

    ASSERT_TRUE(Vocabulary::shared().addTerm("teh", "the"));
    host.savePath = (home.path / "dictionary.out.json").string();
    result = send("dict_export", 1).at(0).argument.value();
    EXPECT_EQ(result["ok"], true);
    EXPECT_EQ(json::parse(readText(home.path / "dictionary.out.json")), json::parse(R"([{"from":"teh","to":"the"}])"));

    // Without a save path the host reports a cancel, and the answer says cancelled and not ok.
    host.savePath.reset();
    result = send("dict_export", 1).at(0).argument.value();
    EXPECT_EQ(result["cancelled"], true);
    EXPECT_EQ(result["ok"], false);
}

TEST_F(HubBridgeTest, DictionaryAddRemoveImportLandInTheDictionaryFile) {
    send(R"(dict_add:{"from":"kubernetes","to":"Kubernetes"})", 1);
    EXPECT_NE(readText(AppPaths::dictionaryFile()).find("Kubernetes"), std::string::npos);
    auto dict = send("dict_query", 1).at(0).argument.value();
    EXPECT_EQ(dict["terms"].size(), 1u);
    EXPECT_FALSE(dict["packs"].empty());

    const fs::path importFile = home.path / "import.json";
    // "kubernetes" is already in the dictionary, so it is skipped. "postgres" is new, so it is
    // added. The result comes first, then the refreshed dictionary.
    std::ofstream(importFile) << R"([{"from":"kubernetes","to":"K8s"},{"from":"postgres","to":"PostgreSQL"}])";
    host.openPath = importFile.string();
    auto calls = send("dict_import", 2);
    ASSERT_EQ(names(calls), (std::vector<std::string>{"ondiraSetDictImportResult", "ondiraSetDictionary"}));
    EXPECT_EQ(calls[0].argument.value()["added"], 1);
    EXPECT_EQ(calls[0].argument.value()["skipped"], 1);
    EXPECT_NE(readText(AppPaths::dictionaryFile()).find("PostgreSQL"), std::string::npos);

    // A file that is not a dictionary is reported and merges nothing.
    std::ofstream(importFile, std::ios::trunc) << R"({"not":"a list"})";
    const std::string before = readText(AppPaths::dictionaryFile());
    auto refused = send("dict_import", 1).at(0).argument.value();
    EXPECT_TRUE(refused["error"].is_string());
    EXPECT_EQ(readText(AppPaths::dictionaryFile()), before);
    // Nor is a directory, or a link to one.
    host.openPath = home.path.string();
    EXPECT_TRUE(send("dict_import", 1).at(0).argument.value()["error"].is_string());

    send(R"(dict_del:{"from":"postgres"})", 1);
    EXPECT_EQ(readText(AppPaths::dictionaryFile()).find("PostgreSQL"), std::string::npos);

    // Enabling and then disabling the pack shows both directions through the stored list of
    // enabled packs.
    send(R"(pack_set:{"pack":"legal","enabled":true})", 1);
    EXPECT_EQ(Vocabulary::enabledPackNames(), std::vector<std::string>{"legal"});
    send(R"(pack_set:{"pack":"legal","enabled":false})", 1);
    EXPECT_TRUE(Vocabulary::enabledPackNames().empty());
}

TEST_F(HubBridgeTest, RefusedHotkeyGrabAnswersTheErrorAndKeepsTheOldMode) {
    AppPaths::writeConfigValue("hotkey", "f14");
    // The host refuses the grab. The answer is the error, then the hotkey still in force, and the
    // stored setting stays f14.
    host.grabRefusal = "F13 is taken by another application.";
    auto calls = send("hotkey_set:f13", 2);
    ASSERT_EQ(names(calls), (std::vector<std::string>{"ondiraHotkeyError", "ondiraSetHotkey"}));
    EXPECT_EQ(calls[0].argument.value()["message"], "F13 is taken by another application.");
    EXPECT_EQ(calls[1].argument.value(), "f14");
    EXPECT_EQ(AppPaths::readConfigValue("hotkey"), "f14");

    host.grabRefusal.reset();
    calls = send("hotkey_set:f13", 1);
    EXPECT_EQ(calls.at(0).argument.value(), "f13");
    // Both f13 attempts reached the grab, the refused one and the accepted one.
    EXPECT_EQ(host.grabs, (std::vector<HotkeyMode>{HotkeyMode::f13, HotkeyMode::f13}));
    // An unknown word never reaches the grab.
    send("hotkey_set:hyper", 2);
    EXPECT_EQ(host.grabs.size(), 2u);
}

TEST_F(HubBridgeTest, SettingsMessagesStoreWhatThePageChose) {
    EXPECT_EQ(send("mode_set:polish", 1).at(0).argument.value(), "polish");
    EXPECT_EQ(AppPaths::readConfigValue("processing_mode"), "polish");
    // An unknown word is not stored. The answer is the mode still in force, which is the polish
    // set just before.
    EXPECT_EQ(send("mode_set:Polish", 1).at(0).argument.value(), "polish");  // exact words only

    EXPECT_EQ(send("logging_set:false", 1).at(0).argument.value()["logging"], false);
    EXPECT_FALSE(logger->isLoggingEnabled());
    send("logging_set:true", 1);
    EXPECT_TRUE(logger->isLoggingEnabled());

    // A theme change answers nothing, but it is stored and passed to the host.
    send("theme_set:abyss", 0);
    EXPECT_EQ(IndicatorThemes::stored(), IndicatorTheme::abyss);
    EXPECT_EQ(host.themes, std::vector<std::string>{"abyss"});

    send("update_set_auto:true", 1);
    EXPECT_TRUE(updates->automaticChecksEnabled());
    auto state = send("update_set_auto:false", 1).at(0).argument.value();
    EXPECT_EQ(state["auto"], false);
    // The update state always carries all six keys, whether the answer follows a toggle or a
    // check.
    for (const char* key : {"version", "state", "error", "arch", "auto", "lastChecked"}) EXPECT_TRUE(state.contains(key));

    // The offline session makes the check answer twice, checking and then error, and the error
    // answer records when the check happened.
    auto checked = send("update_check", 2);
    EXPECT_EQ(checked.at(0).argument.value()["state"], "checking");
    EXPECT_EQ(checked.at(1).argument.value()["state"], "error");
    EXPECT_TRUE(checked.at(1).argument.value()["lastChecked"].is_string());

    // An unknown language still gets its two answers, but the host is only told about a known
    // choice.
    send("language_set:xx_NOPE", 2);
    EXPECT_EQ(host.languageChanges, 0);
    send("language_set:system", 2);
    EXPECT_EQ(host.languageChanges, 1);

    send("perm_open:accessibility", 0);
    EXPECT_EQ(host.permissionPanes, std::vector<std::string>{"accessibility"});
    send("open_url:https://example.com/x?y=1", 0);
    send("open_url:HTTP://example.com/", 0);
    // URLs reach the host exactly as sent, including an upper-case scheme.
    EXPECT_EQ(host.openedURLs, (std::vector<std::string>{"https://example.com/x?y=1", "HTTP://example.com/"}));
    // Where no program opens web links the page hears why, with the address.
    host.linkRefusal = "Operation not supported";
    const auto refused = send("open_url:https://ondira.app/help", 1);
    ASSERT_EQ(names(refused), std::vector<std::string>{"ondiraLinkNotOpened"});
    EXPECT_EQ(refused[0].argument.value(),
              (json{{"url", "https://ondira.app/help"}, {"reason", "Operation not supported"}}));
    host.linkRefusal.reset();

    // Percent-encoding is decoded, with %C3%A9 giving é. "100%" is not valid percent-encoding, so
    // it is copied unchanged.
    send("copy:caf%C3%A9%20%25", 1);
    send("copy:100%", 1);  // not valid percent-encoding: copied as it is
    EXPECT_EQ(host.copied, (std::vector<std::string>{"café %", "100%"}));
}

// The language note says a model is missing only when dictation in that
// language would fail: a region without a model of its own (en_GB) is served
// by its language's model, as the recogniser does.
TEST_F(HubBridgeTest, TheLanguagesAnswerSaysReadyWhenAnInstalledModelServesTheLanguage) {
    // With LC_ALL and LC_MESSAGES unset, LANG alone picks the language for each row.
    ScopedEnv noAll{"LC_ALL", std::nullopt};
    ScopedEnv noMessages{"LC_MESSAGES", std::nullopt};
    const struct {
        const char* lang;
        bool ready;
    } rows[] = {{"en_US.UTF-8", true}, {"en_GB.UTF-8", true}, {"C", true}, {"xx_NOPE.UTF-8", false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.lang);
        ScopedEnv lang{"LANG", std::string(row.lang)};
        const auto calls = send("language_query", 1);
        ASSERT_EQ(names(calls), std::vector<std::string>{"ondiraSetLanguages"});
        ASSERT_TRUE(calls[0].argument.has_value());
        // The default passed to value() is the opposite of the expected result, so a missing key
        // fails the row.
        EXPECT_EQ(calls[0].argument->value("onDeviceReady", !row.ready), row.ready) << calls[0].argument->dump();
    }
}

TEST_F(HubBridgeTest, RewriteAnswersCarryTheRequestAndTheClientsVerdict) {
    // Missing text is refused by the bridge before the client is involved: there is no ms field.
    auto missingText = send(R"(rewrite:{"reqId":"r1","mode":"polish"})", 1).at(0).argument.value();
    EXPECT_EQ(missingText, json::parse(R"({"reqId":"r1","ok":false,"mode":"polish","err":"malformed rewrite request"})"));
    // No mode: the client's own refusal comes back with a time.
    auto refused = send(R"(rewrite:{"reqId":"r2","text":"x","instruction":7})", 1).at(0).argument.value();
    EXPECT_EQ(refused["reqId"], "r2");
    EXPECT_EQ(refused["mode"], "");
    EXPECT_EQ(refused["ok"], false);
    EXPECT_TRUE(refused["err"].is_string());
    EXPECT_TRUE(refused["ms"].is_number_integer());
    EXPECT_FALSE(refused.contains("remedy")) << refused.dump();
    auto availability = send("rewrite_available:", 1).at(0).argument.value();
    EXPECT_TRUE(availability["available"].is_boolean());
    EXPECT_TRUE(availability["reason"].is_string());
}

// A failure of the model server reaches the page with the client's text in
// "err" or "reason" as it stands, and what to do about it in "remedy" beside it.
TEST_F(HubBridgeTest, ModelServerFailuresCarryTheRemedyBesideTheText) {
    TempDir bundleDir{"ondira-hub-helper-"};
    // The isolated home holds the settings folder the remedy names.
    const std::string remedy =
        "Check that the model server on this computer (llama-server or Ollama) is running, then try again. Its address "
        "and model are set in " +
        home.path.string() + "/.config/Ondira/mirvane.json.";
    // Each helper lives in this test's own bundle folder. The service is shut down first, so the
    // next rewrite starts the new script.
    auto useHelper = [&](const std::string& body) {
        rewriter->shutdown();
        ASSERT_TRUE(platform::atomicWrite(bundleDir.path / "mirvane", "#!/bin/sh\n" + body + "\n", 0700));
        platform::Bundle::overrideBundleDirectory(bundleDir.path);
    };

    useHelper("echo 'said why' >&2\nexit 3");
    auto failed = send(R"(rewrite:{"reqId":"r1","mode":"polish","text":"x"})", 1).at(0).argument.value();
    // The ms field varies from run to run, so it is removed before comparing.
    failed.erase("ms");
    EXPECT_EQ(failed, (json{{"reqId", "r1"},
                            {"mode", "polish"},
                            {"ok", false},
                            {"err", "The on-device rewrite model did not start: said why"},
                            {"remedy", remedy}}));
    EXPECT_EQ(
        send("rewrite_available:", 1).at(0).argument.value(),
        (json{{"available", false}, {"reason", "The on-device rewrite model did not start: said why"}, {"remedy", remedy}}));

    // The same helper answers twice: first with its own error, which carries the remedy, then with
    // a success. After the success, availability is Ready with no remedy key.
    useHelper(
        "echo '{\"ready\":true}'\nread -r l\necho '{\"ok\":false,\"err\":\"model busy\"}'\n"
        "read -r l\necho '{\"ok\":true,\"text\":\"Fine.\"}'\ncat >/dev/null");
    auto busy = send(R"(rewrite:{"reqId":"r2","mode":"polish","text":"x"})", 1).at(0).argument.value();
    busy.erase("ms");
    EXPECT_EQ(busy, (json{{"reqId", "r2"}, {"mode", "polish"}, {"ok", false}, {"err", "model busy"}, {"remedy", remedy}}));
    auto fine = send(R"(rewrite:{"reqId":"r3","mode":"polish","text":"x"})", 1).at(0).argument.value();
    fine.erase("ms");
    EXPECT_EQ(fine, (json{{"reqId", "r3"}, {"mode", "polish"}, {"ok", true}, {"text", "Fine."}}));
    EXPECT_EQ(send("rewrite_available:", 1).at(0).argument.value(), (json{{"available", true}, {"reason", "Ready"}}));
}

TEST_F(HubBridgeTest, RulesAndSnippetsPersistAndComeBackInTheirRows) {
    // A profileID of only spaces is stored as null. The rule is not a default, and exactly one
    // override is stored until it is deleted.
    auto rules =
        send(
            R"(rules_set:{"bundleID":"org.test.app","displayName":"App","polishEnabled":false,"autoCapitalizeEnabled":true,"dictionaryEnabled":true,"neverDictate":false,"profileID":"   "})",
            1)
            .at(0)
            .argument.value()["rules"];
    auto row = std::find_if(rules.begin(), rules.end(), [](const json& r) { return r["bundleID"] == "org.test.app"; });
    ASSERT_NE(row, rules.end());
    EXPECT_TRUE((*row)["profileID"].is_null());
    EXPECT_EQ((*row)["isDefault"], false);
    EXPECT_EQ(AppRules::loadStoredOverrides(AppPaths::userDefaults()).size(), 1u);
    send(R"(rules_delete:{"bundleID":"org.test.app"})", 1);
    EXPECT_TRUE(AppRules::loadStoredOverrides(AppPaths::userDefaults()).empty());

    // Stored rules that do not load are never written over.
    AppPaths::userDefaults()->setData(AppRules::defaultsKey, {0x00, 0xFF, 0x13});
    send(
        R"(rules_set:{"bundleID":"org.test.b","displayName":"B","polishEnabled":true,"autoCapitalizeEnabled":true,"dictionaryEnabled":true,"neverDictate":false})",
        1);
    EXPECT_EQ(AppPaths::userDefaults()->data(AppRules::defaultsKey), (std::vector<std::uint8_t>{0x00, 0xFF, 0x13}));

    // The snippet is written to its file, and the shared expander uses it at once: "omw!" becomes
    // "on my way!" until the snippet is deleted.
    auto snippets = send(R"(snippets_set:{"trigger":"omw","expansion":"on my way"})", 1).at(0).argument.value();
    EXPECT_EQ(snippets["snippets"].size(), 1u);
    EXPECT_NE(readText(Snippets::storageFile()).find("on my way"), std::string::npos);
    EXPECT_EQ(Snippets::shared().expand("omw!"), "on my way!");
    send(R"(snippets_delete:{"trigger":"omw"})", 1);
    EXPECT_EQ(Snippets::shared().expand("omw!"), "omw!");
}

TEST_F(HubBridgeTest, ProfilesRefuseBuiltInsAndUnknownsAndStoreOnlyTheUsersOwn) {
    struct Case {
        std::string body;
        json error;  // null: ok
    };
    // "  Email " is trimmed before it is compared, so it collides with the existing name. An
    // unknown mode word is not refused, and Meetings is stored with the balanced mode. Every case,
    // refused or not, answers the result and then the list.
    const std::vector<Case> cases = {
        {R"(profiles_create:{"name":"  Email ","polishEnabled":true,"autoCapitalizeEnabled":true,"dictionaryEnabled":true})",
         "A profile with that name already exists."},
        {R"(profiles_create:{"name":"   ","polishEnabled":true,"autoCapitalizeEnabled":true,"dictionaryEnabled":true})",
         "Profile name can't be empty or just whitespace."},
        {R"(profiles_create:{"name":"X","polishEnabled":1,"autoCapitalizeEnabled":true,"dictionaryEnabled":true})",
         "Malformed request."},
        {R"(profiles_create:{"name":"Meetings","mode":"turbo","polishEnabled":true,"autoCapitalizeEnabled":false,"dictionaryEnabled":true})",
         nullptr},
        {R"(profiles_delete:{"id":"email"})", "Built-in profiles can't be deleted."},
        {R"(profiles_delete:{"id":"no-such-profile"})", "That profile no longer exists."},
        {R"(profiles_rename:{"id":"code","name":"Coding"})", "Built-in profiles can't be renamed."},
        {R"(profiles_rename:{"id":"no-such-profile","name":"Y"})",
         "That name is already taken, or the profile no longer exists."},
        {"profiles_delete:", "Malformed request."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto calls = send(c.body, 2);
        ASSERT_EQ(names(calls), (std::vector<std::string>{"onProfileResult", "onProfiles"}));
        EXPECT_EQ(calls[0].argument.value()["error"], c.error);
        EXPECT_EQ(calls[0].argument.value()["ok"], c.error.is_null());
    }
    auto stored = Profiles::loadStoredProfiles(AppPaths::userDefaults());
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].name, "Meetings");
    EXPECT_EQ(stored[0].mode, ProcessingMode::balanced);

    // Renaming rewrites only the user's own profile. The stored list still has one entry.
    auto renamed = send(R"(profiles_rename:{"id":")" + stored[0].id + R"(","name":"Standups"})", 2);
    EXPECT_TRUE(renamed[0].argument.value()["ok"]);
    stored = Profiles::loadStoredProfiles(AppPaths::userDefaults());
    ASSERT_EQ(stored.size(), 1u);  // the built-ins are not written with it
    EXPECT_EQ(stored[0].name, "Standups");
    send(R"(profiles_delete:{"id":")" + stored[0].id + R"("})", 2);
    EXPECT_TRUE(Profiles::loadStoredProfiles(AppPaths::userDefaults()).empty());
    // With the user's profile gone, the effective list is the built-ins alone.
    EXPECT_EQ(Profiles::effectiveProfiles(AppPaths::userDefaults()).size(), Profiles::builtInDefaults().size());
}

TEST_F(HubBridgeTest, StagingCommitTakesTheTextsOnlyWhenTheyLanded) {
    staging->append("one", false);
    staging->append("two", true);
    staging->append("three", false);
    const auto entries = staging->allEntries();
    // The ids are asked in the order 2 then 0, but the inserted text is "one\nthree": the texts
    // are joined in buffer order with the newline joiner.
    const std::string body =
        R"(staging_commit:{"ids":[")" + entries[2].id + R"(",")" + entries[0].id + R"("],"joiner":"newline"})";

    // When the focused field refuses the text, all three entries stay staged and the error is
    // returned.
    host.insertionSucceeds = false;
    auto refused = send(body, 1).at(0).argument.value();
    EXPECT_EQ(refused["error"], "The focused field did not take the text.");
    EXPECT_EQ(staging->count(), 3u);
    EXPECT_EQ(host.insertedTexts, std::vector<std::string>{"one\nthree"});

    host.insertionSucceeds = true;
    auto landed = send(body, 1).at(0).argument.value();
    EXPECT_TRUE(landed["error"].is_null());
    ASSERT_EQ(landed["entries"].size(), 1u);
    EXPECT_EQ(landed["entries"][0]["text"], "two");
    // A new buffer read from the same file sees one entry, so the commit was also saved to disk.
    EXPECT_EQ(StagingBuffer(staging->storageURL(), StagingLimits{}).count(), 1u);  // on disk too

    send(R"(staging_edit:{"id":")" + entries[1].id + R"(","text":"two edited"})", 1);
    EXPECT_EQ(staging->allEntries().at(0).text, "two edited");
    // Lower-case ids from a page are the same entries.
    send(R"(staging_delete:{"id":")" + platform::text::lowercased(entries[1].id) + R"("})", 1);
    EXPECT_TRUE(staging->isEmpty());
}

TEST_F(HubBridgeTest, CorrectionsObservedByThePageAreRecordedAndRevocable) {
    // Each answer is the learned list with that correction already counted.
    std::vector<json> answers;
    // Each observation answers the learned list with that sighting already counted. The rule
    // appears only on the third sighting, with count 3.
    for (int i = 0; i < 3; ++i) {
        auto calls = send(R"(correction_observed:{"heard":"teh","written":"the","app":"Editor"})", 1);
        ASSERT_EQ(names(calls), std::vector<std::string>{"onLearnedRules"});
        answers.push_back(calls[0].argument.value());
    }
    EXPECT_TRUE(answers[1]["rules"].empty()) << "two sightings teach nothing yet";
    ASSERT_EQ(answers[2]["rules"].size(), 1u) << answers[2].dump();
    EXPECT_EQ(answers[2]["rules"][0]["count"], 3);
    ASSERT_EQ(corrections->all().size(), 3u);
    EXPECT_EQ(corrections->all()[0].source, CorrectionSource::observedEdit);
    auto learned = send("learned_rules_query:", 1).at(0).argument.value();
    ASSERT_EQ(learned["rules"].size(), 1u);
    EXPECT_EQ(learned["rules"][0]["count"], 3);
    // Revoking removes the rule and also the three logged corrections behind it.
    auto after = send(R"(learned_rules_revoke:{"heard":"teh","written":"the"})", 1).at(0).argument.value();
    EXPECT_TRUE(after["rules"].empty());
    EXPECT_TRUE(corrections->all().empty());
}

TEST_F(HubBridgeTest, EngineFiguresComeFromTheHistoryUnderTheNamesItUsesToday) {
    // Two dictations under today's name of the whole-take path and one under its older name.
    std::string lines;
    // Three dictations written directly to the history file. The engine row counts all three under
    // today's name and averages their factor to 2.0.
    for (const char* engine :
         {"pocketsphinx_context_ondevice", "apple_speechanalyzer_ondevice", "pocketsphinx_context_ondevice"})
        lines +=
            DictationLogger::makeEntry("x", "A", std::chrono::system_clock::now(), 4.0, 0.1, 2.0, engine)->dump() + "\n";
    std::ofstream(logger->historyFileURL(), std::ios::binary | std::ios::trunc) << lines;
    auto info = send("engine_query:", 1).at(0).argument.value();
    const auto& rows = info["engines"];
    auto row = std::find_if(rows.begin(), rows.end(),
                            [](const json& r) { return r["engineIdentifier"] == "pocketsphinx_context_ondevice"; });
    ASSERT_NE(row, rows.end());
    EXPECT_EQ((*row)["sampleCount"], 3);
    EXPECT_NEAR((*row)["avgRealTimeFactor"].get<double>(), 2.0, 1e-9);
    // Each engine setting answers with the value now in force.
    auto switched = send(R"(engine_set:{"useDictationTranscriber":false})", 1).at(0).argument.value();
    EXPECT_EQ(switched["useDictationTranscriber"], false);
    EXPECT_EQ(send(R"(engine_set:{"useDictationTranscriber":true})", 1).at(0).argument.value()["useDictationTranscriber"],
              true);
}

TEST_F(HubBridgeTest, ShowingThePageSendsStatisticsAndTheFirstHistoryPage) {
    writeHistory(5);
    // A limit of 2 shows that the first page follows the bridge's current limit while the
    // statistics still count all five entries.
    bridge->currentHistoryLimit = 2;
    bridge->showFirstPage();
    platform::MainQueue::pump(5.0, [&] { return emitter.calls().size() >= 2; });
    const auto stats = emitter.last("ondiraSetStats");
    const auto history = emitter.last("ondiraSetHistory");
    ASSERT_TRUE(stats && history);
    EXPECT_EQ(stats->argument.value()["total"], 5);
    EXPECT_EQ(history->argument.value()["entries"].size(), 2u);
    EXPECT_EQ(history->argument.value()["total"], 5);
}

// MARK: - Statistics

BridgePayload::LogEntry row(const std::string& date, int words, const std::string& app = "A") {
    // One history row with a fixed time and text. Only the date, word count and app change between
    // rows.
    return {"10:00:00", date, app, "t", words};
}

TEST(HubStatistics, EmptyHistoryHasZerosAndEmptyLists) {
    // An empty history gives zeros and empty lists. The typing and speaking rates, 40 and 150,
    // appear even then.
    const auto s = BridgePayload::statisticsPayload({}, "2026-03-10");
    EXPECT_EQ(s, json::parse(R"({"total":0,"words":0,"streak":0,"todayWords":0,"hoursSaved":0.0,"typingWpm":40,
        "speakingWpm":150,"perApp":[],"chart":[],"recent":[]})"));
}

// The streak counts back over consecutive days ending today or yesterday. A gap ends it, and three
// days back alone gives 0. The last case is eleven days across a month end in scrambled order,
// which still gives 11.
TEST(HubStatistics, StreakCountsBackFromTodayOrYesterday) {
    struct Case {
        std::vector<std::string> days;
        int streak;
    };
    const std::vector<Case> cases = {
        {{"2026-03-09", "2026-03-08"}, 2},
        {{"2026-03-10", "2026-03-08"}, 1},
        {{"2026-03-07"}, 0},
        {{"2026-02-28", "2026-03-01", "2026-03-10", "2026-03-09", "2026-03-08", "2026-03-07", "2026-03-06", "2026-03-05",
          "2026-03-04", "2026-03-03", "2026-03-02"},
         11},  // across a month end
    };
    for (const auto& c : cases) {
        std::vector<BridgePayload::LogEntry> rows;
        for (const auto& d : c.days) rows.push_back(row(d, 1));
        EXPECT_EQ(BridgePayload::streak(rows, "2026-03-10"), c.streak) << testing::PrintToString(c.days);
    }
}

TEST(HubStatistics, TotalsPerAppChartAndRecent) {
    std::vector<BridgePayload::LogEntry> rows;
    // Forty consecutive days, one entry of 25 words each, alternating apps and ending on the
    // reference day.
    for (int d = 1; d <= 40; ++d) {
        char date[16];
        std::snprintf(date, sizeof date, "2026-%02d-%02d", d <= 31 ? 1 : 2, d <= 31 ? d : d - 31);
        rows.push_back(row(date, 25, d % 2 ? "Odd" : "Even"));
    }
    const auto s = BridgePayload::statisticsPayload(rows, "2026-02-09");
    EXPECT_EQ(s["total"], 40);
    EXPECT_EQ(s["words"], 1000);
    // 1000 words take 25 minutes to type at 40 wpm and about 6.667 to speak at 150. The 18.333
    // minutes saved are 0.30556 hours.
    EXPECT_NEAR(s["hoursSaved"].get<double>(), 0.30556, 1e-5);
    EXPECT_EQ(s["todayWords"], 25);
    EXPECT_EQ(s["streak"], 40);
    EXPECT_EQ(s["perApp"], json::parse(R"([{"app":"Even","n":20},{"app":"Odd","n":20}])"));
    // The chart covers 30 days ending on the reference day, so its first date is 29 days earlier.
    ASSERT_EQ(s["chart"].size(), 30u);
    EXPECT_EQ(s["chart"].back()["date"], "2026-02-09");
    EXPECT_EQ(s["chart"].front()["date"], "2026-01-11");
    EXPECT_EQ(s["recent"].size(), BridgePayload::recentRows);
    EXPECT_EQ(s["recent"][0]["app"], "Even");  // newest first
}

// MARK: - Personal model

// The panel prints the report's own lines untouched; what their numbers and
// words mean comes beside them, only where there is something to explain.
TEST(HubPersonalModel, ExplainsTheNumbersBesideTheReportsOwnLines) {
    // Built from 6367 of the 6438 entries in the history, for en_US.
    auto built = [] {
        // A completely built model with a version set. lastAttach is compared against that
        // version.
        PersonalModel::Status s = completePersonalModelStatus();
        s.cachedModelVersion = "1787853257";
        return s;
    };
    const std::string history =
        "Corpus entries counts the dictations in your history now; Compiled from counts those the model was built from.";
    // 6567 is 200 above the 6367 entries the model was built from.
    const std::string rebuild = history + " The model is rebuilt when the history reaches 6567 entries.";
    auto attach = [](PersonalModel::RequestKind kind, const std::string& version) {
        return PersonalModel::AttachRecord{1940.0, "en_US", kind, version};
    };
    struct Case {
        const char* name;
        std::function<void(PersonalModel::Status&)> change;
        std::vector<std::string> explained;
    };
    // Disabling drops the rebuild sentence. Equal corpus and compiled counts drop both. An attach
    // names its kind only when its version matches the built model. The phrase note appears only
    // when fewer phrases were compiled than read, with 2000 − 512 = 1488 left out.
    const Case cases[] = {
        {"no model yet",
         [](PersonalModel::Status& s) {
             s.cachedLocale.reset();
             s.cachedEntryCount.reset();
             s.builtAtTimestamp.reset();
         },
         {}},
        {"history grown since the build", [](PersonalModel::Status&) {}, {rebuild}},
        {"switched off: no rebuild promised", [](PersonalModel::Status& s) { s.enabled = false; }, {history}},
        {"history not grown", [](PersonalModel::Status& s) { s.corpusEntries = 6367; }, {history}},
        {"carried by a dictation's recording",
         [&](PersonalModel::Status& s) { s.lastAttach = attach(PersonalModel::RequestKind::audioFile, "1787853257"); },
         {rebuild, "Last observed attach names the recognition that carried the model: \"audio file\" is a "
                   "dictation's recording, decoded after the key was released."}},
        {"carried by the live preview",
         [&](PersonalModel::Status& s) {
             s.lastAttach = attach(PersonalModel::RequestKind::streamingBuffer, "1787853257");
         },
         {rebuild, "Last observed attach names the recognition that carried the model: \"streaming buffer\" is the "
                   "live preview while a dictation was spoken."}},
        {"carried by the whole-take decoder with personal model",
         [&](PersonalModel::Status& s) {
             s.lastAttach = attach(PersonalModel::RequestKind::dictationTranscriber, "1787853257");
         },
         {rebuild, "Last observed attach names the recognition that carried the model: \"dictation transcriber\" "
                   "is a dictation's recording, decoded by the whole-take decoder with personal model."}},
        {"an earlier model carried: nothing to name",
         [&](PersonalModel::Status& s) { s.lastAttach = attach(PersonalModel::RequestKind::audioFile, "1786000000"); },
         {rebuild}},
        {"phrases left out of the model",
         [](PersonalModel::Status& s) {
             s.lastOutcome = PersonalModel::BuildOutcome{true, 1900.0, 512, "en_US", 1.3, {}, 2000};
         },
         {rebuild, "Phrases compiled counts the phrases in the model: 512 of the 2000 read from the history. The "
                   "other 1488 hold only words the recogniser already expects, so they are left out."}},
        {"every phrase read compiled",
         [](PersonalModel::Status& s) {
             s.lastOutcome = PersonalModel::BuildOutcome{true, 1900.0, 512, "en_US", 1.3, {}, 512};
         },
         {rebuild}},
        {"a record with the compiled count alone",
         [](PersonalModel::Status& s) {
             s.lastOutcome = PersonalModel::BuildOutcome{true, 1900.0, 512, "en_US", 1.3, {}, std::nullopt};
         },
         {rebuild}},
    };
    for (const auto& c : cases) {
        PersonalModel::Status s = built();
        c.change(s);
        const json payload = BridgePayload::personalModelPayload(s);
        EXPECT_EQ(payload["explained"], json(c.explained)) << c.name;
        // The report lines are passed through exactly as statusLines produces them.
        EXPECT_EQ(payload["lines"], json(PersonalModel::statusLines(s))) << c.name;
    }
}

TEST(HubWindowHelpers, PercentDecodingAndOpenableURLs) {
    EXPECT_EQ(HubWindow::percentDecoded("a%20b%2Fc"), "a b/c");
    // An incomplete escape, non-hex digits and "%ff" all give an empty result rather than a
    // partial string.
    for (const char* bad : {"%", "%2", "%zz", "%ff"}) EXPECT_FALSE(HubWindow::percentDecoded(bad)) << bad;
    for (const char* ok : {"https://example.com", "http://example.com/a?b=c#d"}) EXPECT_TRUE(HubWindow::isOpenableURL(ok));
    // Only http and https links with a host and no whitespace or line feed can be opened. Other
    // schemes and the empty string are refused.
    for (const char* bad : {"javascript:alert(1)", "file:///etc/passwd", "https://", "https://a b", "ftp://x.org",
                            "https://x.org/\n", "mailto:a@b.c", ""})
        EXPECT_FALSE(HubWindow::isOpenableURL(bad)) << bad;
}

}  // namespace
