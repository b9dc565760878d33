// The page and the dispatcher must agree on every message name, in both
// directions, and a name nobody handles must leave a trace in the log.
#include "SelfTest/HubPageSource.h"

#include <algorithm>
#include <iterator>

namespace BridgeContractSelfTests {

namespace {
// Returns the names in a that are absent from b. std::set_difference needs both ranges sorted,
// which std::set guarantees, and the inserter keeps out ordered. Example: a = {open, save} and b =
// {save, quit} give {open}.
std::set<std::string> minus(const std::set<std::string>& a, const std::set<std::string>& b) {
    std::set<std::string> out;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
    return out;
}
}  // namespace

// Each early return yields a single case that says why the contract could not be checked, in place
// of the three real cases. The page is read first, then the dev tree is looked for, then the
// dispatcher source is scanned.
std::vector<SelfTestCase> cases() {
    // Without the bundled page there is no set of sent names, so no direction can be checked, and
    // this is reported as a fail rather than a skip.
    auto page = HubPageSource::bundledPage();
    if (!page) {
        return {{"bridge contract", "n/a", [] {
                     return SelfTestOutcome::fail(
                         "bundled ondira_hub.html not found \u2014 cannot run any "
                         "bridge-contract check");
                 }}};
    }
    const auto sent = HubPageSource::postedMessages(*page);
    // A missing repo root is reported as a skip. A tree that exists but whose dispatcher cannot be
    // read or parsed falls through to the fail below.
    if (!SelfTestSupport::repoRoot()) {
        return {{"bridge contract (HubWindow source scan)", "n/a", [] {
                     return SelfTestOutcome::skip(
                         "dev source tree not present next to this bundle \u2014 cannot "
                         "cross-check HubWindow");
                 }}};
    }
    auto source = SelfTestSupport::readRepoFile(HubPageSource::dispatcherFile);
    // An unreadable file leaves source empty, so scan stays empty too, and both cases end in the
    // same "could not parse" failure.
    auto scan = source ? HubPageSource::scanDispatcher(*source) : std::nullopt;
    if (!scan) {
        return {{"bridge contract (HubWindow source scan)", "n/a", [] {
                     return SelfTestOutcome::fail(std::string("could not parse ") + HubPageSource::dispatcherFile +
                                                  "'s message dispatcher (HubBridge::handleMessage)");
                 }}};
    }
    // Copied into locals so the lambdas below capture plain values and do not depend on scan after
    // this function returns.
    const auto handled = scan->handlers;
    const bool logsUnhandled = scan->logsUnhandled;
    return {
        {"every act() message of the hub page has a matching handler in the host program",
         "a new page button that sends a new message without a matching exact-word or prefix handler in the "
         "dispatcher fails this: the class of fault in which two dead buttons were shipped",
         [sent, handled] {
             // Lists the names the page posts that no handler covers; an empty result passes.
             const auto missing = minus(sent, handled);
             if (missing.empty()) return SelfTestOutcome::pass();
             return SelfTestOutcome::fail("ondira_hub.html sends these messages with no handler in the host program: " +
                                          HubPageSource::joined(missing));
         }},
        {"every handler of the host program is reached by the hub page (reverse direction)",
         "deleting the page's call site of a message while its handler stays leaves dead handler code; the check has "
         "no allow-list, so a dead handler cannot hide behind one",
         [sent, handled] {
             // The same difference with the operands swapped, so a handler that nothing sends
             // fails here even when the forward check passes.
             const auto unreached = minus(handled, sent);
             if (unreached.empty()) return SelfTestOutcome::pass();
             return SelfTestOutcome::fail(
                 "the host program handles these messages but ondira_hub.html never sends "
                 "them: " +
                 HubPageSource::joined(unreached));
         }},
        {"unhandled bridge messages are logged, not silently dropped",
         "without the logging branch for unmatched messages, a misspelt or future message would vanish without any "
         "diagnostic trace",
         [logsUnhandled] {
             // Reads only the flag that scanDispatcher set; the failure text names the log string
             // that was looked for.
             if (logsUnhandled) return SelfTestOutcome::pass();
             return SelfTestOutcome::fail(std::string("no '") + HubPageSource::unhandledLog +
                                          "' branch found in HubBridge::handleMessage");
         }},
    };
}

}  // namespace BridgeContractSelfTests

// Hands the cases function, not its result, to the suite macro under the name BridgeContract.
ONDIRA_SELFTEST_SUITE("BridgeContract", BridgeContractSelfTests::cases);
