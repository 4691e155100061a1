#include "QORStorageTokens.h"

#include "QORStorageSupport.h"

QORCsrfTokens::QORCsrfTokens(int lifeSeconds, size_t maxTotal, size_t maxPerContext)
    : _life(lifeSeconds),
      _maxTotal(maxTotal < 1 ? 1 : maxTotal),
      _maxPerContext(maxPerContext < 1 ? 1 : maxPerContext) {}

void QORCsrfTokens::Drop(uint64_t serial) {
  auto order = _order.find(serial);
  if (order == _order.end()) return;
  auto token = _tokens.find(order->second);
  Contexts::iterator context = token->second.context;
  _tokens.erase(token);
  _order.erase(order);
  // A context's tokens leave in issue order, whichever limit drops them.
  std::deque<uint64_t>& serials = context->second;
  for (auto it = serials.begin(); it != serials.end(); ++it) {
    if (*it == serial) {
      serials.erase(it);
      break;
    }
  }
  if (serials.empty()) _contexts.erase(context);
}

std::string QORCsrfTokens::Issue(const std::string& context, int64_t now) {
  std::string token = QORRandomHex(32);
  std::lock_guard<std::mutex> lock(_mutex);
  while (!_order.empty() && _tokens.at(_order.begin()->second).expires <= now)
    Drop(_order.begin()->first);
  Contexts::iterator entry = _contexts.emplace(context, std::deque<uint64_t>()).first;
  if (entry->second.size() >= _maxPerContext) Drop(entry->second.front());
  if (_tokens.size() >= _maxTotal) Drop(_order.begin()->first);
  // Dropping may have removed the context's entry.
  entry = _contexts.emplace(context, std::deque<uint64_t>()).first;
  uint64_t serial = ++_serial;
  entry->second.push_back(serial);
  _tokens[token] = Entry{entry, now + _life, serial};
  _order[serial] = token;
  return token;
}

bool QORCsrfTokens::Find(const std::string& token, int64_t now, std::string& context,
                         int64_t& expires) {
  std::lock_guard<std::mutex> lock(_mutex);
  auto it = _tokens.find(token);
  if (it == _tokens.end() || it->second.expires <= now) return false;
  context = it->second.context->first;
  expires = it->second.expires;
  return true;
}

size_t QORCsrfTokens::Size() {
  std::lock_guard<std::mutex> lock(_mutex);
  return _tokens.size();
}
