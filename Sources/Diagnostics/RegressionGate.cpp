/*
 * Decides whether recent dictation has got slower or needs more corrections than the dictation
 * before it, reading the dictation and correction logs as JSON lines. Log lines become dictation
 * entries and correction timestamps. evaluate splits the entries into a recent window at the end
 * and a baseline window just before it. makeWindow gives each window the correction rate of the
 * corrections inside its time span. compare refuses to judge on too few samples or on mixed
 * engines, then compares p50 and p95 latency and the correction rate as relative changes against
 * thresholds, with one reason line per finding. A verdict is then shown as a detailed report or as
 * plain summary lines.
 */
#include "Diagnostics/RegressionGate.h"

#include "Diagnostics/LogLines.h"
#include "Learning/CorrectionLog.h"
#include "Base/AppPaths.h"
#include "Platform/Unicode.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using json = nlohmann::json;

// Only the two undecided kinds carry their reason into the text, quoted, for example
// insufficientData("recent n=12, baseline n=40; ...").
std::string GateStatus::description() const {
    switch (kind) {
        case Kind::pass: return "pass";
        case Kind::fail: return "fail";
        case Kind::insufficientData: return "insufficientData(\"" + reason + "\")";
        case Kind::inconclusive: return "inconclusive(\"" + reason + "\")";
    }
    return "";
}

namespace RegressionGate {

namespace {

// The pattern must take exactly one double; the result is cut to 63 characters by the buffer.
std::string format(const char* pattern, double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, pattern, value);
    return buffer;
}

// Renders names as a quoted list, for example ["a", "b"], or [] when there are none.
std::string listForm(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", \"" : "\"") + items[i] + "\"";
    return out + "]";
}

// The distinct engine names in a window, sorted by std::set, so that two windows using the same
// single engine compare equal.
std::vector<std::string> engines(const Window& window) {
    std::set<std::string> distinct;
    for (const auto& entry : window.entries) distinct.insert(entry.engine);
    return {distinct.begin(), distinct.end()};
}

// The non-throwing parse turns a malformed line into a discarded value; a line that parses to
// anything but an object is also rejected, so the readers below skip it silently.
std::optional<json> parseObject(const std::string& line) {
    json value = json::parse(line, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    return value;
}

struct LatencyComparison {
    bool available = false;
    bool regressed = false;
};

// Compares one latency percentile as a change relative to the baseline. `delta` is set only when
// both figures exist, which is how compare later tells whether any metric was comparable.
LatencyComparison compareLatency(const char* label, std::optional<double> recent, std::optional<double> baseline,
                                 long long recentMeasured, long long baselineMeasured, double threshold,
                                 const char* thresholdText, std::optional<double>& delta,
                                 std::vector<std::string>& reasons) {
    // A missing percentile is not a regression: the result stays unavailable and unregressed, and
    // the reason quotes how many entries each window measured.
    if (!recent || !baseline) {
        reasons.push_back(std::string(label) + " latency comparison unavailable (recent measured=" +
                          std::to_string(recentMeasured) + ", baseline measured=" + std::to_string(baselineMeasured) + ")");
        return {};
    }
    // Example: baseline 0.400 s and recent 0.520 s give (0.520 - 0.400) / 0.400 = 0.30, shown as
    // "+30.0%"; it counts as a regression only if it is strictly above the threshold.
    delta = (*recent - *baseline) / *baseline;
    LatencyComparison result{true, *delta > threshold};
    if (result.regressed) {
        reasons.push_back(std::string(label) + " latency regressed " + format("%+.1f%%", *delta * 100) + " (baseline " +
                          format("%.3f", *baseline) + "s -> recent " + format("%.3f", *recent) + "s), threshold " +
                          thresholdText);
    }
    return result;
}

}  // namespace

LatencyStats latencyStats(const std::vector<DictationEntry>& entries) { return LatencyStats::from(entries); }

// Corrections per 100 dictated words. For example, 6 corrections over 400 words give 1.5. With no
// words the rate is absent rather than zero.
std::optional<double> correctionRate(const std::vector<DictationEntry>& dictationEntries,
                                     const std::vector<CorrectionEvent>& corrections) {
    long long words = 0;
    for (const auto& entry : dictationEntries) words += entry.words;
    if (words < 1) return std::nullopt;
    return static_cast<double>(corrections.size()) / static_cast<double>(words) * 100.0;
}

// The window's time span runs from its earliest to its latest entry timestamp, whatever order the
// entries are in. A correction counts if its timestamp falls inside that span, ends included. An
// empty window has no entries and no rate.
Window makeWindow(const std::vector<DictationEntry>& entries, const std::vector<CorrectionEvent>& correctionEvents) {
    if (entries.empty()) return {};
    const auto [lo, hi] =
        std::minmax_element(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.ts < b.ts; });
    std::vector<CorrectionEvent> inside;
    std::copy_if(correctionEvents.begin(), correctionEvents.end(), std::back_inserter(inside),
                 [&](const CorrectionEvent& e) { return e.ts >= lo->ts && e.ts <= hi->ts; });
    return {entries, correctionRate(entries, inside)};
}

RegressionVerdict compare(const Window& recent, const Window& baseline) {
    RegressionVerdict v;
    v.recentN = recent.entries.size();
    v.baselineN = baseline.entries.size();
    v.recentLatency = latencyStats(recent.entries);
    v.baselineLatency = latencyStats(baseline.entries);
    v.recentCorrectionRate = recent.correctionRate;
    v.baselineCorrectionRate = baseline.correctionRate;

    // Sample sizes are checked first, so a small window is reported as insufficient even if its
    // engines differ as well. The counts, latencies and rates above are filled in before any early
    // return, so every verdict still shows them.
    if (v.recentN < minimumSampleSize || v.baselineN < minimumSampleSize) {
        const std::string reason = "recent n=" + std::to_string(v.recentN) + ", baseline n=" + std::to_string(v.baselineN) +
                                   "; both need >= 30 to mean anything";
        v.status = {GateStatus::Kind::insufficientData, reason};
        v.reasons = {reason};
        return v;
    }
    const auto recentEngines = engines(recent);
    const auto baselineEngines = engines(baseline);
    // Latency and corrections are only comparable within one engine. Both windows must each use
    // exactly one engine, and the same one.
    if (recentEngines.size() != 1 || baselineEngines.size() != 1 || recentEngines != baselineEngines) {
        const std::string reason = "engine mismatch or a window spans an engine change: recent=" + listForm(recentEngines) +
                                   ", baseline=" + listForm(baselineEngines);
        v.status = {GateStatus::Kind::inconclusive, reason};
        v.reasons = {reason};
        return v;
    }

    std::vector<std::string> reasons;
    const auto p50 = compareLatency("p50", v.recentLatency.p50, v.baselineLatency.p50, v.recentLatency.n,
                                    v.baselineLatency.n, p50RegressionThreshold, "25%", v.p50DeltaFraction, reasons);
    const auto p95 = compareLatency("p95", v.recentLatency.p95, v.baselineLatency.p95, v.recentLatency.n,
                                    v.baselineLatency.n, p95RegressionThreshold, "35%", v.p95DeltaFraction, reasons);
    bool rateRegressed = false;
    // A zero baseline rate cannot be the divisor of a relative change. A zero baseline is
    // therefore reported as a reason only, never as a delta or a regression.
    if (!recent.correctionRate || !baseline.correctionRate) {
        reasons.push_back("correction rate comparison unavailable (no dictated words in one window)");
    } else if (*baseline.correctionRate > 0) {
        v.correctionRateDeltaFraction = (*recent.correctionRate - *baseline.correctionRate) / *baseline.correctionRate;
        rateRegressed = *v.correctionRateDeltaFraction > correctionRateRegressionThreshold;
        if (rateRegressed) {
            reasons.push_back("correction rate regressed " + format("%+.1f%%", *v.correctionRateDeltaFraction * 100) +
                              " (baseline " + format("%.3f", *baseline.correctionRate) + "/100w -> recent " +
                              format("%.3f", *recent.correctionRate) + "/100w), threshold 20%");
        }
    } else if (*recent.correctionRate > 0) {
        reasons.push_back("correction rate: baseline had 0/100w, recent has " + format("%.3f", *recent.correctionRate) +
                          "/100w — relative comparison undefined, reported as absolute only");
    } else {
        reasons.push_back("correction rate unchanged at 0/100w");
    }

    // If neither latency percentile nor the correction rate gave a delta, nothing was actually
    // compared, and the verdict is insufficient data rather than a pass.
    if (!v.correctionRateDeltaFraction && !p50.available && !p95.available) {
        const std::string reason =
            "no comparable metric in either window (no measured latency and no words to rate corrections against)";
        reasons.push_back(reason);
        v.status = {GateStatus::Kind::insufficientData, reason};
        v.reasons = reasons;
        v.p50DeltaFraction.reset();
        v.p95DeltaFraction.reset();
        v.correctionRateDeltaFraction.reset();
        return v;
    }
    // Every correction-rate branch except a computed, unregressed delta adds a reason. The list is
    // empty only when every available metric stayed within its threshold.
    if (reasons.empty()) reasons.push_back("no metric exceeded its regression threshold");
    v.reasons = reasons;
    v.status.kind = p50.regressed || p95.regressed || rateRegressed ? GateStatus::Kind::fail : GateStatus::Kind::pass;
    return v;
}

// Entries are taken in the order given, and the newest must come last. The last recentWindowSize
// entries form the recent window, and up to baselineWindowSize entries just before them form the
// baseline; anything earlier is ignored. With 250 entries, a recent size of 100 and a baseline
// size of 200, the recent window is entries 150–249 and the baseline is entries 0–149.
RegressionVerdict evaluate(const std::vector<DictationEntry>& entries, const std::vector<CorrectionEvent>& corrections) {
    const std::size_t recentCount = std::min(entries.size(), recentWindowSize);
    const auto recentBegin = entries.end() - static_cast<std::ptrdiff_t>(recentCount);
    const std::size_t baselineCount = std::min(static_cast<std::size_t>(recentBegin - entries.begin()), baselineWindowSize);
    const std::vector<DictationEntry> recent(recentBegin, entries.end());
    const std::vector<DictationEntry> baseline(recentBegin - static_cast<std::ptrdiff_t>(baselineCount), recentBegin);
    // The full correction list goes to both windows, and makeWindow keeps the corrections within
    // each window's time span.
    return compare(makeWindow(recent, corrections), makeWindow(baseline, corrections));
}

std::vector<DictationEntry> readDictationEntries(const fs::path& logURL) {
    std::vector<DictationEntry> entries;
    for (const auto& line : Diagnostics::readLogLines(logURL)) {
        if (const auto object = parseObject(line)) {
            // A line that is not a JSON object, or that DictationEntry::fromRecord rejects, is
            // dropped without a trace.
            if (auto entry = DictationEntry::fromRecord(*object)) entries.push_back(std::move(*entry));
        }
    }
    return entries;
}

std::vector<CorrectionEvent> readCorrectionEvents(const fs::path& logURL) {
    std::vector<CorrectionEvent> events;
    for (const auto& line : Diagnostics::readLogLines(logURL)) {
        const auto object = parseObject(line);
        if (!object) continue;
        const auto ts = object->find("ts");
        // Only the integer "ts" of a correction is used; a line without one is skipped.
        if (ts != object->end() && ts->is_number_integer()) events.push_back({ts->get<long long>()});
    }
    return events;
}

RegressionVerdict evaluateAgainstLogs(const fs::path& dictationLogURL, const fs::path& correctionsLogURL) {
    return evaluate(readDictationEntries(dictationLogURL), readCorrectionEvents(correctionsLogURL));
}

fs::path historyArchiveFile() { return AppPaths::applicationSupportFile("dictation_log.1.jsonl"); }

// The archive is read first and the live log is appended after it, so that the newest entries end
// up last, where evaluate takes the recent window from.
RegressionVerdict evaluateLiveLogs() {
    auto entries = readDictationEntries(historyArchiveFile());
    const auto live = readDictationEntries(AppPaths::dictationLogFile());
    entries.insert(entries.end(), live.begin(), live.end());
    return evaluate(entries, readCorrectionEvents(CorrectionLog::logFileURL()));
}

std::string RegressionVerdict::description() const {
    std::string headline = "RegressionGate verdict: ";
    switch (status.kind) {
        case GateStatus::Kind::pass: headline += "PASS"; break;
        case GateStatus::Kind::fail: headline += "FAIL"; break;
        case GateStatus::Kind::inconclusive: headline += "INCONCLUSIVE (" + status.reason + ")"; break;
        case GateStatus::Kind::insufficientData: headline += "INSUFFICIENT DATA (" + status.reason + ")"; break;
    }
    // A missing figure prints as "n/a" instead of a number.
    const auto figure = [](const std::optional<double>& value, const char* pattern) {
        return value ? format(pattern, *value) : std::string("n/a");
    };
    const auto windowLine = [&](const char* label, std::size_t n, const LatencyStats& latency,
                                const std::optional<double>& rate) {
        return std::string(label) + std::to_string(n) + "  p50=" + figure(latency.p50, "%.3fs") +
               "  p95=" + figure(latency.p95, "%.3fs") + "  corrections=" + figure(rate, "%.3f/100w");
    };
    std::vector<std::string> lines = {headline,
                                      windowLine("  recent   n=", recentN, recentLatency, recentCorrectionRate),
                                      windowLine("  baseline n=", baselineN, baselineLatency, baselineCorrectionRate)};
    for (const auto& reason : reasons) lines.push_back("  - " + reason);
    return platform::text::join(lines, "\n");
}

// The fail headline is worked out by matching reason prefixes. These prefixes must stay word for
// word the same as the texts built in compareLatency and compare, or the matching finds nothing.
std::vector<std::string> summaryLines(const RegressionVerdict& verdict) {
    std::string headline;
    switch (verdict.status.kind) {
        case GateStatus::Kind::pass:
            headline = "No regression: your last " + std::to_string(verdict.recentN) +
                       " dictations are as fast and need as few corrections as the " + std::to_string(verdict.baselineN) +
                       " before them.";
            break;
        case GateStatus::Kind::fail: {
            std::vector<std::string> worse;
            const auto regressed = [&](const std::string& prefix) {
                return std::any_of(verdict.reasons.begin(), verdict.reasons.end(),
                                   [&](const std::string& r) { return r.rfind(prefix, 0) == 0; });
            };
            if (regressed("p50 latency regressed") || regressed("p95 latency regressed"))
                worse.push_back("text arrives more slowly");
            if (regressed("correction rate regressed")) worse.push_back("you correct more words");
            // A fail verdict comes only from a latency or correction-rate regression, and each
            // adds a reason with one of the matched prefixes. Either one or both of the complaints
            // are therefore present here.
            headline = "Dictation got worse: " + (worse.size() == 2 ? worse[0] + " and " + worse[1] : worse.front()) +
                       " than over your " + std::to_string(verdict.baselineN) + " earlier dictations.";
            break;
        }
        case GateStatus::Kind::insufficientData: headline = "Not enough dictations to compare yet."; break;
        case GateStatus::Kind::inconclusive:
            headline = "Not compared: the recognition engine changed, so earlier dictations are no yardstick.";
            break;
    }
    std::vector<std::string> lines = {headline};
    // The technical reasons follow the headline, indented, so the plain sentence comes first.
    for (const auto& reason : verdict.reasons) lines.push_back("  " + reason);
    return lines;
}

}  // namespace RegressionGate
