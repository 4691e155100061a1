// Pieces shared by the web services of the helper.
#pragma once

#include "http/QORHttpClient.h"
#include "system/QORUnicodeString.h"

namespace QORTyxWeb {

// Adds the header lines of a JSON request, in this order: Accept,
// Content-Type, SecurityContext and, when "csrfToken" is not null, the CSRF
// token line. Each call's result is not examined: a refused line fails the
// request, which shows in its download.
void AddJsonHeaders(QORHttpClient& client, const QORUnicodeString& securityContext,
                    const QORUnicodeString* csrfToken);

// The file-name part of "path" (no folder).
QORUnicodeString FileNameOf(const QORUnicodeString& path);

// Prints a failure line of the web services on standard output, as given
// (it begins with a line break and ends without one).
void PrintFailure(const char* line);

// "text" with every byte of its UTF-8 form outside RFC 3986's unreserved set
// written as %XX, for use as a query value.
QORUnicodeString PercentEncode(const QORUnicodeString& text);

}  // namespace QORTyxWeb
