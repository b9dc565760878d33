// `doctor` over damaged stores: a dictionary, snippets or history that could
// not be read is said to be so, in the words `dict list`, `snippets list` and
// `history` use, never counted as empty; lines of the history that could not
// be read are never counted as entries.
#include "CLI/OndiraCLI.h"
#include "Platform/FileIO.h"
#include "Platform/Unicode.h"
#include "unit/cli/CLIRun.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Builds one history line with a fixed timestamp, date and app and a count of one word; time and
// text are pasted into the JSON unescaped, so callers pass plain text.
std::string record(const std::string& time, const std::string& text) {
    return R"({"ts":1787000000,"date":"2026-08-17","time":")" + time + R"(","app":"Notes","text":")" + text +
           R"(","words":1})";
}

// Two terms, one snippet and two dictations, all of which read.
void writeHealthyStores(const fs::path& dir) {
    // These stores give the healthy values the table test expects: "2 terms", "1 snippet" and "ON
    // (2 entries retained)".
    fs::create_directories(dir);
    ASSERT_TRUE(
        platform::atomicWrite(dir / "dictionary.json", R"([{"from":"teh","to":"the"},{"from":"recieve","to":"receive"}])"));
    ASSERT_TRUE(platform::atomicWrite(dir / "snippets.json", R"([{"trigger":"my address","expansion":"1 Main St"}])"));
    ASSERT_TRUE(platform::atomicWrite(dir / "dictation_log.jsonl",
                                      record("09:00:00", "one") + "\n" + record("09:01:00", "two") + "\n"));
}

// Removes the file and puts a directory of the same name in its place, which the doctor reports as
// "is not a regular file".
void replaceWithFolder(const fs::path& file) {
    fs::remove(file);
    fs::create_directory(file);
}

// Mode 0 clears every permission bit, so opening the file fails with "Permission denied".
void bar(const fs::path& file) { ASSERT_EQ(::chmod(file.c_str(), 0), 0); }

// The value of the report's line for `label` (its label padded to 19, ": ").
std::string valueOf(const CLIRun& run, const std::string& label) {
    for (const auto& line : platform::text::splitLines(run.out)) {
        // A line matches when it starts with label and has ": " at columns 19 and 20; e.g.
        // "dictionary         : 2 terms" gives "2 terms". The size check keeps the value
        // non-empty.
        if (line.rfind(label, 0) == 0 && line.size() > 21 && line.substr(19, 2) == ": ") return line.substr(21);
    }
    // The fallback names the missing label, so a failed comparison shows which line was absent.
    return "(no " + label + " line)";
}

// Every "@" of `text` becomes the data folder.
std::string at(const fs::path& dir, std::string text) {
    // Resumes the search just past the inserted path, so an "@" inside the path itself is never
    // replaced; e.g. with dir "/h/x", "@/a" becomes "/h/x/a" and the next search starts at index
    // 4.
    for (std::size_t i = text.find('@'); i != std::string::npos; i = text.find('@', i + dir.string().size()))
        text.replace(i, 1, dir.string());
    return text;
}

}  // namespace

TEST(DoctorCommand, SaysWhichStoresCouldNotBeReadAndCountsNoUnreadLineAsAnEntry) {
    struct Row {
        const char* damage;
        std::function<void(const fs::path&)> plant;  // on the data folder, after the healthy stores
        std::string dictionary, snippets, history;   // "@" is the data folder
    };
    // Each row differs from these healthy values only in the one store it damages.
    const std::string terms = "2 terms", snippet = "1 snippet", entries = "ON (2 entries retained)";
    // Three kinds of five lines: text that is not JSON, a record holding a byte that is not UTF-8,
    // and JSON arrays that are not objects. The report must count 5 + 5 + 5 = 15 unread lines and
    // 0 entries.
    std::string unreadableLines;
    for (int i = 0; i < 5; ++i) unreadableLines += "garbage " + std::to_string(i) + "\n";
    for (int i = 0; i < 5; ++i) unreadableLines += "{\"text\":\"caf\xE9 latin-1\"}\n";
    for (int i = 0; i < 5; ++i) unreadableLines += "[1, 2]\n";
    // Records run together without their newlines make one line of a mebibyte.
    std::string runTogether;
    while (runTogether.size() < (1u << 20)) runTogether += record("08:00:00", std::string(200, 'x'));

    // Each row plants its damage on top of the healthy stores. The over-long row appends
    // runTogether, records of 200 x's each, repeated to at least 1 MiB with no newline between
    // them. Ended by a single newline, this forms one line that must count as one unread line
    // beside the two good entries.
    const std::vector<Row> rows = {
        {"nothing", [](const fs::path&) {}, terms, snippet, entries},
        {"dictionary.json is a folder", [](const fs::path& d) { replaceWithFolder(d / "dictionary.json"); },
         "could not read the dictionary: @/dictionary.json is not a regular file", snippet, entries},
        {"dictionary.json is barred", [](const fs::path& d) { bar(d / "dictionary.json"); },
         "could not read the dictionary: cannot open @/dictionary.json: Permission denied", snippet, entries},
        {"snippets.json is a folder", [](const fs::path& d) { replaceWithFolder(d / "snippets.json"); }, terms,
         "could not read snippets: @/snippets.json is not a regular file", entries},
        {"snippets.json is barred", [](const fs::path& d) { bar(d / "snippets.json"); }, terms,
         "could not read snippets: cannot open @/snippets.json: Permission denied", entries},
        {"the history is a folder", [](const fs::path& d) { replaceWithFolder(d / "dictation_log.jsonl"); }, terms, snippet,
         "ON (the history could not be read: @/dictation_log.jsonl is not a regular file)"},
        {"the history is barred", [](const fs::path& d) { bar(d / "dictation_log.jsonl"); }, terms, snippet,
         "ON (the history could not be read: cannot open @/dictation_log.jsonl: Permission denied)"},
        {"the history holds only lines that are not records",
         [&](const fs::path& d) { ASSERT_TRUE(platform::atomicWrite(d / "dictation_log.jsonl", unreadableLines)); }, terms,
         snippet, "ON (0 entries retained; 15 lines of @/dictation_log.jsonl could not be read and are left out)"},
        {"the history's last line is torn",
         [](const fs::path& d) {
             // Appends half a record with no newline, so the last line is cut off and counts as
             // one unread line beside the two good entries.
             std::ofstream(d / "dictation_log.jsonl", std::ios::app) << R"({"ts":1787000000,"date":"2026-08-)";
         },
         terms, snippet, "ON (2 entries retained; 1 line of @/dictation_log.jsonl could not be read and is left out)"},
        {"the history has an over-long line",
         [&](const fs::path& d) { std::ofstream(d / "dictation_log.jsonl", std::ios::app) << runTogether << "\n"; }, terms,
         snippet, "ON (2 entries retained; 1 line of @/dictation_log.jsonl could not be read and is left out)"},
        {"both history files have lines that are not records",
         [](const fs::path& d) {
             // The archive holds one good record and one bad line, and the live log gains two bad
             // lines. Entries total 2 live + 1 archived = 3, and each file's unread lines are
             // reported separately, archive first.
             ASSERT_TRUE(platform::atomicWrite(d / "dictation_log.1.jsonl", record("08:00:00", "old") + "\nnot json\n"));
             std::ofstream(d / "dictation_log.jsonl", std::ios::app) << "\xFF\xFE\n{\"ts\":17\n";
         },
         terms, snippet,
         "ON (3 entries retained; 1 line of @/dictation_log.1.jsonl could not be read and is left out; "
         "2 lines of @/dictation_log.jsonl could not be read and are left out)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.damage);
        // A fresh isolated home for each row, so damage planted by one row, such as a barred file,
        // never carries into the next.
        const IsolatedHome home;
        const fs::path dir = home.applicationSupport();
        writeHealthyStores(dir);
        row.plant(dir);
        const CLIRun run = runOndira("doctor", home.environment(), withoutPermissionOverride());
        // Expectations write "@" for the data folder, which differs for each home; at() fills it
        // in before comparing.
        EXPECT_EQ(valueOf(run, "dictionary"), at(dir, row.dictionary));
        EXPECT_EQ(valueOf(run, "snippets"), at(dir, row.snippets));
        EXPECT_EQ(valueOf(run, "history logging"), at(dir, row.history));
    }
}

// The report opens with the nine facts every report has, in their own words
// and order, whatever this desktop adds after them; each value follows the
// state it is drawn from.
TEST(DoctorCommand, OpensWithTheNineFactsInTheirOwnWords) {
    // ready sets every flag true with one term, two snippets and one entry, so both "1 term" and
    // "1 entry" in the singular and "2 snippets" in the plural are checked. missing leaves every
    // other field at its default.
    OndiraCLI::DoctorState ready;
    ready.soundServer = "pulseaudio 16.1";
    ready.microphoneAuthorized = true;
    ready.speechAuthorized = true;
    ready.onDeviceSpeechSupported = true;
    ready.accessibilityTrusted = true;
    ready.accessibilityBusReachable = true;
    ready.xtestAvailable = true;
    ready.polishHelperPresent = true;
    ready.polishAvailable = true;
    ready.personalModelEnabled = true;
    ready.personalModelCompiled = true;
    ready.personalModelAttached = true;
    ready.dictionaryTermCount = 1;
    ready.snippetCount = 2;
    ready.historyLoggingEnabled = true;
    ready.historyEntryCount = 1;

    OndiraCLI::DoctorState missing;
    missing.polishAvailable = false;
    // The reason holds a newline; the expected polish line shows its two parts joined by "; ",
    // since no report line may contain a newline.
    missing.polishReason = "The on-device rewrite model did not start: mirvane: model unavailable\nmirvane: no server";
    missing.polishRemedy = "Start the model server.";
    missing.personalModelEnabled = false;
    missing.personalModelCompiled = false;
    missing.dictionaryTermCount = 0;
    missing.snippetCount = 1;
    missing.historyLoggingEnabled = false;
    missing.historyEntryCount = 0;

    const struct Row {
        const char* name;
        OndiraCLI::DoctorState state;
        std::vector<std::string> facts;
        std::string remedy;  // the polish remedy line, when there is one
    } rows[] = {
        {"everything ready",
         ready,
         {"microphone         : authorized", "speech recognition : authorized", "accessibility      : trusted",
          "on-device speech   : asset ready", "polish helper      : present \u2014 available",
          "personal model     : enabled, compiled", "dictionary         : 1 term", "snippets           : 2 snippets",
          "history logging    : ON (1 entry retained)"},
         ""},
        {"everything missing",
         missing,
         {"microphone         : NOT authorized", "speech recognition : NOT authorized",
          "accessibility      : NOT trusted (hotkey + paste will not work)",
          "on-device speech   : not ready for this locale",
          "polish helper      : MISSING \u2014 unavailable (The on-device rewrite model did not start: mirvane: model "
          "unavailable; mirvane: no server)",
          "personal model     : disabled, not yet built", "dictionary         : 0 terms", "snippets           : 1 snippet",
          "history logging    : OFF (0 entries retained)"},
         "polish remedy      : reinstall Ondira: mirvane belongs in "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<std::string> lines = OndiraCLI::doctorLines(row.state);
        // The report must have more lines than the nine facts; only its first nine are compared,
        // since what follows varies with the desktop.
        ASSERT_GT(lines.size(), row.facts.size());
        EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + row.facts.size()), row.facts);
        const bool remedyShown = std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
            // Only the start of the remedy line is matched, because the test fixes no more of it
            // than this prefix.
            return !row.remedy.empty() && l.rfind(row.remedy, 0) == 0;
        });
        EXPECT_EQ(remedyShown, !row.remedy.empty()) << platform::text::join(lines, "\n");
        for (const auto& line : lines) {
            // Checked over every line, not only the nine facts: none spans lines, and each keeps
            // ": " at columns 19 and 20.
            EXPECT_EQ(line.find('\n'), std::string::npos) << line;
            EXPECT_EQ(line.substr(19, 2), ": ") << line;
        }
    }
}

// The hotkey line names the key as the user presses it, with the name
// config.json stores when that is another word, then where the choice came
// from; a name that is no hotkey is quoted with the names that are.
TEST(DoctorCommand, SaysTheHotkeyAsItIsPressed) {
    // Each row gives the stored hotkey name, whether config.json set it, any problem reading
    // config.json, whether the name is recognised, and the value expected on the hotkey line.
    const struct Row {
        std::string stored;
        bool fromConfig;
        std::string configProblem;
        bool recognised;
        std::string line;
    } rows[] = {
        {"fn", false, "", true, "Right Ctrl (fn) (default; config.json sets none)"},
        {"altspace", true, "", true, "Alt + Space (altspace) (config.json)"},
        {"f14", true, "", true, "F14 (config.json)"},
        {"controlshiftspace", true, "", true, "Control + Shift + Space (controlshiftspace) (config.json)"},
        {"fn", false, "it is a folder", true,
         "Right Ctrl (fn) (default; config.json could not be read: it is a folder) \u2014 repair or remove the file"},
        {"capslock", true, "", false,
         "'capslock' in config.json is not a hotkey \u2014 set \"hotkey\" to one of fn, altspace, f13, f14, "
         "controlcommandspace, controlshiftspace"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.stored);
        OndiraCLI::DoctorState state;
        state.hotkey = row.stored;
        state.hotkeyFromConfig = row.fromConfig;
        state.configProblem = row.configProblem;
        state.hotkeyRecognised = row.recognised;
        const std::vector<std::string> lines = OndiraCLI::doctorLines(state);
        // The hotkey line is found by its label padded to column 19 followed by ": ", and
        // substr(21) below takes the value after it.
        const auto hotkey = std::find_if(lines.begin(), lines.end(),
                                         [](const std::string& l) { return l.rfind("hotkey             : ", 0) == 0; });
        ASSERT_NE(hotkey, lines.end()) << platform::text::join(lines, "\n");
        EXPECT_EQ(hotkey->substr(21), row.line);
    }
}
