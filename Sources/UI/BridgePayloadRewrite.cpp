/*
 * Turns the rewrite client's outcome and availability into the JSON objects the page receives,
 * adding "remedy" only when it is non-empty.
 */
#include "UI/BridgePayload.h"

namespace BridgePayload {

json rewriteResult(const std::string& reqId, const std::string& mode, long long ms,
                   const PolishService::RewriteOutcome& outcome) {
    json answer{{"reqId", reqId}, {"mode", mode}, {"ms", ms}, {"ok", outcome.isSuccess()}};
    // Exactly one of "text" or "err" is set, so the page reads the key that "ok" selects.
    answer[outcome.isSuccess() ? "text" : "err"] = outcome.value;
    if (outcome.isFailure() && !outcome.remedy.empty()) answer["remedy"] = outcome.remedy;
    return answer;
}

json rewriteAvailability(const PolishService::Availability& availability) {
    json answer{{"available", availability.available}, {"reason", availability.reason}};
    if (!availability.remedy.empty()) answer["remedy"] = availability.remedy;
    return answer;
}

}  // namespace BridgePayload
