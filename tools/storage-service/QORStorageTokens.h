// CSRF tokens of the storage service, kept in memory only (a restart ends
// them): each is bound to one security context and lives a fixed time.
//
// Memory is bounded: at most "maxPerContext" live tokens per context and
// "maxTotal" in all; a token issued beyond either drops the oldest one (of its
// context, or of all). Issuing and finding take logarithmic time; expired
// tokens are dropped as new ones are issued.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

class QORCsrfTokens {
 public:
  QORCsrfTokens(int lifeSeconds, size_t maxTotal, size_t maxPerContext);

  // A fresh random token for "context", issued at second "now".
  std::string Issue(const std::string& context, int64_t now);
  // True with the token's context and the second at which it expires when
  // "token" is known and alive at second "now".
  bool Find(const std::string& token, int64_t now, std::string& context, int64_t& expires);
  // The number of tokens held (the expired ones not yet dropped included).
  size_t Size();

 private:
  using Contexts = std::map<std::string, std::deque<uint64_t>>;  // serials in issue order
  struct Entry {
    Contexts::iterator context;
    int64_t expires;
    uint64_t serial;
  };

  void Drop(uint64_t serial);

  int _life;
  size_t _maxTotal;
  size_t _maxPerContext;
  std::mutex _mutex;
  uint64_t _serial = 0;
  std::map<std::string, Entry> _tokens;  // by token
  // Every token lives as long, so issue order is expiry order.
  std::map<uint64_t, std::string> _order;  // serial -> token
  Contexts _contexts;
};
