// The verification page behind verify_url: a plain form on which a person approves or denies
// a sign-in code for one of the service's accounts.

#include "impl.hpp"

namespace devservice {

namespace {

// Escapes in a single pass, so the ampersand of an entity just written is not escaped again: a<b
// becomes a&lt;b. Both quote characters are covered, which lets the result stand inside attribute
// values too.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The title is escaped here, but inner is inserted as markup, so callers must escape any text they
// put in it.
Response page(unsigned status, const std::string& title, const std::string& inner) {
  return textResponse(status,
                      "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>" +
                          htmlEscape(title) + "</title></head>\n<body>\n<h1>" + htmlEscape(title) +
                          "</h1>\n" + inner + "</body></html>\n",
                      "text/html; charset=utf-8");
}

}  // namespace

// GET shows the form and POST takes its submission; both use the same path.
Response Service::Impl::devicePage(const Request& req, std::string_view query) {
  if (req.method() == http::verb::post) {
    const std::string& form = req.body();
    // The form body has the same name=value&name=value shape as a query string, so queryParam
    // reads it. A missing field becomes empty.
    const std::string code = queryParam(form, "code").value_or("");
    const std::string email = queryParam(form, "email").value_or("");
    const std::string decision = queryParam(form, "decision").value_or("");
    // Rejected before the lock is taken, so a form without a valid decision changes nothing.
    if (decision != "approve" && decision != "deny") {
      return page(400, "Sign-in", "<p>Choose Approve or Deny.</p>\n");
    }
    // The lock must be held for decideLocked, the same call that the control API's /device makes.
    auto lk = store.lock();
    if (auto st = decideLocked(code, decision, email); !st) {
      return page(400, "Sign-in", "<p>" + htmlEscape(st.error().msg) + "</p>\n");
    }
    return page(200, decision == "approve" ? "Signed in" : "Sign-in denied",
                "<p>You can close this tab and return to the terminal.</p>\n");
  }
  if (req.method() != http::verb::get) return errorResponse(405, "method not allowed");
  const std::string code = queryParam(query, "code").value_or("");
  std::string accounts;
  {
    // The lock covers only the building of the option list; the page is put together after its
    // release.
    auto lk = store.lock();
    for (const Account& a : store.accounts()) {
      accounts +=
          "<option value=\"" + htmlEscape(a.email) + "\">" + htmlEscape(a.email) + "</option>";
    }
  }
  // Both buttons are named decision and a browser sends only the one pressed, so the POST carries
  // either decision=approve or decision=deny.
  return page(200, "Confirm sign-in",
              "<form method=\"post\" action=\"/device\">\n"
              "<p><label>Code <input name=\"code\" value=\"" +
                  htmlEscape(code) +
                  "\"></label></p>\n"
                  "<p><label>Account <select name=\"email\">" +
                  accounts +
                  "</select></label></p>\n"
                  "<p><button name=\"decision\" value=\"approve\">Approve</button>\n"
                  "<button name=\"decision\" value=\"deny\">Deny</button></p>\n"
                  "</form>\n");
}

}  // namespace devservice
