/*
 * Self-tests for how the recognizer's language is chosen, stored and offered. Pure cases feed a
 * stored choice and a system locale to the resolver: no choice, a real choice, the "system"
 * sentinel, hyphenated identifiers and blank text. Storage cases persist, clear and reload a
 * choice in an isolated settings suite that is emptied before and after each body. List cases
 * check the available languages for duplicates, underscore form, an English entry, display names
 * and collated order, and skip when no language model is installed.
 */
#include "Platform/LinuxNames.h"
#include <set>
#include <unicode/coll.h>

#include "Base/AppPaths.h"
#include "Engine/SpeechEngine.h"
#include "SelfTest/SelfTest.h"

namespace LocaleSelfTests {

namespace {
// Name of the settings suite the storage cases use; wiping its whole domain keeps their writes out
// of the app's own settings.
constexpr const char* suiteName = "com.ondira.selftest.locale";

// Builds a case that calls only the pure resolver; label prefixes the failure message to say which
// input shape failed.
SelfTestCase resolveCase(std::string name, std::string teeth, std::optional<std::string> stored, std::string system,
                         std::string expected, std::string label) {
    // [=] copies every parameter into the lambda, so it can run after resolveCase returns.
    return {std::move(name), std::move(teeth), [=] {
                const std::string got = SpeechEngine::resolveConfiguredLocaleIdentifier(stored, system);
                if (got == expected) return SelfTestOutcome::pass();
                return SelfTestOutcome::fail(label + ": expected " + expected + ", got " + got);
            }};
}

// Runs `body` in the suite's own settings store, emptied before and after.
SelfTestOutcome inLocaleSuite(const std::function<SelfTestOutcome(platform::SettingsStore&)>& body) {
    // An unopenable suite fails the case rather than falling back to the real store.
    auto store = AppPaths::settingsSuite(suiteName);
    if (!store) return SelfTestOutcome::fail("could not open isolated defaults suite");
    // Emptied before the body so leftovers from an earlier run can't satisfy it, and again after
    // the body returns so the suite is left empty.
    store->removePersistentDomain(suiteName);
    SelfTestOutcome outcome = body(*store);
    store->removePersistentDomain(suiteName);
    return outcome;
}
}  // namespace

std::vector<SelfTestCase> cases() {
    std::vector<SelfTestCase> out;
    // Trace: nothing stored with system en_GB resolves to en_GB.
    out.push_back(resolveCase("no stored choice follows the system language",
                              "without a stored choice the system language is used, never a fixed language", std::nullopt,
                              "en_GB", "en_GB", "nil stored"));
    out.push_back(resolveCase("a stored choice overrides the system language",
                              "a stored choice must actually change what the recognizer hears", std::string("de_DE"),
                              "en_US", "de_DE", "stored overrides"));
    // The stored value "system" with system fr_FR resolves to fr_FR, not to a locale named
    // "system".
    out.push_back(resolveCase(std::string("the 'system' sentinel returns to following ") + LinuxNames::theComputer,
                              "the sentinel is never treated as a locale identifier, so the user can return to automatic",
                              std::string("system"), "fr_FR", "fr_FR", "sentinel"));
    // Stored en-GB with system en_US gives en_GB: the stored choice wins and its hyphen becomes an
    // underscore.
    out.push_back(resolveCase("BCP-47 hyphens normalize to underscores",
                              "identifiers from the recognizer come in both hyphen and underscore shapes and must compare "
                              "equal after normalisation",
                              std::string("en-GB"), "en_US", "en_GB", "hyphen normalization"));
    out.push_back(
        {"blank and whitespace are not a language", "an emptied setting must not produce a recognizer for no language", [] {
             // Both "" and "   " must fall back to the system value en_US.
             for (auto [stored, label] : {std::pair<std::string, std::string>{"", "empty string"},
                                          std::pair<std::string, std::string>{"   ", "whitespace"}}) {
                 const std::string got = SpeechEngine::resolveConfiguredLocaleIdentifier(stored, "en_US");
                 if (got != "en_US") return SelfTestOutcome::fail(label + ": expected en_US, got " + got);
             }
             return SelfTestOutcome::pass();
         }});
    out.push_back({"a chosen language survives a persist/load round trip",
                   "storing and resolving agree on the key and on the sentinel, so a cleared choice follows the system "
                   "again",
                   [] {
                       return inLocaleSuite([](platform::SettingsStore& store) {
                           // persistLocale must write under localeDefaultsKey, which the string
                           // read just below checks.
                           SpeechEngine::persistLocale(std::string("es_ES"), store);
                           auto first = store.string(SpeechEngine::localeDefaultsKey);
                           if (first != std::optional<std::string>("es_ES"))
                               return SelfTestOutcome::fail("after persist: expected es_ES, got " + first.value_or("nil"));
                           // Clearing is done by writing the sentinel, not by removing the key;
                           // the read-back must return the sentinel exactly.
                           store.setString(SpeechEngine::localeDefaultsKey, SpeechEngine::systemLanguageSentinel);
                           auto second = store.string(SpeechEngine::localeDefaultsKey);
                           if (second != std::optional<std::string>(SpeechEngine::systemLanguageSentinel))
                               return SelfTestOutcome::fail("after clearing: expected the system sentinel, got " +
                                                            second.value_or("nil"));
                           return SelfTestOutcome::pass();
                       });
                   }});
    out.push_back({"clearing the choice resolves back to the system language",
                   "storing and resolving agree on the key and on the sentinel, so a cleared choice follows the system "
                   "again",
                   [] {
                       return inLocaleSuite([](platform::SettingsStore& store) {
                           SpeechEngine::persistLocale(std::string("ja_JP"), store);
                           store.setString(SpeechEngine::localeDefaultsKey, SpeechEngine::systemLanguageSentinel);
                           // loadPersistedLocale returns the stored sentinel, which the resolver
                           // turns into the system value en_US, so storage and resolution must
                           // agree on both key and sentinel.
                           const std::string got = SpeechEngine::resolveConfiguredLocaleIdentifier(
                               SpeechEngine::loadPersistedLocale(store), "en_US");
                           if (got == "en_US") return SelfTestOutcome::pass();
                           return SelfTestOutcome::fail("cleared choice: expected en_US, got " + got);
                       });
                   }});
    out.push_back({"available languages are non-empty, unique, underscored and named",
                   "the picker offers display names, each language once, in a stable sorted order", [] {
                       // An empty list skips instead of failing, since it means no model is
                       // installed rather than a wrong list.
                       auto rows = SpeechEngine::availableLanguages("en_US");
                       if (rows.empty())
                           return SelfTestOutcome::skip(
                               "no pocketsphinx language model is installed in this environment");
                       std::set<std::string> seen;
                       bool english = false;
                       // insert(...).second is false when the identifier was already seen, which
                       // is how duplicates are found.
                       for (const auto& row : rows)
                           if (!seen.insert(row.identifier).second)
                               return SelfTestOutcome::fail("duplicate identifiers in the language list");
                       for (const auto& row : rows)
                           if (row.identifier.find('-') != std::string::npos)
                               return SelfTestOutcome::fail("identifier not normalized to underscores: " + row.identifier);
                       // Passes when at least one identifier starts with "en_".
                       for (const auto& row : rows) english = english || row.identifier.starts_with("en_");
                       if (!english) return SelfTestOutcome::fail("no English locale in the supported list");
                       for (const auto& row : rows)
                           if (row.displayName.empty())
                               return SelfTestOutcome::fail("no display name for " + row.identifier);
                       return SelfTestOutcome::pass();
                   }});
    out.push_back({"available languages are sorted by display name",
                   "the picker offers display names, each language once, in a stable sorted order", [] {
                       auto rows = SpeechEngine::availableLanguages("en_US");
                       if (rows.size() < 2)
                           return SelfTestOutcome::skip("fewer than two supported locales in this environment");
                       // An ICU collator for en_US at secondary strength compares base letters and
                       // accents but ignores case, so names differing only in case count as equal.
                       UErrorCode status = U_ZERO_ERROR;
                       std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(icu::Locale("en_US"), status));
                       if (U_FAILURE(status)) return SelfTestOutcome::fail("language list is not sorted by display name");
                       collator->setStrength(icu::Collator::SECONDARY);
                       for (std::size_t i = 1; i < rows.size(); ++i) {
                           UErrorCode s = U_ZERO_ERROR;
                           // Only a strictly greater neighbour fails, so equal adjacent names are
                           // accepted; the per-comparison status s is not inspected.
                           if (collator->compareUTF8(rows[i - 1].displayName, rows[i].displayName, s) == UCOL_GREATER)
                               return SelfTestOutcome::fail("language list is not sorted by display name");
                       }
                       return SelfTestOutcome::pass();
                   }});
    return out;
}

}  // namespace LocaleSelfTests

// Registers the suite under "Locale", with cases() as the function that builds its case list.
ONDIRA_SELFTEST_SUITE("Locale", LocaleSelfTests::cases);
