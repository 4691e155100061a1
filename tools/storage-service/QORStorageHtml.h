// Building the store pages' HTML: escaping, links, the common layout and the
// header lines every page answer carries.
//
// Every text that comes from the store or the request goes through
// QORHtmlEscape (element content and double-quoted attribute values alike);
// every value put into a link goes through QORUrlEncode first.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct QORHttpResponse;

// "text" with &, <, >, " and ' replaced by character references.
std::string QORHtmlEscape(const std::string& text);

// "text" percent-encoded for a path segment or a query value: every byte
// but letters, digits and "-._~" becomes %XX.
std::string QORUrlEncode(const std::string& text);

// The value of the query parameter "name" of a request target
// ("/?q=a+b&page=2"), decoded as an HTML form sends it ("+" is a blank, %XX a
// byte); "" when absent. The first one counts when it is given twice.
std::string QORQueryValue(const std::string& target, const std::string& name);

// "1,234,567".
std::string QORGroupedNumber(int64_t value);

// A creation time of the store ("2026-12-24T08:15:02.123Z") as
// "2026-12-24 08:15:02 UTC"; other texts unchanged.
std::string QORReadableTime(const std::string& iso);

// The link to an object's page.
std::string QORObjectHref(const std::string& id);

// The header lines of every answer of the pages: a Content-Security-Policy
// that lets the page load only the service's own scripts, stylesheets and
// files (no inline script, no other origin, no framing), and
// X-Content-Type-Options: nosniff.
void QORSetPageHeaders(QORHttpResponse& res);

// Sets a whole HTML page: the layout around "content" (HTML), with the
// stylesheet and, in this order, the scripts named (paths of the service),
// and the page headers.
void QORAnswerPage(QORHttpResponse& res, int status, const std::string& title,
                   const std::string& content, const std::vector<std::string>& scripts = {});

// A page that says what went wrong, in words: "heading" and "text" are
// plain texts (escaped here).
void QORAnswerPageError(QORHttpResponse& res, int status, const std::string& heading,
                        const std::string& text);
