#pragma once
// The JSON forms of the service's records, with the keys the CLI reads.

#include <string>
#include <string_view>

#include "json.hpp"
#include "store.hpp"

namespace devservice {

// Text bodies travel as JSON strings; anything else as base64.
bool isTextBody(std::string_view body);

qz::json::Value outcomeJSON(const Outcome& o);
qz::json::Value endpointJSON(const Endpoint& e, const std::string& base);
qz::json::Value summaryJSON(const StoredRequest& r);
qz::json::Value detailJSON(const StoredRequest& r, const Endpoint* ep, const std::string& base,
                           bool reveal);
// {"error": msg} and, when notInvited, "not_invited": true.
std::string errorBody(std::string_view msg, bool notInvited = false);

}  // namespace devservice
