/*
 * Checks the text report that PersonalModel::statusLines builds from a Status snapshot, and the
 * JSON round trip of BuildOutcome through buildOutcome and toJSON. A helper fills a Status that
 * reports as attached. Each case then changes the attach record, the build record, or the enabled,
 * corpus and cache fields, and compares either the whole list of lines or single lines by index.
 * The tests read index 6 as "Compiled from", 9 as the attach line, 11 as the build attempt and 12
 * as the phrases compiled, so any change to the layout's order breaks them.
 */
#include "Learning/PersonalModel.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

using Lines = std::vector<std::string>;

namespace {
// Enabled, both model files there, built for the language dictation is in.
PersonalModel::Status attachable() {
    PersonalModel::Status s;
    s.enabled = true;
    s.currentLocale = "en_US";
    s.corpusEntries = 6438;
    // 3145728 bytes is exactly 3 × 1024 × 1024 and is expected as "3.0 M"; the 1536-byte
    // vocabulary is expected as "2 K".
    s.modelBytes = 3145728;
    s.vocabularyBytes = 1536;
    s.cachedEntryCount = 6367;
    s.cachedLocale = "en_US";
    // This matches the version in the first test's attach record, so that attach counts as
    // current; the troubled case gives a different version and gets STALE.
    s.cachedModelVersion = "1787853257";
    s.builtAtTimestamp = 1000.0;
    // Two hours after the build time, so the "Compiled from" line reads "2h ago".
    s.nowTimestamp = 1000.0 + 7200;
    return s;
}
}  // namespace

// The command line's report and the hub's panel print these lines as they
// are, so this one layout is what both show.
TEST(PersonalModelReport, LaysOutTheFactsThenTheBuildThenTheNotesSetApart) {
    PersonalModel::Status observed = attachable();
    observed.lastAttach = PersonalModel::AttachRecord{observed.nowTimestamp - 60, "en_US",
                                                      PersonalModel::RequestKind::audioFile, "1787853257"};
    // Attempted 300 s before now gives "5m ago", and 1.34 s is expected as "took 1.3s"; of the 512
    // compiled and 2000 read, only 512 shows.
    observed.lastOutcome =
        PersonalModel::BuildOutcome{true, observed.nowTimestamp - 300, 512, "en_US", 1.34, {}, 2000};
    // The count compiled is the one shown; the phrases read stay in the
    // record and out of the report.
    EXPECT_EQ(PersonalModel::statusLines(observed),
              (Lines{"Personal model — on-device speech adaptation",
                     "",
                     "  Enabled                 yes",
                     "  Corpus entries          6438",
                     "  model.bin               present, 3.0 M",
                     "  vocabulary.bin          present, 2 K",
                     "  Compiled from           6367 entries, locale en_US, 2h ago",
                     "  Locale now              en_US",
                     "  ATTACHED TO RECOGNITION YES",
                     "  Last observed attach    60s ago, audio file, locale en_US",
                     "",
                     "  Last build attempt      SUCCEEDED, 5m ago, took 1.3s",
                     "  Phrases compiled        512"}));
    // Each road under the name the attach record gives it.
    const struct {
        PersonalModel::RequestKind kind;
        const char* line;
    } roads[] = {
        {PersonalModel::RequestKind::streamingBuffer, "  Last observed attach    60s ago, streaming buffer, locale en_US"},
        {PersonalModel::RequestKind::audioFile, "  Last observed attach    60s ago, audio file, locale en_US"},
        {PersonalModel::RequestKind::dictationTranscriber,
         "  Last observed attach    60s ago, dictation transcriber, locale en_US"},
    };
    for (const auto& road : roads) {
        observed.lastAttach->requestKind = road.kind;
        EXPECT_EQ(PersonalModel::statusLines(observed)[9], road.line);
    }

    // A record with only the keys every build writes: its phraseCount is the
    // count compiled, whatever wrote it.
    const auto plain = PersonalModel::buildOutcome(nlohmann::json{{"succeeded", true},
                                                                  {"attemptedAtTimestamp", 1.0},
                                                                  {"phraseCount", 26},
                                                                  {"localeIdentifier", "en_US"},
                                                                  {"durationSeconds", 1.0}});
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->phraseCount, 26);
    // The JSON has no phrasesRead key, so the field stays empty rather than being zero.
    EXPECT_EQ(plain->phrasesRead, std::nullopt);
    observed.lastOutcome = plain;
    const Lines fromPlain = PersonalModel::statusLines(observed);
    // Exactly 13 lines: with a successful build and a still attachable status, no blank line or
    // notes follow.
    ASSERT_EQ(fromPlain.size(), 13u);
    EXPECT_EQ(fromPlain[12], "  Phrases compiled        26");
    // The phrases read ride beside it in the file and come back from it.
    const auto again = PersonalModel::buildOutcome(
        PersonalModel::toJSON(PersonalModel::BuildOutcome{true, 1.0, 512, "en_US", 1.0, {}, 2000}));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->phraseCount, 512);
    // toJSON writes phrasesRead next to phraseCount, so buildOutcome returns both.
    EXPECT_EQ(again->phrasesRead, 2000);

    // Each change below adds its own note after a blank line at the end. The failure 90 s ago
    // shows as "1m ago", 0.44 s as "0.4s", and the reset cachedEntryCount as "?".
    PersonalModel::Status troubled = attachable();
    troubled.enabled = false;
    troubled.corpusEntries = 0;
    troubled.cachedEntryCount.reset();
    troubled.leftoverTrainingAssetBytes = 1536;
    troubled.lastAttach = PersonalModel::AttachRecord{troubled.nowTimestamp - 60, "en_US",
                                                      PersonalModel::RequestKind::audioFile, "1786000000"};
    troubled.lastOutcome =
        PersonalModel::BuildOutcome{false, troubled.nowTimestamp - 90, 0, "en_US", 0.44, "the compiler threw", std::nullopt};
    EXPECT_EQ(PersonalModel::statusLines(troubled),
              (Lines{"Personal model — on-device speech adaptation",
                     "",
                     "  Enabled                 no",
                     "  Corpus entries          0",
                     "  model.bin               present, 3.0 M",
                     "  vocabulary.bin          present, 2 K",
                     "  Compiled from           ? entries, locale en_US, 2h ago",
                     "  Locale now              en_US",
                     "  ATTACHED TO RECOGNITION NO",
                     "  Last observed attach    STALE — carried an earlier model",
                     "",
                     "  Last build attempt      FAILED, 1m ago, took 0.4s",
                     "  Phrases compiled        0",
                     "  Failure reason          the compiler threw",
                     "",
                     "training_data.sflm is still on disk (2 K) — it is deleted only after a SUCCESSFUL "
                     "compile, so the compiler threw",
                     "not attached because the feature is switched off",
                     "the corpus is empty — nothing to learn from yet",
                     "the last observed attach carried model version 1786000000, but the model on disk is "
                     "version 1787853257 — that observation says nothing about the model in use now"}));

    // Without a build time or a build record there is nothing to date.
    PersonalModel::Status fresh = attachable();
    // Without a build time and with no lastOutcome set, both the compiled line and the attempt
    // line fall back to their "never" and "no record" texts.
    fresh.builtAtTimestamp.reset();
    const Lines lines = PersonalModel::statusLines(fresh);
    // Only the two fallback lines are checked, so the length needs only to reach index 11.
    ASSERT_GE(lines.size(), 12u);
    EXPECT_EQ(lines[6], "  Compiled from           never — no metadata.json on disk");
    EXPECT_EQ(lines[11],
              "  Last build attempt      no record — the model has not been rebuilt since this record was added");
}
