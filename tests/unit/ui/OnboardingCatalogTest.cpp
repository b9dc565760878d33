// The tour's five highlights, word for word, and the line the window shows
// beside the voice-command one.
#include "UI/OnboardingCatalog.h"

#include <gtest/gtest.h>

#include <iterator>

// Each highlight's title and detail are compared as exact UTF-8 strings, so changing any dash,
// curly quote or quoted command in the catalog fails this test.
TEST(OnboardingCatalog, TheFiveHighlightsReadAsWritten) {
    const struct {
        const char* title;
        const char* detail;
    } expected[] = {
        {"Personal Dictionary",
         "Teach Ondira words it mishears \u2014 names, jargon, acronyms. Manage entries with `ondira dict add`."},
        {"Snippets",
         "Speak a short trigger and have it expand into boilerplate text you use often. Manage with `ondira snippets "
         "add`."},
        {"Per-App Rules",
         "Ondira adapts formatting automatically to the app you're dictating into \u2014 no per-app setup needed."},
        {"Voice Commands",
         "Say things like \u201Cperiod\u201D, \u201Cnew paragraph\u201D or \u201Cscratch that\u201D \u2014 Ondira turns "
         "them into real punctuation and edits, not literal words. Run `ondira help` for the full list."},
        {"Command Line", "Script Ondira from a terminal \u2014 run `ondira help` to see every command."},
    };
    // The expected details quote `ondira` commands, and "ondira" is the name passed in here.
    const auto highlights = OnboardingCatalog::featureHighlights("ondira");
    // ASSERT, not EXPECT, stops the test before the loop indexes past the end of expected when the
    // counts differ; entries are matched by position, so order matters too.
    ASSERT_EQ(highlights.size(), std::size(expected));
    for (std::size_t i = 0; i < highlights.size(); ++i) {
        EXPECT_EQ(highlights[i].title, expected[i].title);
        EXPECT_EQ(highlights[i].detail, expected[i].detail);
    }
}

TEST(OnboardingCatalog, OnlyTheVoiceCommandHighlightHasALineBesideIt) {
    for (const auto& highlight : OnboardingCatalog::featureHighlights("ondira")) {
        const std::string note = OnboardingCatalog::highlightNote(highlight);
        if (highlight.title == "Voice Commands") {
            EXPECT_EQ(note,
                      "\u201Cscratch that\u201D, \u201Cdelete that\u201D and \u201Ccap that\u201D act only as the last "
                      "words of a dictation; said anywhere else they are typed as words. \u201Cdelete last word\u201D "
                      "acts wherever it is said.");
        } else {
            // The streamed title names the highlight that carried an unexpected note.
            EXPECT_EQ(note, "") << highlight.title;
        }
    }
}
