// The integration layer's protected opener: opens PLM objects with their
// completion into the session and a roots bag.
//
//   QORAdpProtectedOpener opener(QORAdpProtectedCompletionParametersFactory::Authoring(), nullptr);
//   opener.AddElement(identificator);
//   QOROmbLoadingModeRuleSet rules;
//   rules.ApplyPredefinedRules(QorLoadAll);
//   QORPLMComponentData data;
//   opener.CompleteAndOpen(data, bag, rules);
//
// Thread safety: an opener is used by one thread at a time.
#pragma once

#include <vector>

#include "component/QORBaseUnknown.h"
#include "plm/QOROmbLifeCycleRootsBag.h"
#include "plm/QORPLMID.h"
#include "plm/QORPLMSpaceServices.h"

// What an open completes each element with (QORPLMCompletion flags).
class QOR_PLATFORM_EXPORT QORAdpProtectedCompletionParameters {
 public:
  explicit QORAdpProtectedCompletionParameters(int completion) : _completion(completion) {}
  int Completion() const { return _completion; }

 private:
  int _completion;
};

class QOR_PLATFORM_EXPORT QORAdpProtectedCompletionParametersFactory {
 public:
  // Authoring: the element with everything it aggregates, instances and
  // references, recursively.
  static QORAdpProtectedCompletionParameters Authoring();
  // The element alone.
  static QORAdpProtectedCompletionParameters ElementOnly();
};

// Receives the opener's errors; the platform's opener reports through the
// result codes when none is given.
class QOR_PLATFORM_EXPORT QORIAdpErrorMonitor : public QORBaseUnknown {
 public:
  static const QORIID& IID();
  virtual void OnOpenError(const QORPLMID& plmid, HRESULT hr) = 0;
};

// Predefined loading modes.
enum PredifinedLoadMode {
  QorLoadUnset = 0,
  QorLoadAll = 1,  // load every completed object into memory
};

class QOR_PLATFORM_EXPORT QOROmbLoadingModeRuleSet {
 public:
  // Returns S_OK, or E_INVALIDARG for a mode this platform does not know
  // (the rule set is then unchanged).
  HRESULT ApplyPredefinedRules(int mode);
  int Mode() const { return _mode; }

 private:
  int _mode = QorLoadUnset;
};

// Data given to the components an open creates. The session's objects are
// read from the store as they are, so the platform's open takes no data:
// only an empty one is accepted.
class QOR_PLATFORM_EXPORT QORPLMComponentData {
 public:
  bool IsEmpty() const { return true; }
};

class QOR_PLATFORM_EXPORT QORAdpProtectedOpener {
 public:
  // "monitor" may be null; the opener keeps a reference to it.
  QORAdpProtectedOpener(const QORAdpProtectedCompletionParameters& parameters,
                        QORIAdpErrorMonitor* monitor);
  ~QORAdpProtectedOpener();
  QORAdpProtectedOpener(const QORAdpProtectedOpener&) = delete;
  QORAdpProtectedOpener& operator=(const QORAdpProtectedOpener&) = delete;

  // Adds an element to open. Returns S_OK, or E_INVALIDARG for a null
  // identificator or one naming the null PLMID.
  HRESULT AddElement(QORIAdpPLMIdentificator* identificator);

  // Loads each element and its completion into the session space (objects
  // held already are not loaded again) and inserts each element into "bag".
  // Returns S_OK; E_FAIL when no element was added or the rule set has no
  // mode; QOR_E_PLM_NOT_FOUND or a store failure code for the first element
  // that cannot be loaded (elements before it stay opened).
  HRESULT CompleteAndOpen(QORPLMComponentData& data, QOROmbLifeCycleRootsBag& bag,
                          QOROmbLoadingModeRuleSet& rules);

 private:
  QORAdpProtectedCompletionParameters _parameters;
  QORIAdpErrorMonitor* _pMonitor;
  std::vector<QORPLMID> _elements;
};
