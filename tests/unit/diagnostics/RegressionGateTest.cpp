// The regression gate's verdict as a report shows it, one fixture per status.
#include "Diagnostics/RegressionGate.h"

#include <gtest/gtest.h>

namespace {

using RegressionGate::Window;

// Builds `count` entries that differ only in timestamp, 0 to count-1, so every latency in a window
// of them is the same and p50 and p95 both equal `latency`: uniform(100, "e", 0.3) reports
// p50=0.300s and p95=0.300s.
std::vector<DictationEntry> uniform(int count, const std::string& engine, double latency) {
    std::vector<DictationEntry> out;
    for (int i = 0; i < count; ++i) {
        DictationEntry e;
        e.ts = i;
        e.latency = latency;
        // Each entry counts 20 words; with no corrections passed to makeWindow, the report shows
        // corrections=0.000/100w.
        e.words = 20;
        // Every entry gets the same engine name, so a window built from one call holds only that
        // engine.
        e.engine = engine;
        out.push_back(e);
    }
    return out;
}

// With no correction between them, a window of words has a rate of 0.
Window withRate(std::vector<DictationEntry> entries) { return RegressionGate::makeWindow(entries, {}); }
// Leaves the correction rate empty, which the report prints as corrections=n/a.
Window withoutRate(std::vector<DictationEntry> entries) { return {std::move(entries), std::nullopt}; }

// Each of the four rows gives one status: a 5% rise in latency passes; a 50% rise fails both
// latency thresholds (25% for p50, 35% for p95); differing engine names make the verdict
// inconclusive; and fewer than 30 entries in either window is insufficient data.
TEST(RegressionVerdict, DescriptionGivesTheStatusBothWindowsAndEveryReason) {
    const struct {
        const char* what;
        Window recent, baseline;
        const char* expected;
    } table[] = {
        {"a 5% wobble", withRate(uniform(100, "e", 0.315)), withRate(uniform(100, "e", 0.3)),
         "RegressionGate verdict: PASS\n"
         "  recent   n=100  p50=0.315s  p95=0.315s  corrections=0.000/100w\n"
         "  baseline n=100  p50=0.300s  p95=0.300s  corrections=0.000/100w\n"
         "  - correction rate unchanged at 0/100w"},
        {"a 50% slowdown", withRate(uniform(100, "e", 0.45)), withRate(uniform(100, "e", 0.3)),
         "RegressionGate verdict: FAIL\n"
         "  recent   n=100  p50=0.450s  p95=0.450s  corrections=0.000/100w\n"
         "  baseline n=100  p50=0.300s  p95=0.300s  corrections=0.000/100w\n"
         "  - p50 latency regressed +50.0% (baseline 0.300s -> recent 0.450s), threshold 25%\n"
         "  - p95 latency regressed +50.0% (baseline 0.300s -> recent 0.450s), threshold 35%\n"
         "  - correction rate unchanged at 0/100w"},
        {"another engine", withoutRate(uniform(40, "engine_b", 0.3)), withoutRate(uniform(40, "engine_a", 0.3)),
         "RegressionGate verdict: INCONCLUSIVE (engine mismatch or a window spans an engine change: "
         "recent=[\"engine_b\"], baseline=[\"engine_a\"])\n"
         "  recent   n=40  p50=0.300s  p95=0.300s  corrections=n/a\n"
         "  baseline n=40  p50=0.300s  p95=0.300s  corrections=n/a\n"
         "  - engine mismatch or a window spans an engine change: recent=[\"engine_b\"], baseline=[\"engine_a\"]"},
        {"too few", withRate(uniform(10, "e", 0.6)), withoutRate({}),
         "RegressionGate verdict: INSUFFICIENT DATA (recent n=10, baseline n=0; both need >= 30 to mean anything)\n"
         "  recent   n=10  p50=0.600s  p95=0.600s  corrections=0.000/100w\n"
         "  baseline n=0  p50=n/a  p95=n/a  corrections=n/a\n"
         "  - recent n=10, baseline n=0; both need >= 30 to mean anything"},
    };
    // Compares recent against baseline in that order, and `what` names the row that fails.
    for (const auto& row : table) {
        EXPECT_EQ(RegressionGate::compare(row.recent, row.baseline).description(), row.expected) << row.what;
    }
}

}  // namespace
