// A libcurl handle kept alive to a running QORBenchService, sending the
// service's credential, for the benchmarks that time its pages.
#pragma once

#include <curl/curl.h>

#include <string>

#include "QORBenchService.h"

class QORBenchPages {
 public:
  QORBenchPages() = default;
  ~QORBenchPages() {
    if (_curl) curl_easy_cleanup(_curl);
    curl_slist_free_all(_credential);
  }
  QORBenchPages(const QORBenchPages&) = delete;
  QORBenchPages& operator=(const QORBenchPages&) = delete;

  // Opens the handle to "service", which has started.
  bool Open(const QORBenchService& service) {
    _curl = curl_easy_init();
    if (!_curl) return false;
    _url = service.Url();
    _credential = curl_slist_append(nullptr, service.AuthorizationLine().c_str());
    curl_easy_setopt(_curl, CURLOPT_HTTPHEADER, _credential);
    return true;
  }
  // One GET of "path"; false unless it answers 200.
  bool Get(const std::string& path, std::string& body) {
    body.clear();
    curl_easy_setopt(_curl, CURLOPT_URL, (_url + path).c_str());
    curl_easy_setopt(
        _curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t, size_t n, void* to) {
          static_cast<std::string*>(to)->append(data, n);
          return n;
        });
    curl_easy_setopt(_curl, CURLOPT_WRITEDATA, &body);
    long status = 0;
    return curl_easy_perform(_curl) == CURLE_OK &&
           curl_easy_getinfo(_curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
  }

 private:
  CURL* _curl = nullptr;
  curl_slist* _credential = nullptr;
  std::string _url;
};
