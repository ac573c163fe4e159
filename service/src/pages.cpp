/*
 * Builds the browser pages as HTML strings. Each page function assembles a body and passes it to
 * frame, which adds the head, styles and navigation links shared by every page. Text from requests
 * or from stored account data goes through escape before it enters the markup; fixed markup is
 * written out as it stands. The data comes from State, either as a copied pending code or as the
 * JSON objects State::me, State::usage and the device list produce.
 */
#include "service/src/pages.hpp"

#include <cstdio>

namespace service::pages {

namespace {

// Formats an amount with exactly two decimals, so 3.1 becomes "3.10" and 12.456 becomes "12.46".
std::string money(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    return buf;
}

// The title is escaped here, but the body is inserted unchanged, so every caller must escape any
// variable text in the body it passes.
std::string frame(std::string_view title, const std::string& body) {
    return R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>)" +
           escape(title) + R"( · Corvanta Dudo (development)</title>
<meta name="viewport" content="width=device-width, initial-scale=1">
<style>
body { font: 15px/1.5 system-ui, sans-serif; max-width: 720px; margin: 48px auto; padding: 0 24px; color: #1d1b26; }
h1 { font-size: 24px; }
.code { font: 600 32px ui-monospace, monospace; letter-spacing: .12em; padding: 16px 24px; border: 1px solid #d8d4e6; border-radius: 12px; display: inline-block; }
button { font: inherit; padding: 8px 20px; border-radius: 8px; border: 1px solid #6b5bd2; cursor: pointer; margin-right: 8px; }
button.primary { background: #6b5bd2; color: white; }
table { border-collapse: collapse; width: 100%; } td, th { text-align: left; padding: 4px 8px; border-bottom: 1px solid #eee; }
.notice { padding: 12px 16px; background: #f3f0ff; border-radius: 8px; }
nav a { margin-right: 16px; }
</style></head><body>
<nav><a href="/dashboard">Dashboard</a><a href="/dashboard/usage">Usage</a><a href="/dashboard/connect">Connect</a></nav>
)" + body + R"(
</body></html>
)";
}

}  // namespace

// Replaces the five characters that carry meaning in HTML. Quotes are replaced as well, so the
// result can also sit inside a quoted attribute value, as the hidden code field in device does.
// Every other byte is copied unchanged, so multi-byte UTF-8 passes through intact.
std::string escape(std::string_view text) {
    std::string out;
    for (char c : text) {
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

// Picks one of three pages: no code found gives the entry form, plus a line naming the typed code
// if one was typed; a code that is no longer pending gives only the notice; a pending code gives
// the approve-or-deny form.
std::string device(const std::optional<PendingCode>& code, const std::string& typed,
                   const std::string& email, const std::string& notice) {
    std::string body = "<h1>Sign in a computer</h1>\n";
    if (!notice.empty()) body += "<p class=\"notice\">" + escape(notice) + "</p>\n";
    if (!code) {
        if (!typed.empty())
            body += "<p>No sign-in is waiting for the code " + escape(typed) + ".</p>\n";
        body += R"(<form method="get" action="/device"><p>Enter the code shown on your computer:</p>
<input name="code" autocomplete="off" autofocus> <button class="primary">Continue</button></form>)";
        return frame("Sign in", body);
    }
    // The generic message is added only when the caller supplied no notice, so a page shown after
    // a POST never carries two notices.
    if (code->status != PendingCode::Status::pending) {
        if (notice.empty())
            body += "<p class=\"notice\">This code has already been used or has expired.</p>\n";
        return frame("Sign in", body);
    }
    body += "<p>Check that your computer shows this code:</p>\n<p class=\"code\">" +
            escape(code->user_code) + "</p>\n";
    if (!code->client_name.empty()) body += "<p>Computer: " + escape(code->client_name) + "</p>\n";
    body += "<p>You are signing in as <b>" + escape(email) + "</b>.</p>\n";
    // The two buttons share the name "decision", so the posted form carries only the value of the
    // button that was pressed; the server treats anything other than "deny" as approval.
    body +=
        "<form method=\"post\" action=\"/device\"><input type=\"hidden\" name=\"code\" value=\"" +
        escape(code->user_code) +
        "\"><button class=\"primary\" name=\"decision\" value=\"approve\">Approve</button>"
        "<button name=\"decision\" value=\"deny\">Deny</button></form>\n";
    return frame("Sign in", body);
}

// The header line appears only when me has a "user" member; State::me returns an empty object for
// an unknown email, so the table can appear with no header line above it.
std::string dashboard(const Json& me, const Json& devices) {
    std::string body = "<h1>Dashboard</h1>\n";
    if (me.contains("user")) {
        body += "<p>" + escape(me["user"].value("name", "")) + " &lt;" +
                escape(me["user"].value("email", "")) + "&gt;";
        if (me.contains("organization")) {
            body += " · " + escape(me["organization"].value("name", ""));
        }
        body += "</p>\n";
    }
    body +=
        "<h2>Devices</h2><table><tr><th>Name</th><th>Id</th><th>Created</th><th>Status</th></tr>\n";
    // Missing fields show as empty cells, and a device with no "revoked" member is listed as
    // active.
    for (auto& d : devices) {
        body += "<tr><td>" + escape(d.value("name", "")) + "</td><td>" + escape(d.value("id", "")) +
                "</td><td>" + escape(d.value("createdAt", "")) + "</td><td>" +
                (d.value("revoked", false) ? "revoked" : "active") + "</td></tr>\n";
    }
    body += "</table>\n";
    return frame("Dashboard", body);
}

// The totals come from the usage object's own "spendUsd" and "requests" members rather than from
// adding up the rows, and the rows appear in the order given, which State::usage puts oldest
// first.
std::string usage(const Json& me, const Json& usage) {
    std::string body = "<h1>Usage</h1>\n";
    if (me.contains("user")) body += "<p>" + escape(me["user"].value("email", "")) + "</p>\n";
    body += "<p>Last 30 days: $" + money(usage.value("spendUsd", 0.0)) + " over " +
            std::to_string(usage.value("requests", 0LL)) + " requests.</p>\n";
    body += "<table><tr><th>Date</th><th>Spend (USD)</th><th>Requests</th></tr>\n";
    for (auto& row : usage["daily"]) {
        body += "<tr><td>" + escape(row.value("date", "")) + "</td><td>" +
                money(row.value("spendUsd", 0.0)) + "</td><td>" +
                std::to_string(row.value("requests", 0LL)) + "</td></tr>\n";
    }
    body += "</table>\n";
    return frame("Usage", body);
}

// Shows the gateway base URLs for both wire formats, both built from the address the server is
// listening on; the OpenAI one ends in "/v1" and the Anthropic one does not.
std::string connect(const std::string& base_url) {
    std::string body = "<h1>Connect your tools</h1>\n";
    body +=
        "<p>Turn Claude Code and Codex on in Corvanta Dudo, and they use the organisation's "
        "gateway.</p>\n";
    body +=
        "<h2 id=\"terminal\">Terminal tools</h2>\n<p>Open a terminal tool from Corvanta Dudo, or "
        "point it at the gateway yourself:</p>\n<pre>export ANTHROPIC_BASE_URL=" +
        escape(base_url) + "/gateway/anthropic\nexport OPENAI_BASE_URL=" + escape(base_url) +
        "/gateway/openai/v1</pre>\n";
    return frame("Connect", body);
}

}  // namespace service::pages
