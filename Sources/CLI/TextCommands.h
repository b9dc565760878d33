#pragma once
// `dict` and `snippets`: the personal dictionary and the snippets, listed,
// added to and removed from, through the same stores the dictation road uses.
#include <string>

namespace OndiraCLI {

// What dict list, snippets list and doctor say of a store that could not be
// read, given why: "could not read the dictionary: <path> is not a regular file".
std::string dictionaryUnreadable(const std::string& why);
std::string snippetsUnreadable(const std::string& why);

int runDictList(bool json);
int runDictAdd(const std::string& heard, const std::string& written);
int runDictRemove(const std::string& heard);
int runSnippetsList(bool json);
int runSnippetsAdd(const std::string& trigger, const std::string& expansion);
int runSnippetsRemove(const std::string& trigger);

}  // namespace OndiraCLI
