/*
 * Carries out the history and stats commands over one read of the shared dictation history. If any
 * history file could not be read, the command prints nothing else and returns 1. Otherwise history
 * filters the stored JSON entries, reshapes each into a record and prints text or JSON. Stats
 * folds the entries into a summary of counts and latency percentiles. Both then name the lines
 * left out on standard error, and any such line turns success into 1. The field readers tolerate
 * missing or mistyped fields, giving an empty string or no value.
 */
#include "CLI/HistoryCommands.h"

#include "CLI/CommandOutput.h"
#include "Learning/DictationLogger.h"
#include "Platform/Unicode.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace OndiraCLI {

namespace {

using json = nlohmann::json;

// A missing or non-string field reads as "", so filters and lines treat it as empty text.
std::string textValue(const json& entry, const char* key) {
    const auto it = entry.find(key);
    return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<double> latencyValue(const json& entry) {
    const auto it = entry.find("latency");
    if (it == entry.end() || !it->is_number()) return std::nullopt;
    // is_number also accepts integers, so a stored 1 reads as 1.0 seconds.
    const double seconds = it->get<double>();
    // A record built in code could carry a non-finite value, which JSON cannot hold.
    if (!std::isfinite(seconds)) return std::nullopt;
    return seconds;
}

// None when the file holds no count we can believe (see storedCount).
std::optional<long long> wordsValue(const json& entry) {
    const auto it = entry.find("words");
    if (it == entry.end()) return std::nullopt;
    return DictationEntry::storedCount(*it);
}

// Three decimals with ASCII digits, whatever the locale; a value too large
// for the buffer (a stored latency of 1e60 has 64 digits) or not finite is "—".
std::string seconds(double value) {
    char buffer[64];
    if (!std::isfinite(value)) return "\u2014";
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 3);
    if (result.ec != std::errc()) return "\u2014";
    return std::string(buffer, result.ptr) + " s";
}

}  // namespace

// Prints one sentence per file and returns whether there were any. Callers run it after their main
// output.
bool linesLeftOut(const std::vector<DictationLogger::HistoryRead::SkippedLines>& files) {
    for (const auto& skipped : files) printError(linesLeftOutSentence(skipped));
    return !files.empty();
}

bool historyFilesRead(const std::vector<std::string>& unreadableFiles) {
    for (const auto& why : unreadableFiles) printError("could not read the history: " + why);
    return unreadableFiles.empty();
}

std::string linesLeftOutSentence(const DictationLogger::HistoryRead::SkippedLines& skipped) {
    // A count of 1 gives "1 line of <path> could not be read and is left out"; any other count
    // uses "lines" and "are".
    const bool one = skipped.count == 1;
    return std::to_string(skipped.count) + (one ? " line of " : " lines of ") + skipped.file.string() +
           " could not be read and " + (one ? "is" : "are") + " left out";
}

// Filters apply in order: app, then date, then last. The date test compares text, which orders
// correctly only because both sides are fixed-width YYYY-MM-DD. A missing date reads as "" and
// sorts before any since date, so it is dropped.
std::vector<json> filterHistoryEntries(const std::vector<json>& entries, const HistoryOptions& options) {
    std::vector<json> kept;
    for (const auto& entry : entries) {
        if (options.appFilter && !platform::text::equalsIgnoringCase(textValue(entry, "app"), *options.appFilter)) {
            continue;
        }
        if (options.sinceDate && textValue(entry, "date") < *options.sinceDate) continue;
        kept.push_back(entry);
    }
    const auto count = static_cast<long long>(kept.size());
    // With 10 entries kept and last 3, the first 7 are erased, leaving the newest three in stored
    // order. When last is at least the count, nothing is removed.
    if (options.last < count) kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(count - options.last));
    return kept;
}

json historyRecord(const json& entry, bool includeText) {
    json record = json::object();
    record["date"] = textValue(entry, "date");
    record["time"] = textValue(entry, "time");
    record["app"] = textValue(entry, "app");
    const auto words = wordsValue(entry);
    // An untrusted count is written as null rather than left out, so every record carries "words".
    record["words"] = words ? json(*words) : json(nullptr);
    if (const auto latency = latencyValue(entry)) record["latency_secs"] = *latency;
    if (includeText) record["text"] = textValue(entry, "text");
    return record;
}

json statsJSONObject(const StatsSummary& summary) {
    json object = json::object();
    object["dictations"] = summary.dictations;
    object["words"] = summary.words;
    object["latency_sample_n"] = summary.latency.n;
    if (summary.latency.p50) object["latency_p50_secs"] = *summary.latency.p50;
    if (summary.latency.p95) object["latency_p95_secs"] = *summary.latency.p95;
    return object;
}

StatsSummary summarizeHistory(const std::vector<json>& entries) {
    std::vector<DictationEntry> dictations;
    for (const auto& record : entries) {
        // Records that do not read back as dictations are dropped and not counted.
        if (auto entry = DictationEntry::fromRecord(record)) dictations.push_back(std::move(*entry));
    }
    StatsSummary summary;
    summary.dictations = static_cast<long long>(dictations.size());
    // Stored counts are whatever the file says: the total saturates instead of
    // wrapping to a negative number, and a negative count adds nothing.
    for (const auto& entry : dictations) {
        if (entry.words <= 0) continue;
        // Checks before adding: if entry.words exceeds max minus the total, the total is pinned at
        // max instead of overflowing.
        summary.words = entry.words > std::numeric_limits<long long>::max() - summary.words
                            ? std::numeric_limits<long long>::max()
                            : summary.words + entry.words;
    }
    summary.latency = LatencyStats::from(dictations);
    return summary;
}

std::string historyLine(const json& record) {
    const auto words = wordsValue(record);
    // One word prints "1 word"; no believable count prints "— words".
    const std::string count = !words ? "\u2014 words" : std::to_string(*words) + (*words == 1 ? " word" : " words");
    std::string line = textValue(record, "date") + " " + textValue(record, "time") + "  " + textValue(record, "app") + "  " + count;
    // Reads "latency_secs", the key historyRecord writes, not the stored "latency".
    if (const auto it = record.find("latency_secs"); it != record.end() && it->is_number()) {
        line += "  " + seconds(it->get<double>());
    }
    return line;
}

int runHistory(const HistoryOptions& options) {
    const DictationLogger::HistoryRead read = DictationLogger::shared().readHistory();
    if (!historyFilesRead(read.unreadableFiles)) return 1;
    const std::vector<json> entries = filterHistoryEntries(read.entries, options);
    std::vector<json> records;
    for (const auto& entry : entries) records.push_back(historyRecord(entry, options.text));

    // Runs in a lambda so every branch still reaches the skipped-lines check below.
    const int status = [&] {
        if (options.json) return printJSON(json(records), "failed to encode history as JSON");
        // With lines left out, "none recorded" would not be true.
        if (read.entries.empty()) {
            // Skipped lines also leave entries empty. The message is withheld then, and the
            // sentences after it say why nothing was listed.
            if (read.skippedLines.empty()) printLine("(no dictations recorded)");
            return 0;
        }
        if (records.empty()) {
            printLine("(no dictations match)");
            return 0;
        }
        for (const auto& record : records) {
            printLine(historyLine(record));
            if (!options.text) continue;
            printIndented(textValue(record, "text"));
        }
        return 0;
    }();
    // Lines left out make the exit status 1 even after full output.
    return linesLeftOut(read.skippedLines) ? 1 : status;
}

// Unreadable files stop stats before any output, as they do for history.
int runStats(bool jsonOutput) {
    const DictationLogger::HistoryRead read = DictationLogger::shared().readHistory();
    if (!historyFilesRead(read.unreadableFiles)) return 1;
    const StatsSummary summary = summarizeHistory(read.entries);
    const int status = [&] {
        if (jsonOutput) return printJSON(statsJSONObject(summary), "failed to encode stats as JSON");
        printLine("dictations: " + std::to_string(summary.dictations));
        printLine("words: " + std::to_string(summary.words));
        // With no samples there are no percentiles. The branch below dereferences p50 and p95 on
        // the premise that both are set whenever n is not zero.
        if (summary.latency.n == 0) {
            printLine("latency: not measured yet");
            return 0;
        }
        printLine("latency p50: " + seconds(*summary.latency.p50));
        printLine("latency p95: " + seconds(*summary.latency.p95));
        printLine("latency samples: " + std::to_string(summary.latency.n));
        return 0;
    }();
    return linesLeftOut(read.skippedLines) ? 1 : status;
}

}  // namespace OndiraCLI
