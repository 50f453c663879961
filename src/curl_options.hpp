#pragma once
// The libcurl settings that every connection to the service shares, the REST calls' and the
// tunnel's: one trust, one proxy decision and one proxy sign-in.

#include <curl/curl.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy.hpp"

namespace qz {

// TLS through the trust unit's store: libcurl loads no CA of its own.
void setTrustStore(CURL* h);

// Through via (direct when none), signing in to it as the user can: with the credentials of
// its URL by the strongest method it offers, or else with the user's own login.
void setProxy(CURL* h, const std::optional<proxy::Proxy>& via);

// The sign-in schemes that the proxy's 407 answer on h offered, as libcurl noted them.
std::vector<std::string> proxySchemes(CURL* h);

// After a transfer on h through via toward target ("host:port"): the proxy's refusal worded
// as the proxy's, or nothing when it let the transfer through. answerStatus: the status of
// the answer that came through it, if any (a proxy asks for credentials in one too).
std::optional<std::string> proxyRefusal(CURL* h, const proxy::Proxy& via, std::string_view target,
                                        int answerStatus);

}  // namespace qz
