// The credentials that the platform presents to its own web services, as a
// platform presents its session: QORHttpClient adds the line
// "Authorization: Bearer KEY" to each request whose URL has the origin
// (scheme, host and port) of a service that it holds a key for, and to no
// other request. Knowing that costs no request: the keys are read from files.
//
// A credentials file holds one service a line: its base URL and its key,
// separated by blanks ("https://plm.example.test:8443 7c1f..."); empty lines
// and lines that begin with "#" are passed over, as are keys holding anything
// but printable ASCII. Where, read at each request (the first match counts):
//
//   - QOR_HTTP_CREDENTIALS: credentials files, or folders of them, separated
//     by ":" (the setting by which a client on another machine is handed the
//     file of a service it has no store in common with);
//   - the folder of the services of the platform's store (QORServiceFolder of
//     QORPLMStore::DefaultName()): beside a store file, where each run of a
//     storage service over that store writes its URLs and its key,
//     owner-only, so that a client that shares the service's store file
//     needs no step of its own. A store on a database server has no folder
//     beside it: there a service keeps its key in QOR_HOME, in the file of
//     its URL (QORServiceKeyFile), from one run to the next; a client on
//     another machine is handed a copy of that one file, through
//     QOR_HTTP_CREDENTIALS.
//
// In a folder, the names that begin with "." are passed over (files being
// written), and so is anything but a regular file. A file larger than 1 MiB
// is passed over whole.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <string>

#include "system/QORTypes.h"

// The folder beside the store "store" (a path; the folder goes beside the
// file itself when the path is a symbolic link, as SQLite's -wal and -shm
// files do) where the storage services of that store publish their runs:
// "STORE.services". For a store on a database server (a URL or a connection
// string), the folder "server-store.services" of QORHomeDirectory().
QOR_PLATFORM_EXPORT std::string QORServiceFolder(const std::string& store);

// The credentials file in which a storage service at "url" over the store
// "store" on a database server keeps its key (QORServiceFolder of "store",
// a name from the URL's origin: "http_127.0.0.1_8443"); "" when "url" is
// not an http or https URL.
QOR_PLATFORM_EXPORT std::string QORServiceKeyFile(const std::string& store, const std::string& url);

// "scheme://host:port" of an http or https URL, the scheme and host in lower
// case and the port always written (80 or 443 when the URL gives none); ""
// for any other text.
QOR_PLATFORM_EXPORT std::string QORUrlOrigin(const std::string& url);

// The key held for the service at "url" (its origin), or "" when none is.
QOR_PLATFORM_EXPORT std::string QORFindServiceKey(const std::string& url);
