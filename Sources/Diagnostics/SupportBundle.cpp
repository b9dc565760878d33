/*
 * Builds the plain-text support bundle in three steps, which generateAndWrite runs in this order.
 * collectMeta gathers facts from the system, the settings and the logs into a Meta. assemble turns
 * that Meta, the raw history lines and the fault-log lines into the bundle's text. write stores
 * the text atomically under a time-stamped name. History lines are parsed as JSON objects and
 * reduced to counts, timestamps and latency percentiles; their "text" and "app" values are used
 * only to withhold fault-log values that repeat them, and home paths are redacted in each fault
 * value and again over the whole text.
 */
#include "Diagnostics/SupportBundle.h"

#include "Base/AppPaths.h"
#include "Base/CommandLineTool.h"
#include "Base/DictionaryFile.h"
#include "Base/Branding.h"
#include "Base/FaultLog.h"
#include "Diagnostics/HomeRedaction.h"
#include "Diagnostics/LogLines.h"
#include "Diagnostics/RegressionGate.h"
#include "Engine/SphinxRecognizer.h"
#include "Input/HotkeyTypes.h"
#include "Learning/DictationEntry.h"
#include "Learning/DictationLogger.h"
#include "Platform/Bundle.h"
#include "Platform/FileIO.h"
#include "Platform/SystemReadiness.h"
#include "Platform/Unicode.h"
#include "Text/AppRules.h"
#include "Text/Snippets.h"
#include "Text/Vocabulary.h"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace SupportBundle {

namespace {

// Parses one line without exceptions, so an empty line, malformed JSON or any JSON value that is
// not an object gives nullopt and the caller just skips it.
std::optional<json> parseObject(const std::string& line) {
    if (line.empty()) return std::nullopt;
    json value = json::parse(line, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    return value;
}

// Formats `at` in the local time zone with localtime_r and strftime; the 64-byte buffer fits every
// format this file passes.
std::string localTime(std::time_t at, const char* format) {
    std::tm tm{};
    ::localtime_r(&at, &tm);
    char buffer[64];
    std::strftime(buffer, sizeof buffer, format, &tm);
    return buffer;
}

// Renders a latency in seconds with three decimals, so 0.5 becomes "0.500s"; an absent value shows
// "n/a".
std::string seconds(const std::optional<double>& value) {
    if (!value) return "n/a";
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.3fs", *value);
    return buffer;
}

// The value at index min(n − 1, floor(p × n)) of an ascending list.
double nearestRank(const std::vector<double>& sorted, double p) {
    // Needs a non-empty, ascending list. With 10 values, p = 0.5 takes index 5, p = 0.9 takes
    // index 9, and p = 0.99 takes floor(9.9) = 9, the largest value; with one value every p takes
    // index 0.
    const auto index = static_cast<std::size_t>(std::floor(p * static_cast<double>(sorted.size())));
    return sorted[std::min(sorted.size() - 1, index)];
}

// The "text" and "app" values of the history, so that no fault record can
// carry them into the bundle.
std::vector<std::string> privateTextsOf(const std::vector<std::string>& dictationLines) {
    std::vector<std::string> texts;
    for (const auto& line : dictationLines) {
        const auto object = parseObject(line);
        if (!object) continue;
        for (const char* key : {"text", "app"}) {
            const auto it = object->find(key);
            if (it == object->end() || !it->is_string()) continue;
            const std::string value = platform::text::trimmed(it->get<std::string>());
            // Values are trimmed, and any shorter than three bytes are not collected, so a one- or
            // two-byte value never causes a fault value to be withheld.
            if (value.size() >= 3) texts.push_back(value);
        }
    }
    return texts;
}

// A string is matched and shown by its raw contents; any other JSON value by its compact dump, so
// numbers and nested objects are checked against private texts too.
std::string faultValueText(const json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

}  // namespace

std::vector<std::string> readLines(const std::optional<fs::path>& url) { return Diagnostics::readLogLines(url); }

DictationAggregate aggregateDictation(const std::vector<std::string>& lines) {
    DictationAggregate aggregate;
    std::vector<double> latencies;
    for (const auto& line : lines) {
        const auto object = parseObject(line);
        if (!object) continue;
        // A line counts only when DictationEntry::fromRecord accepts the object; any other line
        // changes no count.
        const auto entry = DictationEntry::fromRecord(*object);
        if (!entry) continue;
        ++aggregate.entryCount;
        const std::int64_t ts = entry->ts;
        // Oldest and newest come from the minimum and maximum of ts, not from line order, so
        // archive and live lines may appear in any order.
        aggregate.oldestTs = std::min(aggregate.oldestTs.value_or(ts), ts);
        aggregate.newestTs = std::max(aggregate.newestTs.value_or(ts), ts);
        aggregate.totalWords += entry->words;
        ++aggregate.engineCounts[entry->engine];
        // An entry without a latency still counts toward entries, words and engines, but not
        // toward the percentiles.
        if (entry->latency) latencies.push_back(*entry->latency);
    }
    // When no entry has a latency the percentiles stay absent, and the bundle shows "n/a" for
    // each.
    if (!latencies.empty()) {
        std::sort(latencies.begin(), latencies.end());
        aggregate.latencyP50 = nearestRank(latencies, 0.5);
        aggregate.latencyP90 = nearestRank(latencies, 0.9);
        aggregate.latencyP99 = nearestRank(latencies, 0.99);
    }
    return aggregate;
}

bool isEventKind(const std::string& kind) { return kind == "launch" || kind == "onboarding_completed"; }

// Sums only the non-event kinds; eventCount() is derived from this as totalCount minus faults.
std::int64_t FaultSummary::faultCount() const {
    std::int64_t n = 0;
    for (const auto& [kind, count] : countsByKind) n += count;
    return n;
}

FaultSummary summarizeFaults(const std::vector<std::string>& lines, const std::string& homeDirectoryPath,
                             const std::vector<std::string>& privateTexts) {
    FaultSummary summary;
    std::vector<std::string> rendered, renderedEvents;
    for (const auto& line : lines) {
        const auto object = parseObject(line);
        if (!object) continue;
        const auto kind = object->find("kind");
        // A missing or non-string kind is counted as "unknown", which is not an event kind, so
        // that record lands among the faults.
        const std::string kindText = kind != object->end() && kind->is_string() ? kind->get<std::string>() : "unknown";
        ++summary.totalCount;
        const bool event = isEventKind(kindText);
        ++(event ? summary.eventCountsByKind : summary.countsByKind)[kindText];

        const auto ts = object->find("ts");
        // Only an integer ts is rendered as local time; anything else shows "(no time)".
        std::string text = ts != object->end() && ts->is_number_integer()
                               ? localTime(static_cast<std::time_t>(ts->get<long long>()), "%Y-%m-%d %H:%M:%S")
                               : std::string("(no time)");
        text += " " + kindText;
        for (const auto& [key, value] : object->items()) {
            if (key == "ts" || key == "kind") continue;
            std::string valueText = faultValueText(value);
            // The privacy check runs on the raw value, before path redaction and truncation, so a
            // private text anywhere in it withholds the whole value.
            const bool isPrivate = std::any_of(privateTexts.begin(), privateTexts.end(),
                                               [&](const std::string& p) { return valueText.find(p) != std::string::npos; });
            if (isPrivate) {
                valueText = "[withheld: it repeats text from the dictation history]";
            } else {
                valueText = Diagnostics::redactHomePaths(valueText, homeDirectoryPath);
                // Truncation keeps the first maxFaultValueLength bytes (300) and appends an
                // ellipsis; the finished line is then passed through sanitizeUTF8 as a whole.
                if (valueText.size() > maxFaultValueLength) valueText = valueText.substr(0, maxFaultValueLength) + "…";
            }
            text += " " + key + "=" + valueText;
        }
        (event ? renderedEvents : rendered).push_back(platform::text::sanitizeUTF8(text));
    }
    // Keeps the last recentFaultCount (20) rendered lines in log order, so the oldest of them
    // comes first; a group with 20 or fewer lines is kept whole.
    const auto newest = [](const std::vector<std::string>& all) {
        const std::size_t keep = std::min(all.size(), recentFaultCount);
        return std::vector<std::string>(all.end() - static_cast<std::ptrdiff_t>(keep), all.end());
    };
    summary.recent = newest(rendered);
    summary.recentEvents = newest(renderedEvents);
    return summary;
}

std::string assemble(const Meta& meta, const std::vector<std::string>& dictationLines,
                     const std::vector<std::string>& faultLines) {
    // Lines are collected, then joined with newlines; section() puts an empty line before each
    // title so the sections stand apart.
    std::vector<std::string> out;
    const auto section = [&](const std::string& title) {
        out.push_back("");
        out.push_back(title);
    };
    const auto item = [&](const std::string& label, const std::string& value) { out.push_back(label + ": " + value); };

    out.push_back(header);
    item("Generated", localTime(meta.generatedAt, "%Y-%m-%d %H:%M:%S %z"));
    item("Help", meta.helpURL);
    out.push_back("This file holds no dictated text, no application names and no home-folder path.");
    out.push_back("Read it before you send it with your question.");

    section("APPLICATION");
    item("Version", meta.appVersion + " (build " + meta.buildNumber + ")");
    item("Built", meta.builtAt.empty() ? "unknown" : meta.builtAt);
    item("Engine of the newest dictation", meta.engineIdentifier.empty() ? "none yet" : meta.engineIdentifier);
    item("Hotkey", meta.hotkeyModeLabel);

    section("SYSTEM");
    item("Operating system", meta.osVersion);
    item("Kernel", meta.kernel);
    item("Desktop", meta.desktop + " (session type " + meta.sessionType + ")");
    item("Sound server", meta.soundServer);
    item("Speech models", meta.speechModels.empty() ? "none installed" : platform::text::join(meta.speechModels, ", "));
    item("Microphone input", meta.microphoneGranted ? "available" : "NOT available");
    item("Accessibility bus", meta.accessibilityGranted ? "reachable" : "NOT reachable");

    section("SETTINGS");
    item("History logging", meta.loggingEnabled ? "on" : "off");
    for (const auto& [label, value] : meta.settings) item(label, value);

    section(customizationTitle);
    // A count that could not be read is replaced by "could not be read: " and the problem, rather
    // than the 0 that Meta holds.
    const auto count = [](int n, const std::optional<std::string>& problem) {
        return problem ? "could not be read: " + *problem : std::to_string(n);
    };
    item("Vocabulary terms", count(meta.vocabularyTermCount, meta.vocabularyProblem));
    item("Snippets", count(meta.snippetCount, meta.snippetsProblem));
    item("Per-app rules", std::to_string(meta.appRuleCount));

    section(selfTestTitle);
    // Without a summary, the section gives the self-test command built from meta.command.
    if (meta.selfTestSummary) {
        out.push_back(*meta.selfTestSummary);
    } else {
        out.push_back("not evaluated this session");
        out.push_back("To evaluate it, run: " + meta.command + " --self-test");
    }

    if (!meta.doctorLines.empty()) {
        section("DOCTOR");
        out.insert(out.end(), meta.doctorLines.begin(), meta.doctorLines.end());
    }

    section("DICTATION HISTORY (statistics only)");
    const DictationAggregate aggregate = aggregateDictation(dictationLines);
    item("Entries", std::to_string(aggregate.entryCount));
    // Dates, words, latencies and engines are printed only when at least one entry parsed, because
    // oldestTs and newestTs are dereferenced here.
    if (aggregate.entryCount > 0) {
        item("Oldest", localTime(static_cast<std::time_t>(*aggregate.oldestTs), "%Y-%m-%d %H:%M:%S"));
        item("Newest", localTime(static_cast<std::time_t>(*aggregate.newestTs), "%Y-%m-%d %H:%M:%S"));
        item("Words", std::to_string(aggregate.totalWords));
        item("Latency p50 / p90 / p99",
             seconds(aggregate.latencyP50) + " / " + seconds(aggregate.latencyP90) + " / " + seconds(aggregate.latencyP99));
        std::vector<std::string> engines;
        for (const auto& [engine, count] : aggregate.engineCounts) engines.push_back(engine + " " + std::to_string(count));
        item("Engines", platform::text::join(engines, ", "));
    }

    if (!meta.regressionLines.empty()) {
        section("REGRESSION GATE (recent dictations against earlier ones)");
        out.insert(out.end(), meta.regressionLines.begin(), meta.regressionLines.end());
    }

    // The private texts come from the same history lines the statistics read, archive included.
    const FaultSummary faults = summarizeFaults(faultLines, meta.homeDirectoryPath, privateTextsOf(dictationLines));
    const auto listing = [&](const std::map<std::string, std::int64_t>& counts, const std::vector<std::string>& recent) {
        // A group with no records prints only its total line.
        if (counts.empty()) return;
        std::vector<std::string> kinds;
        for (const auto& [kind, count] : counts) kinds.push_back(kind + " " + std::to_string(count));
        item("By kind", platform::text::join(kinds, ", "));
        out.push_back("Newest " + std::to_string(recent.size()) + ", oldest first:");
        for (const auto& line : recent) out.push_back("  " + line);
    };
    section("EVENTS (launches and setup)");
    item("Total events recorded", std::to_string(faults.eventCount()));
    listing(faults.eventCountsByKind, faults.recentEvents);
    section(faultLogTitle);
    item("Total faults recorded", std::to_string(faults.faultCount()));
    listing(faults.countsByKind, faults.recent);
    out.push_back("");
    out.push_back(footer);

    // Every line above is redacted once more as a whole, so a home path in a
    // doctor line or a setting can't slip through either.
    return Diagnostics::redactHomePaths(platform::text::join(out, "\n"), meta.homeDirectoryPath);
}

std::string fileName(std::time_t at) { return fileNamePrefix + localTime(at, "%Y%m%d-%H%M%S") + ".txt"; }

fs::path write(const std::string& text, const fs::path& directory, std::time_t now) {
    std::error_code ec;
    // The error from create_directories is not acted on; the isDirectory check decides, so a
    // folder that already exists counts as success.
    fs::create_directories(directory, ec);
    if (!platform::isDirectory(directory)) {
        throw std::runtime_error("the folder " + directory.string() + " does not exist and could not be created");
    }
    const fs::path file = directory / fileName(now);
    std::string error;
    // The file is written atomically with mode 0600, readable and writable only by its owner.
    if (!platform::atomicWrite(file, text, 0600, &error)) {
        throw std::runtime_error("could not write " + file.string() + ": " + error);
    }
    return file;
}

Meta collectMeta(const std::optional<std::string>& selfTestSummary, const LiveExtras& extras) {
    namespace readiness = platform::readiness;
    Meta meta;
    meta.appVersion = Branding::version;
    meta.buildNumber = Branding::buildNumber;
    // The build time is the executable's modification time; it stays empty, shown as "unknown",
    // when stat fails.
    struct stat st {};
    if (::stat(platform::Bundle::executablePath().c_str(), &st) == 0)
        meta.builtAt = localTime(st.st_mtime, "%Y-%m-%d %H:%M:%S");

    meta.osVersion = "unknown";
    // /etc/os-release is usually a link to /usr/lib/os-release; the log reader
    // follows no links, so the target is read when the link can't be.
    auto osRelease = Diagnostics::readLogLines(fs::path("/etc/os-release"), 64 * 1024);
    if (osRelease.empty()) osRelease = Diagnostics::readLogLines(fs::path("/usr/lib/os-release"), 64 * 1024);
    // Only the PRETTY_NAME line is used. substr(12) drops the 12 characters of "PRETTY_NAME=", and
    // surrounding double quotes are removed. A later such line replaces an earlier one, and
    // without any the value stays "unknown".
    for (const auto& line : osRelease) {
        if (platform::text::hasPrefix(line, "PRETTY_NAME=")) {
            std::string value = line.substr(12);
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
            meta.osVersion = value;
        }
    }
    utsname names{};
    if (::uname(&names) == 0) meta.kernel = std::string(names.sysname) + " " + names.release + " " + names.machine;
    meta.desktop = platform::environment("XDG_CURRENT_DESKTOP").value_or("");
    // XDG_CURRENT_DESKTOP wins. DESKTOP_SESSION is the fallback when the first is unset or empty,
    // and "unknown" applies when neither gives a value.
    if (meta.desktop.empty()) meta.desktop = platform::environment("DESKTOP_SESSION").value_or("unknown");
    meta.sessionType = readiness::probeDisplaySession().type;

    const readiness::SoundServer sound = readiness::probeSoundServer(2.0);
    meta.soundServer = sound.reachable ? sound.name + (sound.version.empty() ? "" : " " + sound.version)
                                       : "not reachable (" + sound.error + ")";
    // The microphone counts as available only when the sound server answered and reported a
    // default source.
    meta.microphoneGranted = sound.reachable && sound.defaultSourceExists;
    meta.accessibilityGranted = readiness::probeAccessibilityBus().reachable;
    for (const auto& model : SphinxModels::installed()) meta.speechModels.push_back(model.localeIdentifier);

    // An unset hotkey reads as "fn"; an unknown value is shown quoted instead of being dropped.
    const std::string hotkey = AppPaths::readConfigValue("hotkey").value_or("fn");
    const auto mode = HotkeyModes::fromRawValue(hotkey);
    meta.hotkeyModeLabel = mode ? HotkeyModes::title(*mode) : "'" + hotkey + "' (not a known hotkey)";

    meta.loggingEnabled = DictationLogger::shared().isLoggingEnabled();
    // The engine comes from the last entry of the live log only, not the archive; with an empty
    // live log the bundle says "none yet".
    const auto live = RegressionGate::readDictationEntries(AppPaths::dictationLogFile());
    if (!live.empty()) meta.engineIdentifier = live.back().engine;

    const DictionaryFile::RawTerms terms = DictionaryFile::rawTerms();
    // On a read error the count stays 0 and the problem is recorded; assemble then shows the
    // problem in place of the count.
    if (terms.error) meta.vocabularyProblem = *terms.error;
    else meta.vocabularyTermCount = static_cast<int>(terms.terms->size());
    const Snippets::Loaded snippets = Snippets::loadSnippets();
    if (snippets.error) meta.snippetsProblem = *snippets.error;
    else meta.snippetCount = static_cast<int>(snippets.rows.size());
    meta.appRuleCount = static_cast<int>(AppRules::loadStoredOverrides(AppPaths::userDefaults()).size());
    meta.settings = extras.settings;
    meta.doctorLines = extras.doctorLines;
    // The verdict in plain words, then with the figures behind it.
    const auto verdict = RegressionGate::evaluateLiveLogs();
    meta.regressionLines = RegressionGate::summaryLines(verdict);
    for (const auto& line : platform::text::splitLines(verdict.description())) meta.regressionLines.push_back(line);
    meta.selfTestSummary = selfTestSummary;
    meta.helpURL = Branding::helpURL;
    meta.command = CommandLineTool::current().command;
    meta.homeDirectoryPath = platform::userHome().string();
    // generatedAt is set last, and generateAndWrite names the file from it, so the file name and
    // the "Generated" line agree.
    meta.generatedAt = std::time(nullptr);
    return meta;
}

fs::path generateAndWrite(const fs::path& directory, const std::optional<std::string>& selfTestSummary,
                          const LiveExtras& extras) {
    const Meta meta = collectMeta(selfTestSummary, extras);
    // Paths are looked up afresh, so the bundle reads the files of the
    // Application Support in force now.
    std::vector<std::string> dictationLines = readLines(RegressionGate::historyArchiveFile());
    const auto live = readLines(AppPaths::dictationLogFile());
    // The archive's lines come before the live log's, and this combined list feeds both the
    // statistics and the private texts.
    dictationLines.insert(dictationLines.end(), live.begin(), live.end());
    const std::string text = assemble(meta, dictationLines, readLines(FaultLog::faultsFileURL()));
    // Writing can throw std::runtime_error; nothing touches the disk until assemble has finished.
    return write(text, directory, meta.generatedAt);
}

}  // namespace SupportBundle
