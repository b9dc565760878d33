/*
 * Connects the hub's web page to the program's stores and services: the page sends one text
 * message per request, and handleMessage matches it against exact words first and then against
 * prefixes that end in a colon. Each answer goes back as a script that calls a window function by
 * name. The shared state lives in HubBridge::Impl, which holds the emitter, the host and the
 * injected stores, and falls back to the shared instances when a store is not given. Quick answers
 * are built on the caller's thread; slow ones run on a global queue, or on one serial queue for
 * history reads and writes so they keep the page's order. Every script reaches the page only on
 * the main thread and only while the bridge is open, which the destructor ends; pending work holds
 * the Impl through weak pointers, so a freed bridge just drops its answers.
 */
#include "UI/HubWindow.h"

#include <sys/utsname.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <set>

#include "Base/AppPaths.h"
#include "Diagnostics/PrivacyProbe.h"
#include "Engine/SpeechEngine.h"
#include "Engine/SphinxRecognizer.h"
#include "Learning/CorrectionLog.h"
#include "Learning/DictationLogger.h"
#include "Learning/PersonalModel.h"
#include "Platform/FileIO.h"
#include "Platform/Log.h"
#include "Platform/Queues.h"
#include "Platform/Unicode.h"
#include "Platform/URLSession.h"
#include "Text/AppRules.h"
#include "Text/PolishEngine.h"
#include "Text/PolishService.h"
#include "Text/ProcessingMode.h"
#include "Text/Snippets.h"
#include "Text/StagingBuffer.h"
#include "Text/Vocabulary.h"
#include "UI/BridgePayload.h"
#include "UI/IndicatorPages.h"
#include "Update/UpdateChecker.h"

namespace fs = std::filesystem;
namespace text = platform::text;
using json = nlohmann::json;

namespace {

// Every line of the bridge is written whole, "[bridge] ..." included, so the
// texts in this file are the texts in the log.
void bridgeLog(const std::string& line) {
    // Callers write this tag themselves; it is cut off again before logging, where the "bridge"
    // category given to platform::log takes its place.
    const std::string prefix = "[bridge] ";
    // Lines quote what the page sent, which may be any size.
    const std::string shown = BridgePayload::logExcerpt(line, 400);
    // The tag is looked for in the excerpt, not in the full line, so it is still found after the
    // cut; a line without the tag is logged as the excerpt unchanged.
    platform::log("bridge", text::hasPrefix(shown, prefix) ? shown.substr(prefix.size()) : shown);
}

// Declared here and defined at the end of the file, after the dispatcher that calls it for every
// prefixed message.
std::optional<std::string> strip(const std::string& body, std::string_view prefix);

// Value of one hexadecimal digit in either case, or -1 for any other character, which
// percentDecoded treats as a malformed escape; for example 'b' and 'B' both give 11.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A stored list that is present but does not decode must not be written
// over: the user's entries in it are still there for a later fix.
template <typename Decode>
bool storedListLoads(const char* key, Decode decode) {
    // With no value stored under the key there is nothing to lose, so writing is allowed;
    // otherwise the bytes must be present and decode must return a value.
    auto store = AppPaths::userDefaults();
    if (!store->persistentObject(key)) return true;
    auto bytes = store->data(key);
    return bytes && decode(std::string(bytes->begin(), bytes->end())).has_value();
}

// Shipped profiles are known by id alone: any id equal to one in the built-in defaults counts,
// whatever name or settings the given profile has.
bool isShippedProfile(const std::string& id) {
    for (const auto& p : Profiles::builtInDefaults())
        if (p.id == id) return true;
    return false;
}

// The configured hotkey word is passed on only when it parses as a known mode; a missing or
// unknown value falls back to the word for the fn mode, so the page always gets a word it can
// show.
std::string currentHotkeyWord() {
    if (auto raw = AppPaths::readConfigValue("hotkey"))
        if (HotkeyModes::fromRawValue(*raw)) return *raw;
    return HotkeyModes::rawValue(HotkeyMode::fn);
}

// Same pattern for the processing mode, but the fallback is the mode the polish engine holds now
// rather than a fixed default.
std::string currentProcessingWord() {
    if (auto raw = AppPaths::readConfigValue("processing_mode"))
        if (ProcessingModes::fromRawValue(*raw)) return *raw;
    return ProcessingModes::rawValue(PolishEngine::shared().mode());
}

// The machine field from uname, or "unknown" when the call fails; it is sent with the update
// state.
std::string machineArchitecture() {
    struct utsname name {};
    if (::uname(&name) != 0) return "unknown";
    return name.machine;
}

// Formats in UTC as year-month-dayThours:minutes:secondsZ, 20 characters plus the terminator, so
// the 32-byte buffer always fits; gmtime_r writes into the local tm rather than into a shared
// static one.
std::string isoDate(std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return buffer;
}

}  // namespace

namespace HubWindow {

// Decodes %XX escapes, with hex digits in either case, and leaves every other byte, '+' included,
// as it is. Example: "a%20b" becomes "a b"; "%4" at the end fails because the escape needs two
// more characters; "%zz" fails on the digits. The result must also be valid UTF-8, so a lone %FF
// is refused.
std::optional<std::string> percentDecoded(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out.push_back(in[i]);
            continue;
        }
        // i + 2 must still be inside the input: for "%41" (size 3) i is 0 and 2 < 3 passes; for
        // "%4" (size 2) it fails.
        if (i + 2 >= in.size()) return std::nullopt;
        const int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    // Bytes decoded one at a time can form broken sequences, so validity is checked on the whole
    // result.
    if (!text::isValidUTF8(out)) return std::nullopt;
    return out;
}

// Accepts only absolute http and https addresses that have a host, up to 4096 bytes.
bool isOpenableURL(const std::string& url) {
    if (url.empty() || url.size() > 4096) return false;
    // Any space, control byte or DEL anywhere refuses the URL, so no whitespace or line break can
    // sit inside it.
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7f) return false;
    auto parts = platform::parseURL(url);
    if (!parts || (parts->scheme != "http" && parts->scheme != "https") || parts->host.empty()) return false;
    // The scheme as written must be the one parsed: no "javascript:" hiding behind a case trick.
    const std::string lower = text::lowercased(url);
    return text::hasPrefix(lower, "http://") || text::hasPrefix(lower, "https://");
}

}  // namespace HubWindow

nlohmann::json HubHost::privacyReport() {
    // The same measured checks `ondira --privacy-report` prints, with the only
    // hosts the program may name or contact.
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // runLiveChecks does the measuring; the timestamp is whole seconds since the epoch, truncated
    // by duration_cast rather than rounded.
    json payload = PrivacyProbe::buildPayload(PrivacyProbe::runLiveChecks(), static_cast<std::int64_t>(now));
    json hosts = json::array();
    for (const auto& h : PrivacyProbe::allowedHostSuffixes()) hosts.push_back(h);
    payload["allowedHosts"] = hosts;
    return payload;
}

// State the bridge's handlers share. HubBridge owns it through a shared_ptr, and queued work
// reaches it only through the weak self pointer, so a job that runs after the bridge is freed
// finds nothing to lock and stops.
struct HubBridge::Impl {
    // Emitter and host are held by reference, not owned; the stores are moved in.
    Impl(HubEmitter& e, HubHost& h, HubStores s) : emitter(e), host(h), stores(std::move(s)) {}
    HubEmitter& emitter;
    HubHost& host;
    HubStores stores;
    // Set by the HubBridge constructor right after creation; every async path copies it instead of
    // capturing this, so queued work does not keep the Impl alive while it waits.
    std::weak_ptr<Impl> self;
    // Cleared on the main thread when the owner lets the bridge go; work
    // still running then finishes, but its answer never reaches the page.
    std::atomic<bool> open{true};

    // Each accessor uses the injected store when one was given and the process-wide shared one
    // otherwise, so a bridge built with empty HubStores works on the real stores.
    DictationLogger& history() { return stores.history ? *stores.history : DictationLogger::shared(); }
    StagingBuffer& staging() { return stores.staging ? *stores.staging : StagingBuffer::shared(); }
    CorrectionLog& corrections() { return stores.corrections ? *stores.corrections : CorrectionLog::shared(); }
    PolishService& rewriter() { return stores.rewriter ? *stores.rewriter : PolishService::shared(); }
    UpdateChecker& updates() { return stores.updates ? *stores.updates : UpdateChecker::shared(); }
    // The session for update checks follows the same rule, falling back to the shared
    // CurlURLSession.
    std::shared_ptr<platform::URLSession> updateSession() {
        if (stores.updateSession) return stores.updateSession;
        return platform::CurlURLSession::shared();
    }

    // Evaluates on the main thread, and only while the bridge is open.
    void evaluate(const std::string& js) {
        // On the main thread the script runs at once; from any other thread it is posted to the
        // main queue, and open is read again there, since the bridge may have closed in between.
        if (platform::MainQueue::isMainThread()) {
            if (open) emitter.evaluateScript(js);
            return;
        }
        std::weak_ptr<Impl> weak = self;
        // The lambda holds a weak pointer, so a freed Impl turns the posted script into a no-op.
        platform::MainQueue::async([weak, js] {
            if (auto impl = weak.lock(); impl && impl->open) impl->emitter.evaluateScript(js);
        });
    }
    void emit(const std::string& name, const json& payload) {
        std::string js;
        // nlohmann's dump throws on strings that are not valid UTF-8; such a payload is logged by
        // event name and dropped instead of the exception propagating out of the handler.
        try {
            js = HubBridge::script(name, payload);
        } catch (const nlohmann::json::exception&) {
            bridgeLog("[bridge] failed to serialize payload for " + name);
            return;
        }
        evaluate(js);
    }
    // With no payload there is nothing to serialize, so there is no exception guard.
    void emit(const std::string& name) { evaluate(HubBridge::script(name)); }
    // Emits from any thread for a bridge that may be gone.
    static void emitLater(const std::weak_ptr<Impl>& weak, const std::string& name, const json& payload) {
        // Used by completion callbacks of other services, which may fire after the bridge is gone;
        // a failed lock drops the answer.
        if (auto impl = weak.lock()) impl->emit(name, payload);
    }
    // History reads and writes run one after the other, in the order the
    // page asked: statistics asked for after a deletion must not be counted
    // from the file as it was before it.
    static platform::SerialQueue& historyQueue() {
        // A function-local static is built once on first use, and that first construction is
        // thread-safe; the pointer is never deleted, so the queue stays valid for jobs still on it
        // at exit.
        static auto* queue = new platform::SerialQueue("com.ondira.hub.history", platform::QoS::utility);  // never released
        return *queue;
    }
    // any: a concurrent global queue, with no order between jobs; history: the serial history
    // queue.
    enum class Order { any, history };
    // Slow work off the main thread; `work` returns the answer's payload.
    void background(const std::string& name, std::function<json(Impl&)> work, Order order = Order::any) {
        std::weak_ptr<Impl> weak = self;
        auto job = [weak, name, work = std::move(work)] {
            auto impl = weak.lock();
            // The open flag is checked before the work, so work queued before the bridge closed is
            // skipped; the emit afterwards checks it again on the main thread.
            if (!impl || !impl->open) return;
            impl->emit(name, work(*impl));
        };
        // Only history jobs are ordered among themselves; an any job can finish before one queued
        // earlier.
        if (order == Order::history) historyQueue().async(std::move(job));
        else platform::GlobalQueue::async(platform::QoS::utility, std::move(job));
    }

    // MARK: payloads
    // What could not be read goes with the rows, so the page never shows a
    // history that did not read as an empty one.
    static json withReadProblems(json payload, const DictationLogger::RowsRead& read) {
        payload["unreadable"] = read.unreadableFiles;
        payload["linesLeftOut"] = read.linesLeftOut;
        return payload;
    }
    // Reads every row from the log each time and lets paginateHistory slice them; offset and limit
    // are echoed back as the request gave them, while total comes from paginateHistory.
    json historyPage(int offset, int limit) {
        const auto read = history().readRows();
        const auto page = HistoryView::paginateHistory(read.rows, offset, limit);
        return withReadProblems(json{{"entries", BridgePayload::logEntryRows(page.page)},
                                     {"offset", offset},
                                     {"limit", limit},
                                     {"total", page.total}},
                                read);
    }
    // Statistics come from a fresh read of every row plus today's key, and carry the same read
    // problems as a page.
    json statistics() {
        const auto read = history().readRows();
        return withReadProblems(BridgePayload::statisticsPayload(read.rows, BridgePayload::todayKey()), read);
    }

    // Terms are copied key by key from the raw stored maps, so whatever fields a term has reach
    // the page.
    json dictionary() {
        json terms = json::array();
        for (const auto& t : Vocabulary::loadRawTerms()) {
            json term = json::object();
            for (const auto& [k, v] : t) term[k] = v;
            terms.push_back(term);
        }
        const auto enabled = Vocabulary::enabledPackNames();
        const std::set<std::string> enabledSet(enabled.begin(), enabled.end());
        std::set<std::string> names;
        // Packs are the .json regular files in the packs directory whose stem is a valid pack
        // name. A missing directory yields no packs, because the error_code form of
        // directory_iterator ends at once instead of throwing; the std::set keeps the names
        // sorted.
        if (auto dir = AppPaths::vocabPacksDirectory()) {
            std::error_code ec;
            for (const auto& item : fs::directory_iterator(*dir, ec)) {
                if (item.path().extension() != ".json" || !item.is_regular_file(ec)) continue;
                const std::string name = item.path().stem().string();
                if (Vocabulary::isValidPackName(name)) names.insert(name);
            }
        }
        json packs = json::array();
        // A pack is listed only if its file is on disk, and shown as enabled when its name is also
        // in the enabled list; enabled names with no file are not listed.
        for (const auto& name : names) packs.push_back(json{{"name", name}, {"enabled", enabledSet.count(name) > 0}});
        return json{{"terms", terms}, {"packs", packs}};
    }

    json languages() {
        auto store = AppPaths::userDefaults();
        // The stored locale may be absent, which means the user follows the system language.
        const auto stored = SpeechEngine::loadPersistedLocale(*store);
        const std::string system = SpeechEngine::currentSystemLocaleIdentifier();
        const std::string selected = SpeechEngine::resolveConfiguredLocaleIdentifier(stored, system);
        json rows = json::array();
        for (const auto& row : SpeechEngine::availableLanguages(system))
            rows.push_back(json{{"id", row.identifier}, {"name", row.displayName}});
        // followingSystem is true exactly when no locale is stored; onDeviceReady tells whether
        // the resolved locale maps to a supported one.
        return json{{"languages", rows},
                    {"selected", selected},
                    {"systemDefault", system},
                    {"followingSystem", !stored.has_value()},
                    {"onDeviceReady", SpeechEngine::supportedLocale(selected).has_value()}};
    }

    json health() { return json{{"items", host.healthItems()}, {"logging", history().isLoggingEnabled()}}; }

    // Builds the update panel's state from a status given by the caller, so update_check can send
    // the checking state before any result exists. error holds the reason only for a failed check
    // and is null otherwise; available and downloadURL are added only when the status carries a
    // manifest, so the page sees no such keys otherwise.
    json updateState(const UpdateStatus& status) {
        auto& checker = updates();
        json last = nullptr;
        // lastChecked stays JSON null until the checker has a date.
        if (auto when = checker.lastCheckedDate()) last = isoDate(*when);
        json payload{{"version", UpdateChecker::currentAppVersion()},
                     {"state", UpdateChecker::stateToken(status)},
                     {"error", status.kind == UpdateStatus::Kind::failed ? json(status.reason) : json(nullptr)},
                     {"arch", machineArchitecture()},
                     {"auto", checker.automaticChecksEnabled()},
                     {"lastChecked", last}};
        if (status.manifest) {
            payload["available"] = status.manifest->version;
            payload["downloadURL"] = status.manifest->downloadURL;
        }
        return payload;
    }

    // Rules and profiles are the effective lists, read from user defaults at the moment of each
    // call.
    json rules() { return json{{"rules", BridgePayload::ruleRows(AppRules::effectiveRules(AppPaths::userDefaults()))}}; }
    json profiles() {
        return json{{"profiles", BridgePayload::profileRows(Profiles::effectiveProfiles(AppPaths::userDefaults()))}};
    }
    json snippets() {
        json rows = json::array();
        for (const auto& row : Snippets::loadRawSnippets()) {
            json o = json::object();
            for (const auto& [k, v] : row) o[k] = v;
            rows.push_back(o);
        }
        return json{{"snippets", rows}};
    }
    // error is null unless given, so every staging answer carries the key, null on success.
    json stagingPayload(const std::optional<std::string>& error = std::nullopt) {
        json payload{{"entries", BridgePayload::stagingRows(staging().allEntries())}};
        payload["error"] = error ? json(*error) : json(nullptr);
        return payload;
    }
    // Each learned substitution becomes a heard, written, count row, in the order
    // learnedSubstitutionsForReview returns them.
    json learnedRules() {
        json rows = json::array();
        for (const auto& r : corrections().learnedSubstitutionsForReview())
            rows.push_back(json{{"heard", r.heard}, {"written", r.written}, {"count", r.count}});
        return json{{"rules", rows}};
    }
    // Reads all log entries to count engine usage, which is why every caller runs it through
    // background.
    json engineInfo() {
        const auto stats = BridgePayload::engineUsageStats(history().readAllEntries());
        // Both whole-take paths run wherever the recogniser runs.
        return json{{"engines", BridgePayload::engineDescriptorRows(true, stats)},
                    {"useDictationTranscriber", SpeechEngine::isDictationTranscriberEnabled()}};
    }
    // The locale is resolved the same way as in languages(); now is seconds since the epoch as a
    // double, so fractions of a second are kept.
    json personalModel() {
        const std::string locale = SpeechEngine::resolveConfiguredLocaleIdentifier(
            SpeechEngine::loadPersistedLocale(*AppPaths::userDefaults()), SpeechEngine::currentSystemLocaleIdentifier());
        const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        return BridgePayload::personalModelPayload(
            PersonalModel::shared().currentStatus(locale, PersonalModel::isEnabled(), now));
    }

    // MARK: handlers with a payload of their own
    void profileResult(const std::optional<std::string>& error) {
        // ok is true exactly when there is no error message.
        emit("onProfileResult", json{{"ok", !error}, {"error", error ? json(*error) : json(nullptr)}});
    }
    // Every profile handler ends here, on success or refusal, so the page always gets a result and
    // then the current list.
    void finishProfiles(const std::optional<std::string>& error) {
        profileResult(error);
        emit("onProfiles", profiles());
    }

    // Checks run before any write: parse, name, duplicate, then whether the stored list decodes;
    // only then is the profile created and appended to the user's stored list.
    void profilesCreate(const std::string& payload) {
        auto draft = BridgePayload::parseProfileCreate(payload);
        if (!draft) {
            bridgeLog("[bridge] profiles_create: malformed payload: " + payload);
            return finishProfiles("Malformed request.");
        }
        auto name = Profiles::normalizedName(draft->name);
        if (!name) return finishProfiles("Profile name can't be empty or just whitespace.");
        auto store = AppPaths::userDefaults();
        if (Profiles::isDuplicateName(*name, std::nullopt, Profiles::effectiveProfiles(store)))
            return finishProfiles("A profile with that name already exists.");
        // Refused when the stored list exists but does not decode, so persisting below cannot
        // replace entries that failed to load.
        if (!storedListLoads(Profiles::defaultsKey, Profiles::decode))
            return finishProfiles("The stored profiles could not be read, so nothing was changed.");
        auto created = Profiles::create(*name, draft->mode, draft->polishEnabled, draft->autoCapitalizeEnabled,
                                        draft->dictionaryEnabled, Profiles::effectiveProfiles(store));
        // create can still refuse the name, and that failure is reported as a duplicate too.
        if (!created) return finishProfiles("A profile with that name already exists.");
        // The new profile is appended to the stored list, not the effective one;
        // persistUserProfiles filters shipped ids in either case.
        auto stored = Profiles::loadStoredProfiles(store);
        stored.push_back(*created);
        persistUserProfiles(stored);
        finishProfiles(std::nullopt);
    }

    // Only the user's own profiles are stored; the shipped ones always come from the program.
    void persistUserProfiles(const std::vector<Profile>& list) {
        // Filtering by id means a list that mixes shipped and user profiles, as effectiveProfiles
        // returns, can be passed in directly, as rename and delete do.
        std::vector<Profile> own;
        for (const auto& p : list)
            if (!isShippedProfile(p.id)) own.push_back(p);
        Profiles::persist(own, AppPaths::userDefaults());
    }

    void profilesRename(const std::string& payload) {
        auto rename = BridgePayload::parseProfileRename(payload);
        if (!rename) {
            bridgeLog("[bridge] profiles_rename: malformed payload: " + payload);
            return finishProfiles("Malformed request.");
        }
        if (!Profiles::normalizedName(rename->name))
            return finishProfiles("Profile name can't be empty or just whitespace.");
        // Shipped profiles are refused by id before any store is read.
        if (isShippedProfile(rename->id)) return finishProfiles("Built-in profiles can't be renamed.");
        if (!storedListLoads(Profiles::defaultsKey, Profiles::decode))
            return finishProfiles("The stored profiles could not be read, so nothing was changed.");
        // rename works on the effective list and returns the whole changed list, or none when the
        // id is gone or the name is taken, as the message below reports.
        auto renamed = Profiles::rename(rename->id, rename->name, Profiles::effectiveProfiles(AppPaths::userDefaults()));
        if (!renamed) return finishProfiles("That name is already taken, or the profile no longer exists.");
        persistUserProfiles(*renamed);
        finishProfiles(std::nullopt);
    }

    void profilesDelete(const std::string& payload) {
        auto id = BridgePayload::parseProfileDelete(payload);
        if (!id) {
            bridgeLog("[bridge] profiles_delete: malformed payload: " + payload);
            return finishProfiles("Malformed request.");
        }
        if (isShippedProfile(*id)) return finishProfiles("Built-in profiles can't be deleted.");
        const auto effective = Profiles::effectiveProfiles(AppPaths::userDefaults());
        // The id must be in the effective list; an id the page still shows but the store no longer
        // has gets its own message before any write.
        if (std::none_of(effective.begin(), effective.end(), [&](const Profile& p) { return p.id == *id; }))
            return finishProfiles("That profile no longer exists.");
        if (!storedListLoads(Profiles::defaultsKey, Profiles::decode))
            return finishProfiles("The stored profiles could not be read, so nothing was changed.");
        // remove is given the none-profile id and returns a pair; only its first part, the new
        // list, is stored.
        persistUserProfiles(Profiles::remove(*id, effective, Profiles::noneProfileID).first);
        finishProfiles(std::nullopt);
    }

    // rules_set and rules_delete: one change to the stored overrides (none
    // when the payload did not parse), then the rows whatever happened.
    void changeRules(const std::string& verb, const std::string& payload,
                     const std::function<std::vector<AppRule>(std::vector<AppRule>)>& change) {
        // An empty change function stands for a payload that did not parse.
        if (!change) {
            bridgeLog("[bridge] " + verb + ": malformed or invalid payload: " + payload);
        } else if (!storedListLoads(AppRules::defaultsKey, AppRules::decode)) {
            bridgeLog("[bridge] " + verb + ": stored rules do not load; nothing written");
        } else {
            auto store = AppPaths::userDefaults();
            // The change is applied to the stored overrides only, then written back whole.
            AppRules::persist(change(AppRules::loadStoredOverrides(store)), store);
        }
        // The rows go out in every case, refusals included, so the page always shows what is
        // stored.
        emit("onRules", rules());
    }
    void rulesSet(const std::string& payload) {
        auto rule = BridgePayload::parseRuleSet(payload);
        std::function<std::vector<AppRule>(std::vector<AppRule>)> change;
        // The lambda captures rule by reference and is called inside changeRules, before rule goes
        // out of scope.
        if (rule) change = [&](std::vector<AppRule> stored) { return BridgePayload::upsertRule(*rule, std::move(stored)); };
        changeRules("rules_set", payload, change);
    }
    void rulesDelete(const std::string& payload) {
        auto bundleID = BridgePayload::ruleBundleID(payload);
        std::function<std::vector<AppRule>(std::vector<AppRule>)> change;
        if (bundleID)
            change = [&](std::vector<AppRule> stored) { return BridgePayload::removeRule(*bundleID, std::move(stored)); };
        changeRules("rules_delete", payload, change);
    }

    // Without a reqId the page cannot tell which request an answer belongs to, so those failures
    // are only logged; once the id is known, every failure is answered.
    void rewrite(const std::string& payload) {
        auto o = BridgePayload::object(payload);
        if (!o) return bridgeLog("[bridge] rewrite: malformed JSON, cannot reply: " + payload);
        auto reqId = o->find("reqId");
        if (reqId == o->end() || !reqId->is_string())
            return bridgeLog("[bridge] rewrite: missing reqId, cannot reply: " + payload);
        const std::string id = reqId->get<std::string>();
        auto modeIt = o->find("mode");
        // A missing or non-string mode becomes an empty string, which is passed to the rewriter
        // and echoed in the answer.
        const std::string mode = modeIt != o->end() && modeIt->is_string() ? modeIt->get<std::string>() : "";
        auto textIt = o->find("text");
        if (textIt == o->end() || !textIt->is_string())
            return emit("onRewriteResult",
                        json{{"reqId", id}, {"ok", false}, {"mode", mode}, {"err", "malformed rewrite request"}});
        std::optional<std::string> instruction;
        auto instructionIt = o->find("instruction");
        if (instructionIt != o->end() && instructionIt->is_string()) instruction = instructionIt->get<std::string>();
        // steady_clock measures the elapsed time, so a wall-clock change during the rewrite does
        // not skew it; for example 1234.6 ms is reported as 1235.
        const auto start = std::chrono::steady_clock::now();
        std::weak_ptr<Impl> weak = self;
        // The outcome callback may run on any thread and after the bridge is gone, so it holds
        // only a weak pointer and answers through emitLater.
        rewriter().rewrite(mode, textIt->get<std::string>(), instruction,
                           [weak, id, mode, start](const PolishService::RewriteOutcome& outcome) {
                               const auto elapsed = std::chrono::steady_clock::now() - start;
                               const long long ms = std::llround(std::chrono::duration<double, std::milli>(elapsed).count());
                               emitLater(weak, "onRewriteResult", BridgePayload::rewriteResult(id, mode, ms, outcome));
                           });
    }

    void stagingCommit(const std::string& payload) {
        auto commit = BridgePayload::parseStagingCommit(payload);
        if (!commit) {
            bridgeLog("[bridge] staging_commit: malformed payload: " + payload);
            return emit("onStaging", stagingPayload("Nothing was committed: the request was malformed."));
        }
        // Chosen entries keep the buffer's order, not the order of the ids in the request; unknown
        // ids are ignored.
        const std::set<std::string> wanted(commit->ids.begin(), commit->ids.end());
        std::vector<StagingEntry> chosen;
        for (const auto& e : staging().allEntries())
            if (wanted.count(e.id)) chosen.push_back(e);
        // When every id is stale, nothing is sent to the host.
        if (chosen.empty()) return emit("onStaging", stagingPayload("The selected texts are no longer staged."));
        const std::string composed = StagingBuffer::compose(chosen, commit->joiner);
        std::weak_ptr<Impl> weak = self;
        // ids and joiner are copied out of commit so the callbacks own their own values.
        const auto ids = commit->ids;
        const auto joiner = commit->joiner;
        // The texts leave the buffer only once the insertion is confirmed.
        host.insertStagedText(composed, [weak, ids, joiner](bool inserted, std::string message) {
            // The host may call back on any thread, so taking from the buffer and answering both
            // happen on the main queue. take gets the request's ids as sent; a failed insertion
            // leaves every entry staged and shows the host's message.
            platform::MainQueue::async([weak, ids, joiner, inserted, message] {
                auto impl = weak.lock();
                if (!impl) return;
                if (inserted) impl->staging().take(ids, joiner);
                impl->emit("onStaging", impl->stagingPayload(inserted ? std::nullopt : std::optional(message)));
            });
        });
    }

    // Runs a save panel through the host, then builds the contents and writes them on a background
    // queue. The result is cancelled with null path and error; ok with the path; or a failure
    // carrying the write error, or "Nothing to export." when contents gave none or the bridge was
    // gone.
    void fileExport(const std::string& title, const std::string& suggested, const std::string& resultName,
                    std::function<std::optional<std::string>(Impl&)> contents) {
        std::weak_ptr<Impl> weak = self;
        host.chooseSaveFile(title, suggested, [weak, resultName, contents](std::optional<std::string> path) {
            platform::GlobalQueue::async(platform::QoS::utility, [weak, resultName, contents, path] {
                json result;
                if (!path) {
                    result = json{{"ok", false}, {"cancelled", true}, {"path", nullptr}, {"error", nullptr}};
                } else {
                    std::optional<std::string> bytes;
                    if (auto impl = weak.lock()) bytes = contents(*impl);
                    std::string error;
                    // atomicWrite with mode 0600 leaves the file readable and writable by its
                    // owner only; it is not attempted when there are no bytes.
                    const bool ok = bytes && platform::atomicWrite(*path, *bytes, 0600, &error);
                    result = json{{"ok", ok},
                                  {"cancelled", false},
                                  {"path", *path},
                                  {"error", ok ? json(nullptr) : json(error.empty() ? "Nothing to export." : error)}};
                }
                emitLater(weak, resultName, result);
            });
        });
    }

    // Reads a dictionary file chosen in an open panel and merges its terms; every outcome, cancel
    // included, goes to one result event with added and skipped counts.
    void dictImport() {
        std::weak_ptr<Impl> weak = self;
        host.chooseOpenFile("Import Dictionary", {"*.json"}, [weak](std::optional<std::string> path) {
            platform::GlobalQueue::async(platform::QoS::utility, [weak, path] {
                auto answer = [&](int added, int skipped, json error) {
                    emitLater(weak, "ondiraSetDictImportResult",
                              json{{"added", added}, {"skipped", skipped}, {"error", error}, {"cancelled", !path}});
                };
                if (!path) return answer(0, 0, nullptr);
                std::error_code ec;
                // symlink_status looks at the link itself, so a symbolic link is refused as not a
                // regular file instead of being followed.
                const auto status = fs::symlink_status(*path, ec);
                if (ec || !fs::is_regular_file(status)) return answer(0, 0, "That is not a regular file.");
                // On error file_size returns the largest uintmax_t value, so a failed size query
                // also takes this branch.
                if (fs::file_size(*path, ec) > HubWindow::maxImportBytes || ec)
                    return answer(0, 0, "The file is too large to be a dictionary.");
                auto bytes = platform::readFile(*path);
                if (!bytes) return answer(0, 0, "The file could not be read.");
                // Parsed with exceptions turned off: bad JSON becomes a discarded value rather
                // than a throw.
                json parsed = json::parse(*bytes, nullptr, false);
                auto terms = parsed.is_discarded() ? std::nullopt : Vocabulary::validateImportPayload(parsed);
                if (!terms) return answer(0, 0, "The file is not a dictionary: a list of {\"from\", \"to\"} entries.");
                auto merged = Vocabulary::shared().importTerms(*terms);
                if (!merged) return answer(0, 0, "The dictionary could not be written.");
                answer(merged->added, merged->skipped, nullptr);
                // Only after a successful merge is the full dictionary sent again, so the page
                // shows the new terms.
                if (auto impl = weak.lock()) impl->emit("ondiraSetDictionary", impl->dictionary());
            });
        });
    }
};

std::shared_ptr<HubBridge> HubBridge::create(HubEmitter& emitter, HubHost& host, HubStores stores) {
    // The Impl's self pointer is set in the constructor, so a bridge is usable as soon as create
    // returns.
    return std::shared_ptr<HubBridge>(new HubBridge(emitter, host, std::move(stores)));
}

HubBridge::HubBridge(HubEmitter& emitter, HubHost& host, HubStores stores)
    : impl_(std::make_shared<Impl>(emitter, host, std::move(stores))) {
    // self can only be set once impl_ owns the Impl; every async path relies on it.
    impl_->self = impl_;
}

// Only the flag is cleared here; jobs that have already locked the Impl finish their work, but
// evaluate drops their scripts.
HubBridge::~HubBridge() { impl_->open = false; }

std::string HubBridge::script(const std::string& name, const nlohmann::json& payload) {
    // Example: name onRules with payload {"rules":[]} gives window.onRules &&
    // window.onRules({"rules":[]}); so a page without that function ignores the call instead of
    // throwing. The name is pasted in as is, so it must be a plain identifier.
    return "window." + name + " && window." + name + "(" + payload.dump() + ");";
}

std::string HubBridge::script(const std::string& name) { return "window." + name + " && window." + name + "();"; }

void HubBridge::emit(const std::string& name, const nlohmann::json& payload) { impl_->emit(name, payload); }

void HubBridge::emit(const std::string& name) { impl_->emit(name); }

void HubBridge::showFirstPage() {
    // The limit is read on the calling thread before the jobs are queued.
    const int limit = currentHistoryLimit;
    // Both go on the history queue, statistics first, so they are answered in that order and after
    // any history write queued before them.
    impl_->background(
        "ondiraSetStats", [](Impl& impl) { return impl.statistics(); }, Impl::Order::history);
    impl_->background(
        "ondiraSetHistory", [limit](Impl& impl) { return impl.historyPage(0, limit); }, Impl::Order::history);
}

void HubBridge::refreshAfterDictation() {
    // A dictation changes more than the history: it may have been staged,
    // and the engine line counts it. Each panel fed by a store it touched is
    // sent again, so an open hub never shows an older store than the files.
    showFirstPage();
    stagingChanged();
    // Engine info and learned rules run on the concurrent queue; their order relative to the
    // history answers is not fixed.
    impl_->background("onEngineInfo", [](Impl& i) { return i.engineInfo(); });
    impl_->background("onLearnedRules", [](Impl& i) { return i.learnedRules(); });
    personalModelChanged();
}

// Built and sent on the calling thread, reading the staging buffer directly.
void HubBridge::stagingChanged() { impl_->emit("onStaging", impl_->stagingPayload()); }

void HubBridge::openLink(const std::string& url) {
    // openURL returns a reason only on failure; success sends nothing back.
    if (auto reason = impl_->host.openURL(url)) impl_->emit("ondiraLinkNotOpened", json{{"url", url}, {"reason", *reason}});
}

void HubBridge::personalModelChanged() {
    impl_->background("onPersonalModel", [](Impl& i) { return i.personalModel(); });
}

// The dispatcher. Exact words first, then prefixes, each in the protocol's
// order; the first match wins.
void HubBridge::handleMessage(const std::string& body) {
    Impl& h = *impl_;
    // Read once per message and captured by value in the queued jobs that use it.
    const int limit = currentHistoryLimit;
    // Statistics read the whole history, so they go on the history queue behind any queued
    // deletion.
    if (body == "stats_query")
        return h.background(
            "ondiraSetStats", [](Impl& i) { return i.statistics(); }, Impl::Order::history);
    if (body == "dict_query") return h.emit("ondiraSetDictionary", h.dictionary());
    if (body == "hotkey_query") return h.emit("ondiraSetHotkey", currentHotkeyWord());
    if (body == "mode_query") return h.emit("ondiraSetMode", currentProcessingWord());
    if (body == "language_query") return h.background("ondiraSetLanguages", [](Impl& i) { return i.languages(); });
    if (body == "health_query") return h.emit("ondiraSetHealth", h.health());
    // The self-test reuses the host's health items, without the logging flag.
    if (body == "selftest") return h.emit("ondiraSetSelftest", json{{"items", h.host.healthItems()}});
    if (body == "update_query") return h.emit("ondiraSetUpdateState", h.updateState(h.updates().status()));
    if (body == "update_check") {
        // The checking state goes out first, so the page shows progress before the network
        // answers.
        h.emit("ondiraSetUpdateState", h.updateState(UpdateStatus::checking()));
        std::weak_ptr<Impl> weak = h.self;
        // checkForUpdates may answer on any thread; the result is moved to the main queue and
        // dropped if the bridge is gone.
        h.updates().checkForUpdates(UpdateChecker::defaultManifestURL(), h.updateSession(), [weak](UpdateStatus status) {
            platform::MainQueue::async([weak, status] {
                if (auto impl = weak.lock()) impl->emit("ondiraSetUpdateState", impl->updateState(status));
            });
        });
        return;
    }
    if (body == "history_delete_all") {
        std::weak_ptr<Impl> weak = h.self;
        // Queued on the history queue so it runs after earlier reads and before later ones. On
        // success nothing is sent, as the page has already cleared its list; only a failure sends
        // the real first page.
        Impl::historyQueue().async([weak, limit] {
            auto impl = weak.lock();
            if (!impl || impl->history().deleteAllHistory()) return;
            // The page cleared its list; show it what is really still there.
            bridgeLog("[bridge] history_delete_all: the history could not be deleted");
            impl->emit("ondiraSetHistory", impl->historyPage(0, limit));
        });
        return;
    }
    if (body == "dict_export")
        return h.fileExport("Export Dictionary", "ondira-dictionary-" + BridgePayload::todayKey() + ".json",
                            "ondiraSetDictExportResult",
                            [](Impl& i) -> std::optional<std::string> { return i.dictionary()["terms"].dump(2) + "\n"; });
    if (body == "dict_import") return h.dictImport();

    // Prefixed messages follow; each prefix ends in a colon, and strip returns the text after it.
    if (auto p = strip(body, "dict_add:")) {
        const auto add = BridgePayload::parseDictAdd(*p);
        if (!add) return bridgeLog("[bridge] dict_add: malformed payload: " + *p);
        // A failed write is logged and the dictionary is sent either way, so the page drops a term
        // that was not saved.
        if (!Vocabulary::shared().addTerm(add->from, add->to)) bridgeLog("[bridge] dict_add: the dictionary was not written");
        return h.emit("ondiraSetDictionary", h.dictionary());
    }
    if (auto p = strip(body, "dict_del:")) {
        auto o = BridgePayload::object(*p);
        // from must be a string that is not blank after trimming; deleteTerm receives the
        // untrimmed value.
        if (!o || !(*o)["from"].is_string() || text::trimmed((*o)["from"].get<std::string>()).empty())
            return bridgeLog("[bridge] dict_del: malformed payload: " + *p);
        if (!Vocabulary::shared().deleteTerm((*o)["from"].get<std::string>()))
            bridgeLog("[bridge] dict_del: the dictionary was not written");
        return h.emit("ondiraSetDictionary", h.dictionary());
    }
    if (auto p = strip(body, "history_query:")) {
        auto q = BridgePayload::parseHistoryQuery(*p);
        if (!q) return bridgeLog("[bridge] history_query: malformed payload: " + *p);
        // Pages go on the history queue, so a page asked for after a deletion is read after it.
        return h.background(
            "ondiraSetHistory", [q = *q](Impl& i) { return i.historyPage(q.offset, q.limit); }, Impl::Order::history);
    }
    if (auto p = strip(body, "history_search:")) {
        auto o = BridgePayload::object(*p);
        if (!o || !(*o)["query"].is_string()) return bridgeLog("[bridge] history_search: malformed payload: " + *p);
        const std::string query = (*o)["query"].get<std::string>();
        int cap = HubWindow::defaultSearchCap;
        // cap is clamped to 0..100000 only when it is an integer; for example 250000 becomes
        // 100000 and -5 becomes 0, while a missing or fractional cap keeps the default.
        if ((*o)["cap"].is_number_integer())
            cap = static_cast<int>(std::clamp<long long>((*o)["cap"].get<long long>(), 0, 100000));
        return h.background(
            "ondiraSetHistorySearchResults",
            [query, cap](Impl& i) {
                const auto read = i.history().readRows();
                // The total number of matches and the number of rows sent are reported separately,
                // as matchCount and shown.
                const auto found = HistoryView::searchHistory(read.rows, query, cap);
                return Impl::withReadProblems(json{{"query", query},
                                                   {"entries", BridgePayload::logEntryRows(found.matches)},
                                                   {"matchCount", found.matchCount},
                                                   {"shown", static_cast<int>(found.matches.size())}},
                                              read);
            },
            Impl::Order::history);
    }
    if (auto p = strip(body, "history_export:")) {
        auto o = BridgePayload::object(*p);
        // A missing format means json; an unknown word makes exportFormat fail, and the request is
        // then logged and dropped, as is a payload that is not an object.
        std::string word = o && (*o)["format"].is_string() ? (*o)["format"].get<std::string>() : "json";
        auto format = DictationLogger::exportFormat(word);
        if (!o || !format) return bridgeLog("[bridge] history_export: malformed payload: " + *p);
        // The file extension is the format's raw word.
        const std::string ext = DictationLogger::rawValue(*format);
        return h.fileExport("Export History", "ondira-history-" + BridgePayload::todayKey() + "." + ext,
                            "ondiraSetExportResult",
                            [f = *format](Impl& i) -> std::optional<std::string> { return i.history().exportHistory(f); });
    }
    if (auto p = strip(body, "history_delete_one:")) {
        auto d = BridgePayload::parseHistoryDeleteOne(*p, limit);
        if (!d) return bridgeLog("[bridge] history_delete_one: malformed payload: " + *p);
        return h.background(
            "ondiraSetHistory",
            [d = *d](Impl& i) {
                // The deletion and the page read run in one job, so the page answered is read
                // after the deletion, even when deleteOneEntry fails.
                if (!i.history().deleteOneEntry(d.date, d.time, d.text))
                    bridgeLog("[bridge] history_delete_one: no such entry, or the history could not be written");
                return i.historyPage(d.offset, d.limit);
            },
            Impl::Order::history);
    }
    if (auto p = strip(body, "pack_set:")) {
        auto o = BridgePayload::object(*p);
        const bool ok = o && (*o)["pack"].is_string() && (*o)["enabled"].is_boolean();
        const std::string pack = ok ? (*o)["pack"].get<std::string>() : "";
        // The pack must have a valid name and resolve to a file; otherwise nothing changes and no
        // answer is sent.
        if (!ok || !Vocabulary::isValidPackName(pack) || !Vocabulary::resolvePackFileURL(pack))
            return bridgeLog("[bridge] pack_set: malformed payload: " + *p);
        auto names = Vocabulary::enabledPackNames();
        // The name is removed first and added back only when enabling, so it appears at most once,
        // and a re-enabled pack moves to the end of the list.
        names.erase(std::remove(names.begin(), names.end(), pack), names.end());
        if ((*o)["enabled"].get<bool>()) names.push_back(pack);
        AppPaths::userDefaults()->setStringArray(Vocabulary::packsEnabledKey, names);
        // The dictionary is reloaded so the new pack set takes effect before the page gets it.
        Vocabulary::shared().reloadDictionary();
        return h.emit("ondiraSetDictionary", h.dictionary());
    }
    if (auto p = strip(body, "hotkey_set:")) {
        // The previous word is read first so that a refused change can set the page back to it.
        const std::string previous = currentHotkeyWord();
        auto mode = HotkeyModes::fromRawValue(*p);
        if (!mode) {
            bridgeLog("[bridge] hotkey_set: malformed payload: " + *p);
            h.emit("ondiraHotkeyError", json{{"message", "Unknown hotkey."}, {"mode", previous}});
            return h.emit("ondiraSetHotkey", previous);
        }
        // regrabHotkey returns a reason when the host cannot take the new key, and the page then
        // gets the error and the old word; on success the new word is sent, and this handler
        // writes no config itself.
        if (auto refusal = h.host.regrabHotkey(*mode)) {
            h.emit("ondiraHotkeyError", json{{"message", *refusal}, {"mode", previous}});
            return h.emit("ondiraSetHotkey", previous);
        }
        return h.emit("ondiraSetHotkey", HotkeyModes::rawValue(*mode));
    }
    if (auto p = strip(body, "mode_set:")) {
        // Only a known word is written, both to the config file and to the engine; the answer
        // always re-reads the config, so a bad word shows the mode still in force.
        if (auto mode = ProcessingModes::fromRawValue(*p)) {
            AppPaths::writeConfigValue("processing_mode", *p);
            PolishEngine::shared().setMode(*p);
        } else {
            bridgeLog("[bridge] mode_set: malformed payload: " + *p);
        }
        return h.emit("ondiraSetMode", currentProcessingWord());
    }
    if (auto p = strip(body, "language_set:")) {
        std::optional<std::optional<std::string>> choice;  // outer: valid; inner: none = follow the system
        // The sentinel gives an engaged outer optional that holds none; any other payload must
        // match one of the listed identifiers.
        if (*p == SpeechEngine::systemLanguageSentinel) choice.emplace(std::nullopt);
        for (const auto& row : SpeechEngine::availableLanguages(SpeechEngine::currentSystemLocaleIdentifier()))
            if (row.identifier == *p) choice.emplace(*p);
        if (!choice) {
            bridgeLog("[bridge] language_set: malformed payload: " + *p);
        } else {
            // A valid choice is stored and the host is told; health and languages are sent either
            // way, languages off the main thread.
            SpeechEngine::persistLocale(*choice, *AppPaths::userDefaults());
            h.host.dictationLanguageChanged();
        }
        h.emit("ondiraSetHealth", h.health());
        return h.background("ondiraSetLanguages", [](Impl& i) { return i.languages(); });
    }
    if (auto p = strip(body, "perm_open:")) {
        // Only these three pane names ever reach the host.
        static const std::set<std::string> panes{"microphone", "speech", "accessibility"};
        if (!panes.count(*p)) return bridgeLog("[bridge] perm_open: malformed payload: " + *p);
        return h.host.openPermissionSettings(*p);
    }
    if (auto p = strip(body, "logging_set:")) {
        // The payload must be the JSON literal true or false; anything else, such as 1, is logged
        // and nothing changes.
        json value = json::parse(*p, nullptr, false);
        if (!value.is_boolean()) return bridgeLog("[bridge] logging_set: malformed payload: " + *p);
        h.history().setLoggingEnabled(value.get<bool>());
        return h.emit("ondiraSetHealth", h.health());
    }
    if (auto p = strip(body, "copy:")) {
        // The text arrives percent-encoded; if decoding fails, the raw payload is copied instead.
        auto decoded = HubWindow::percentDecoded(*p);
        h.host.copyToClipboard(decoded ? *decoded : *p);
        // The acknowledgement has no payload and is sent whether or not decoding worked.
        return emit("ondiraSetCopyAck");
    }
    if (auto p = strip(body, "open_url:")) {
        // Checked here before the host sees it; refused URLs are only logged.
        if (!HubWindow::isOpenableURL(*p)) return bridgeLog("[bridge] open_url: refused: " + *p);
        return openLink(*p);
    }
    if (auto p = strip(body, "theme_set:")) {
        // The theme is stored, and the host gets the raw word rather than the parsed value.
        auto theme = IndicatorThemes::fromRawValue(*p);
        if (!theme) return bridgeLog("[bridge] theme_set: malformed payload: " + *p);
        IndicatorThemes::store(*theme);
        return h.host.applyIndicatorTheme(*p);
    }
    if (auto p = strip(body, "rewrite:")) return h.rewrite(*p);
    if (auto p = strip(body, "rewrite_available:")) {
        // The helper itself is asked (it is ready only once its model server
        // answered), off the main thread: a start may take seconds.
        return h.background("onRewriteAvailability",
                            [](Impl& i) { return BridgePayload::rewriteAvailability(i.rewriter().probeAvailability()); });
    }
    if (auto p = strip(body, "correction_observed:")) {
        auto o = BridgePayload::object(*p);
        if (!o || !(*o)["heard"].is_string() || !(*o)["written"].is_string())
            return bridgeLog("[bridge] correction_observed: malformed payload: " + *p);
        // Optional fields read as an empty string when they are missing or not strings.
        auto str = [&](const char* key) { return (*o)[key].is_string() ? (*o)[key].get<std::string>() : ""; };
        const std::string heard = str("heard"), written = str("written"), context = str("context"), app = str("app");
        // The learned list is sent once the correction is in it, never before.
        return h.background("onLearnedRules", [heard, written, context, app](Impl& i) {
            i.corrections().record(heard, written, context, app, CorrectionSource::observedEdit);
            return i.learnedRules();
        });
    }
    if (auto p = strip(body, "privacy_probe:"))
        return h.background("onPrivacyProbe", [](Impl& i) { return i.host.privacyReport(); });
    if (auto p = strip(body, "rules_query:")) return h.emit("onRules", h.rules());
    if (auto p = strip(body, "rules_set:")) return h.rulesSet(*p);
    if (auto p = strip(body, "rules_delete:")) return h.rulesDelete(*p);
    if (auto p = strip(body, "snippets_query:")) return h.emit("onSnippets", h.snippets());
    if (auto p = strip(body, "snippets_set:")) {
        // A write failure and a malformed payload are both logged; the snippet list is sent either
        // way.
        if (auto s = BridgePayload::parseSnippetSet(*p)) {
            if (!Snippets::shared().addSnippet(s->trigger, s->expansion))
                bridgeLog("[bridge] snippets_set: the snippets were not written");
        } else {
            bridgeLog("[bridge] snippets_set: malformed payload: " + *p);
        }
        return h.emit("onSnippets", h.snippets());
    }
    if (auto p = strip(body, "snippets_delete:")) {
        if (auto trigger = BridgePayload::parseSnippetDelete(*p)) Snippets::shared().deleteSnippet(*trigger);
        else bridgeLog("[bridge] snippets_delete: malformed payload: " + *p);
        return h.emit("onSnippets", h.snippets());
    }
    if (auto p = strip(body, "profiles_query:")) return h.emit("onProfiles", h.profiles());
    if (auto p = strip(body, "profiles_create:")) return h.profilesCreate(*p);
    if (auto p = strip(body, "profiles_rename:")) return h.profilesRename(*p);
    if (auto p = strip(body, "profiles_delete:")) return h.profilesDelete(*p);
    if (auto p = strip(body, "engine_query:")) return h.background("onEngineInfo", [](Impl& i) { return i.engineInfo(); });
    if (auto p = strip(body, "engine_set:")) {
        // The engine list is sent again in either case, off the main thread because it reads the
        // whole history.
        if (auto use = BridgePayload::parseEngineSet(*p)) SpeechEngine::setDictationTranscriberEnabled(*use);
        else bridgeLog("[bridge] engine_set: malformed payload: " + *p);
        return h.background("onEngineInfo", [](Impl& i) { return i.engineInfo(); });
    }
    if (auto p = strip(body, "update_set_auto:")) {
        json value = json::parse(*p, nullptr, false);
        // Same literal-boolean rule as logging_set; the update state is sent either way.
        if (value.is_boolean()) h.updates().setAutomaticChecksEnabled(value.get<bool>());
        else bridgeLog("[bridge] update_set_auto: malformed payload: " + *p);
        return h.emit("ondiraSetUpdateState", h.updateState(h.updates().status()));
    }
    if (auto p = strip(body, "learned_rules_query:"))
        return h.background("onLearnedRules", [](Impl& i) { return i.learnedRules(); });
    if (auto p = strip(body, "learned_rules_revoke:")) {
        auto o = BridgePayload::object(*p);
        if (!o || !(*o)["heard"].is_string() || !(*o)["written"].is_string())
            return bridgeLog("[bridge] learned_rules_revoke: malformed payload: " + *p);
        const std::string heard = (*o)["heard"].get<std::string>(), written = (*o)["written"].get<std::string>();
        return h.background("onLearnedRules", [heard, written](Impl& i) {
            // deleteRecords runs before the list is read in the same job, so the answer never
            // still shows the revoked rule.
            i.corrections().deleteRecords(heard, written);
            return i.learnedRules();
        });
    }
    if (auto p = strip(body, "staging_query:")) return h.emit("onStaging", h.stagingPayload());
    if (auto p = strip(body, "staging_edit:")) {
        auto edit = BridgePayload::parseStagingEdit(*p);
        if (!edit) return bridgeLog("[bridge] staging_edit: malformed payload: " + *p);
        // replaceText reports failure, which becomes the staging error; delete and move report
        // none.
        const bool ok = h.staging().replaceText(edit->id, edit->text);
        return h.emit("onStaging",
                      h.stagingPayload(ok ? std::nullopt : std::optional<std::string>("The text could not be changed.")));
    }
    if (auto p = strip(body, "staging_delete:")) {
        auto id = BridgePayload::parseStagingDelete(*p);
        if (!id) return bridgeLog("[bridge] staging_delete: malformed payload: " + *p);
        h.staging().remove(*id);
        return h.emit("onStaging", h.stagingPayload());
    }
    if (auto p = strip(body, "staging_move:")) {
        auto move = BridgePayload::parseStagingMove(*p);
        if (!move) return bridgeLog("[bridge] staging_move: malformed payload: " + *p);
        h.staging().move(move->id, move->toIndex);
        return h.emit("onStaging", h.stagingPayload());
    }
    if (auto p = strip(body, "staging_commit:")) return h.stagingCommit(*p);
    if (auto p = strip(body, "staging_clear:")) {
        h.staging().clear();
        return h.emit("onStaging", h.stagingPayload());
    }
    // The status counts the whole history: off the main thread.
    if (auto p = strip(body, "personal_model_query:"))
        return h.background("onPersonalModel", [](Impl& i) { return i.personalModel(); });
    // A message that matched no word or prefix is logged, as an excerpt, and gets no answer.
    bridgeLog("[bridge] UNHANDLED: " + body);
}

namespace {
// The payload after a prefix word, which always carries its colon.
std::optional<std::string> strip(const std::string& body, std::string_view prefix) {
    // Matching is on the raw bytes with no trimming: "dict_add:{...}" gives "{...}", while "
    // dict_add:" with a leading space matches nothing.
    if (!text::hasPrefix(body, prefix)) return std::nullopt;
    return body.substr(prefix.size());
}
}  // namespace
