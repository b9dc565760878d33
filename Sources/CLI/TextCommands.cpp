/*
 * Implements the dictionary and snippets command bodies. Each list command reads its store file
 * and prints the pairs through printPairs, as text lines or a JSON array. Each add or remove
 * command checks its input, changes the shared Vocabulary or Snippets store and turns the outcome
 * into an exit status. Every refusal or failure goes through printError and returns 1; the one
 * exception is a dictionary term that was saved but whose correction could not be recorded.
 */
#include "CLI/TextCommands.h"

#include "Base/AppPaths.h"
#include "Base/DictionaryFile.h"
#include "CLI/CommandOutput.h"
#include "CLI/OndiraCLI.h"
#include "Platform/Unicode.h"
#include "Text/Snippets.h"
#include "Text/StoreInput.h"
#include "Text/Vocabulary.h"

#include <algorithm>
#include <map>
#include <vector>

namespace OndiraCLI {

namespace {

using Pairs = std::vector<std::map<std::string, std::string>>;

// A key the row lacks reads as an empty string, so a row without "to" still prints as "heard -> "
// and as an empty "to" value in JSON.
std::string valueOf(const std::map<std::string, std::string>& row, const std::string& key) {
    const auto it = row.find(key);
    return it == row.end() ? std::string() : it->second;
}

// One "<first> -> <second>" line per pair; a second value spanning several
// lines continues indented beneath.
int printPairs(const Pairs& rows, const std::string& first, const std::string& second, bool json,
               const std::string& jsonFailure, const std::string& none) {
    // Each JSON object always carries both keys, whatever the row holds; an empty store is encoded
    // as an empty array rather than the `none` line.
    if (json) {
        nlohmann::json array = nlohmann::json::array();
        for (const auto& row : rows) array.push_back({{first, valueOf(row, first)}, {second, valueOf(row, second)}});
        return printJSON(array, jsonFailure);
    }
    if (rows.empty()) {
        printLine(none);
        return 0;
    }
    // For example, trigger "sig" with expansion "Regards,\nTeam" prints "sig -> Regards," and then
    // "Team" through printIndented.
    for (const auto& row : rows) {
        const auto lines = platform::text::splitLines(valueOf(row, second));
        printLine(valueOf(row, first) + " -> " + lines.front());
        if (lines.size() > 1) {
            printIndented(platform::text::join(std::vector<std::string>(lines.begin() + 1, lines.end()), "\n"));
        }
    }
    return 0;
}

}  // namespace

// Shared wording for a store file that could not be read, used by the list commands below.
std::string dictionaryUnreadable(const std::string& why) { return "could not read the dictionary: " + why; }
std::string snippetsUnreadable(const std::string& why) { return "could not read snippets: " + why; }

// A dictionary that could not be read is reported and returns 1 rather than being listed as empty.
int runDictList(bool json) {
    const DictionaryFile::RawTerms read = DictionaryFile::rawTerms();
    if (read.error) {
        printError(dictionaryUnreadable(*read.error));
        return 1;
    }
    return printPairs(*read.terms, "from", "to", json, "failed to encode dictionary as JSON", "(no dictionary terms)");
}

int runDictAdd(const std::string& heard, const std::string& written) {
    // Validation comes before any write, so a refused pair leaves the dictionary unchanged.
    if (const auto problem = StoreInput::validateTerm(heard, written)) {
        printError(*problem);
        return 1;
    }
    // addTerm fills this with the reason when the correction record could not be written, even
    // though the term itself was saved.
    std::string correctionProblem;
    if (!Vocabulary::shared().addTerm(heard, written, &correctionProblem)) {
        printError("could not save the dictionary (" + AppPaths::dictionaryFile().string() + ")");
        return 1;
    }
    printLine("added: " + heard + " -> " + written);
    // The term is in the dictionary, which is what was asked; the record that
    // teaches corrections is not, and the user hears where the file is.
    if (!correctionProblem.empty()) printError("the correction was not recorded: " + correctionProblem);
    return 0;
}

int runDictRemove(const std::string& heard) {
    // StoreRemoval::failed breaks out of the switch and reaches the save-failure message below,
    // which names the dictionary file.
    switch (Vocabulary::shared().removeTerm(heard)) {
        case platform::StoreRemoval::removed: printLine("removed: " + heard); return 0;
        case platform::StoreRemoval::notFound: printError("not found: " + heard); return 1;
        case platform::StoreRemoval::failed: break;
    }
    printError("could not save the dictionary (" + AppPaths::dictionaryFile().string() + ")");
    return 1;
}

int runSnippetsList(bool json) {
    const Snippets::Loaded read = Snippets::loadSnippets();
    if (read.error) {
        printError(snippetsUnreadable(*read.error));
        return 1;
    }
    return printPairs(read.rows, "trigger", "expansion", json, "failed to encode snippets as JSON", "(no snippets)");
}

// Same order as runDictAdd: validate first, then save; the confirmation is printed only after a
// successful save.
int runSnippetsAdd(const std::string& trigger, const std::string& expansion) {
    if (const auto problem = StoreInput::validateSnippet(trigger, expansion)) {
        printError(*problem);
        return 1;
    }
    if (!Snippets::shared().addSnippet(trigger, expansion)) {
        printError("could not save snippets (" + Snippets::storageFile().string() + ")");
        return 1;
    }
    printLine("added snippet: " + trigger);
    return 0;
}

int runSnippetsRemove(const std::string& trigger) {
    // As with the dictionary, failed falls through to the message naming the snippets file.
    switch (Snippets::shared().removeSnippet(trigger)) {
        case platform::StoreRemoval::removed: printLine("removed snippet: " + trigger); return 0;
        case platform::StoreRemoval::notFound: printError("snippet not found: " + trigger); return 1;
        case platform::StoreRemoval::failed: break;
    }
    printError("could not save snippets (" + Snippets::storageFile().string() + ")");
    return 1;
}

}  // namespace OndiraCLI
