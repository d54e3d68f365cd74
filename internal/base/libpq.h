// libpq is loaded when a PostgreSQL store is first opened, never at start-up: it brings some twenty
// libraries of its own (Kerberos, LDAP, TLS) that every command on an SQLite store would otherwise
// load. The functions are called through the table below; the build links no libpq.
#pragma once

#include <libpq-fe.h>

#include "internal/base/error.h"

namespace tunnelsmith::base {

// The libpq functions the program calls, under their own names.
struct Libpq {
  decltype(&::PQconninfoParse) PQconninfoParse = nullptr;
  decltype(&::PQfreemem) PQfreemem = nullptr;
  decltype(&::PQconninfoFree) PQconninfoFree = nullptr;
  decltype(&::PQconnectdbParams) PQconnectdbParams = nullptr;
  decltype(&::PQsetNoticeProcessor) PQsetNoticeProcessor = nullptr;
  decltype(&::PQstatus) PQstatus = nullptr;
  decltype(&::PQerrorMessage) PQerrorMessage = nullptr;
  decltype(&::PQfinish) PQfinish = nullptr;
  decltype(&::PQexecParams) PQexecParams = nullptr;
  decltype(&::PQexec) PQexec = nullptr;
  decltype(&::PQresultStatus) PQresultStatus = nullptr;
  decltype(&::PQresultErrorField) PQresultErrorField = nullptr;
  decltype(&::PQresultErrorMessage) PQresultErrorMessage = nullptr;
  decltype(&::PQclear) PQclear = nullptr;
  decltype(&::PQnfields) PQnfields = nullptr;
  decltype(&::PQfname) PQfname = nullptr;
  decltype(&::PQntuples) PQntuples = nullptr;
  decltype(&::PQgetisnull) PQgetisnull = nullptr;
  decltype(&::PQftype) PQftype = nullptr;
  decltype(&::PQgetvalue) PQgetvalue = nullptr;
  decltype(&::PQgetlength) PQgetlength = nullptr;
  decltype(&::PQcmdStatus) PQcmdStatus = nullptr;
  decltype(&::PQcmdTuples) PQcmdTuples = nullptr;
  decltype(&::PQtransactionStatus) PQtransactionStatus = nullptr;
};

// Loads libpq now unless it is loaded already (any thread; once per process). The error (kind
// kUnavailable) says why it cannot be: "cannot load libpq: libpq.so.5: cannot open shared object
// file: No such file or directory".
Result<const Libpq*> LoadLibpq();

}  // namespace tunnelsmith::base
