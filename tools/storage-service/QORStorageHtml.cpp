#include "QORStorageHtml.h"

#include <algorithm>

#include "QORHttpServer.h"

namespace {

const char kContentSecurityPolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

}  // namespace

std::string QORHtmlEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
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
        out.push_back(c);
    }
  }
  return out;
}

std::string QORUrlEncode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

namespace {

// As an HTML form encodes: a "+" is a blank (a "+" typed is sent as %2B).
std::string FormDecode(std::string text) {
  std::replace(text.begin(), text.end(), '+', ' ');
  return QORPercentDecode(text);
}

}  // namespace

std::string QORQueryValue(const std::string& target, const std::string& name) {
  size_t start = target.find('?');
  if (start == std::string::npos) return std::string();
  std::string query = target.substr(start + 1, target.find('#', start) - start - 1);
  for (size_t at = 0; at <= query.size();) {
    size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    std::string pair = query.substr(at, end - at);
    size_t equals = pair.find('=');
    if (FormDecode(pair.substr(0, equals)) == name)
      return equals == std::string::npos ? std::string() : FormDecode(pair.substr(equals + 1));
    at = end + 1;
  }
  return std::string();
}

std::string QORGroupedNumber(int64_t value) {
  std::string digits = std::to_string(value < 0 ? -value : value);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return value < 0 ? "-" + out : out;
}

std::string QORReadableTime(const std::string& iso) {
  // 2026-12-24T08:15:02.123Z
  if (iso.size() < 19 || iso[10] != 'T' || iso.back() != 'Z') return iso;
  return iso.substr(0, 10) + " " + iso.substr(11, 8) + " UTC";
}

std::string QORObjectHref(const std::string& id) { return "/objects/" + QORUrlEncode(id); }

void QORSetPageHeaders(QORHttpResponse& res) {
  res.SetHeader("Content-Security-Policy", kContentSecurityPolicy);
  res.SetHeader("X-Content-Type-Options", "nosniff");
}

void QORAnswerPage(QORHttpResponse& res, int status, const std::string& title,
                   const std::string& content, const std::vector<std::string>& scripts) {
  std::string html =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>" +
      QORHtmlEscape(title) +
      " &middot; QORTyx store</title>\n"
      "<link rel=\"icon\" href=\"/assets/icon.svg\" type=\"image/svg+xml\">\n"
      "<link rel=\"stylesheet\" href=\"/assets/style.css\">\n";
  for (const std::string& script : scripts)
    html += "<script src=\"" + QORHtmlEscape(script) + "\" defer></script>\n";
  html +=
      "</head>\n<body>\n<header class=\"bar\"><a class=\"home\" href=\"/\">QORTyx store</a>"
      "</header>\n<main>\n" +
      content + "</main>\n</body>\n</html>\n";
  res.status = status;
  res.SetContent(html, "text/html; charset=utf-8");
  QORSetPageHeaders(res);
}

void QORAnswerPageError(QORHttpResponse& res, int status, const std::string& heading,
                        const std::string& text) {
  QORAnswerPage(res, status, heading,
                "<h1>" + QORHtmlEscape(heading) + "</h1>\n<p class=\"problem\">" +
                    QORHtmlEscape(text) + "</p>\n<p><a href=\"/\">All objects</a></p>\n");
}
