// A fresh PLM store in a temporary folder, with QOR_PLM_STORE pointing at it
// for the scope, and helpers that write its rows.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "QORTestStores.h"
#include "QORTestSupport.h"
#include "plm/QORPLMSpaceServices.h"
#include "store/QORPLMStore.h"

class QORStoreFixture {
 public:
  QORStoreFixture() : _name(QORTestStoreName(_dir)), _env("QOR_PLM_STORE", _name.c_str()) {
    std::string error;
    EXPECT_HR(S_OK, QORPLMStore::Open(_name, store, &error)) << error;
  }

  void AddObject(const std::string& id, const std::string& type, const std::string& name,
                 const std::string& origin = "package") {
    QORPLMStore::Statement st(*store,
                              "INSERT INTO plm_objects (physical_id, type, name, origin) "
                              "VALUES (?, ?, ?, ?)");
    st.Bind(1, id).Bind(2, type).Bind(3, name).Bind(4, origin);
    EXPECT_HR(S_OK, st.Run()) << store->LastError();
  }

  void AddLink(const std::string& parent, const std::string& child, const std::string& kind,
               int position) {
    QORPLMStore::Statement st(*store,
                              "INSERT INTO plm_links (parent_id, child_id, kind, position) "
                              "VALUES (?, ?, ?, ?)");
    st.Bind(1, parent).Bind(2, child).Bind(3, kind).Bind(4, static_cast<int64_t>(position));
    EXPECT_HR(S_OK, st.Run()) << store->LastError();
  }

  void AddMapping(const std::string& externalId, const std::string& id, bool complete,
                  const std::string& environment = "OrvaneFakeInternalContext",
                  const std::string& type = "KVDXXML") {
    QORPLMStore::Statement st(*store,
                              "INSERT INTO mappings (component_type, external_id, physical_id, "
                              "complete, environment) VALUES (?, ?, ?, ?, ?)");
    st.Bind(1, type)
        .Bind(2, externalId)
        .Bind(3, id)
        .Bind(4, static_cast<int64_t>(complete ? 1 : 0))
        .Bind(5, environment);
    EXPECT_HR(S_OK, st.Run()) << store->LastError();
  }

  const QORTempDir& dir() const { return _dir; }

 private:
  QORTempDir _dir;
  std::string _name;
  QORScopedEnv _env;

 public:
  // Declared last: closed before the folder goes.
  std::unique_ptr<QORPLMStore> store;
};

// The physical identifiers of the objects in this process's session space,
// in the order they were loaded.
inline std::vector<std::string> QORSessionIds() {
  QORIPLMSpace* space = nullptr;
  QORPLMSpaceServices::GetResolutionSpace(space, QORIPLMSpace::QorResolution,
                                          QORPLMSpaceServices::QorDuvra);
  std::vector<std::string> ids;
  if (!space) return ids;
  QORListPtrQORIPLMComponent objects;
  space->ListObjects(objects);
  for (int i = 1; i <= objects.Size(); ++i) {
    QORPLMID plmid;
    objects[i]->GetPLMID(plmid);
    ids.push_back(plmid.PhysicalId());
  }
  space->Release();
  return ids;
}
