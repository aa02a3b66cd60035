// The server talks to libpq only when the database is PostgreSQL, yet linking it maps libpq and
// everything it pulls in (GnuTLS, p11-kit, Kerberos, LDAP, SASL: about 3 MiB of resident pages)
// into every process, SQLite ones included. So libpq is not linked: each of its functions below
// has libpq's own name and signature, and on first use loads libpq.so.5 and calls through to the
// library's function. Code written against libpq-fe.h compiles and links unchanged. The package
// still depends on libpq.
#include <dlfcn.h>
#include <libpq-fe.h>

#include <string>

#include "support/failure.hpp"

namespace korvel::db {
namespace {

// The versioned name of the library is what is opened and what error messages name, so the runtime
// package's library file is enough and the development symlink without a version is not needed.
constexpr const char* kLibpq = "libpq.so.5";

// Returns libpq's handle, loading it on the first call. The function-local static is initialised
// at most once even when threads race on the first call, and the handle is never closed, so every
// function pointer taken from it stays valid for the rest of the process.
void* libpq_handle() {
  // A failed load throws out of the initialiser, so the next call tries again.
  static void* const handle = [] {
    // RTLD_NOW resolves all of libpq's own references at load time, so a missing dependency fails
    // here with a message instead of at some later call. RTLD_LOCAL keeps libpq's symbols out of
    // the global scope seen by libraries loaded afterwards.
    void* h = dlopen(kLibpq, RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      // dlerror reports the most recent dl* failure and clears it, and may return null, which the
      // message below allows for.
      const char* why = dlerror();
      // The message names the library and dlopen's reason, for example a missing file or one of
      // its dependencies that cannot be found.
      throw support::Failure(std::string("cannot load the PostgreSQL client library ") + kLibpq + ": " +
                             (why ? why : "unknown error"));
    }
    return h;
  }();
  return handle;
}

// Looked up in libpq's own scope, never the process's: that would find the function below again.
template <class Fn>
Fn libpq_function(const char* name) {
  // The symbol name is the exported C name, as stringised by the macro below. Each forwarder's
  // first call goes through libpq_handle, so any of them may be the one that loads the library or
  // throws because it cannot.
  void* address = dlsym(libpq_handle(), name);
  if (!address) {
    // A name the installed library does not export ends here with an error naming both the library
    // and the function, thrown out of the forwarder that was called.
    throw support::Failure(std::string("the PostgreSQL client library ") + kLibpq + " has no function " + name);
  }
  // Converting dlsym's void* to a function pointer is only conditionally supported in C++, but
  // POSIX requires it to work for dlsym results. Fn is the exact type of the header's declaration.
  return reinterpret_cast<Fn>(address);
}

}  // namespace
}  // namespace korvel::db

// Defines one C-linkage function with libpq's name. decltype(&::name) takes the pointer type from
// libpq-fe.h, so parameters that do not match the header's declaration fail to compile instead of
// calling through the wrong type. The pointer is looked up on the first call and kept in a static.
// If the lookup throws, the static stays uninitialised and the next call tries again. "return real
// args" also works for void functions, because returning a void expression is allowed.
#define KORVEL_LIBPQ(ret, name, params, args)                                      \
  extern "C" ret name params {                                                     \
    static const auto real = korvel::db::libpq_function<decltype(&::name)>(#name); \
    return real args;                                                              \
  }

// Each line defines one forwarder: ret and params copy the header's declaration, and args passes
// the same parameters on in order. Only the functions listed here exist in the program. Because
// libpq is not on the link line, a libpq function called anywhere else has to be added here, or
// its call has no definition when the program is linked.
KORVEL_LIBPQ(PGconn*, PQconnectStart, (const char* conninfo), (conninfo))
KORVEL_LIBPQ(PGconn*, PQconnectStartParams, (const char* const* keywords, const char* const* values, int expand_dbname),
             (keywords, values, expand_dbname))
KORVEL_LIBPQ(PostgresPollingStatusType, PQconnectPoll, (PGconn * conn), (conn))
KORVEL_LIBPQ(PGconn*, PQconnectdb, (const char* conninfo), (conninfo))
KORVEL_LIBPQ(PGconn*, PQconnectdbParams, (const char* const* keywords, const char* const* values, int expand_dbname),
             (keywords, values, expand_dbname))
KORVEL_LIBPQ(void, PQfinish, (PGconn * conn), (conn))
KORVEL_LIBPQ(PQconninfoOption*, PQconndefaults, (), ())
KORVEL_LIBPQ(PQconninfoOption*, PQconninfoParse, (const char* conninfo, char** errmsg), (conninfo, errmsg))
KORVEL_LIBPQ(PQconninfoOption*, PQconninfo, (PGconn * conn), (conn))
KORVEL_LIBPQ(void, PQconninfoFree, (PQconninfoOption * connOptions), (connOptions))
KORVEL_LIBPQ(int, PQresetStart, (PGconn * conn), (conn))
KORVEL_LIBPQ(PostgresPollingStatusType, PQresetPoll, (PGconn * conn), (conn))
KORVEL_LIBPQ(void, PQreset, (PGconn * conn), (conn))
KORVEL_LIBPQ(PGcancel*, PQgetCancel, (PGconn * conn), (conn))
KORVEL_LIBPQ(void, PQfreeCancel, (PGcancel * cancel), (cancel))
KORVEL_LIBPQ(int, PQcancel, (PGcancel * cancel, char* errbuf, int errbufsize), (cancel, errbuf, errbufsize))
KORVEL_LIBPQ(char*, PQdb, (const PGconn* conn), (conn))
KORVEL_LIBPQ(char*, PQuser, (const PGconn* conn), (conn))
KORVEL_LIBPQ(char*, PQpass, (const PGconn* conn), (conn))
KORVEL_LIBPQ(char*, PQhost, (const PGconn* conn), (conn))
KORVEL_LIBPQ(char*, PQhostaddr, (const PGconn* conn), (conn))
KORVEL_LIBPQ(char*, PQport, (const PGconn* conn), (conn))
KORVEL_LIBPQ(char*, PQoptions, (const PGconn* conn), (conn))
KORVEL_LIBPQ(ConnStatusType, PQstatus, (const PGconn* conn), (conn))
KORVEL_LIBPQ(PGTransactionStatusType, PQtransactionStatus, (const PGconn* conn), (conn))
KORVEL_LIBPQ(const char*, PQparameterStatus, (const PGconn* conn, const char* paramName), (conn, paramName))
KORVEL_LIBPQ(int, PQprotocolVersion, (const PGconn* conn), (conn))
KORVEL_LIBPQ(int, PQserverVersion, (const PGconn* conn), (conn))
KORVEL_LIBPQ(char*, PQerrorMessage, (const PGconn* conn), (conn))
KORVEL_LIBPQ(int, PQsocket, (const PGconn* conn), (conn))
KORVEL_LIBPQ(int, PQbackendPID, (const PGconn* conn), (conn))
KORVEL_LIBPQ(PGpipelineStatus, PQpipelineStatus, (const PGconn* conn), (conn))
KORVEL_LIBPQ(int, PQconnectionNeedsPassword, (const PGconn* conn), (conn))
KORVEL_LIBPQ(int, PQconnectionUsedPassword, (const PGconn* conn), (conn))
KORVEL_LIBPQ(int, PQclientEncoding, (const PGconn* conn), (conn))
KORVEL_LIBPQ(int, PQsetClientEncoding, (PGconn * conn, const char* encoding), (conn, encoding))
KORVEL_LIBPQ(int, PQsslInUse, (PGconn * conn), (conn))
KORVEL_LIBPQ(void*, PQsslStruct, (PGconn * conn, const char* struct_name), (conn, struct_name))
KORVEL_LIBPQ(const char*, PQsslAttribute, (PGconn * conn, const char* attribute_name), (conn, attribute_name))
KORVEL_LIBPQ(const char* const*, PQsslAttributeNames, (PGconn * conn), (conn))
KORVEL_LIBPQ(void, PQinitSSL, (int do_init), (do_init))
KORVEL_LIBPQ(void, PQinitOpenSSL, (int do_ssl, int do_crypto), (do_ssl, do_crypto))
KORVEL_LIBPQ(int, PQgssEncInUse, (PGconn * conn), (conn))
KORVEL_LIBPQ(void*, PQgetgssctx, (PGconn * conn), (conn))
KORVEL_LIBPQ(PGVerbosity, PQsetErrorVerbosity, (PGconn * conn, PGVerbosity verbosity), (conn, verbosity))
KORVEL_LIBPQ(PGContextVisibility, PQsetErrorContextVisibility, (PGconn * conn, PGContextVisibility show_context),
             (conn, show_context))
KORVEL_LIBPQ(PQnoticeReceiver, PQsetNoticeReceiver, (PGconn * conn, PQnoticeReceiver proc, void* arg),
             (conn, proc, arg))
KORVEL_LIBPQ(PQnoticeProcessor, PQsetNoticeProcessor, (PGconn * conn, PQnoticeProcessor proc, void* arg),
             (conn, proc, arg))
KORVEL_LIBPQ(PGresult*, PQexec, (PGconn * conn, const char* query), (conn, query))
KORVEL_LIBPQ(PGresult*, PQexecParams,
             (PGconn * conn, const char* command, int nParams, const Oid* paramTypes, const char* const* paramValues,
              const int* paramLengths, const int* paramFormats, int resultFormat),
             (conn, command, nParams, paramTypes, paramValues, paramLengths, paramFormats, resultFormat))
KORVEL_LIBPQ(PGresult*, PQprepare,
             (PGconn * conn, const char* stmtName, const char* query, int nParams, const Oid* paramTypes),
             (conn, stmtName, query, nParams, paramTypes))
KORVEL_LIBPQ(PGresult*, PQexecPrepared,
             (PGconn * conn, const char* stmtName, int nParams, const char* const* paramValues, const int* paramLengths,
              const int* paramFormats, int resultFormat),
             (conn, stmtName, nParams, paramValues, paramLengths, paramFormats, resultFormat))
KORVEL_LIBPQ(int, PQsendQuery, (PGconn * conn, const char* query), (conn, query))
KORVEL_LIBPQ(int, PQsendQueryParams,
             (PGconn * conn, const char* command, int nParams, const Oid* paramTypes, const char* const* paramValues,
              const int* paramLengths, const int* paramFormats, int resultFormat),
             (conn, command, nParams, paramTypes, paramValues, paramLengths, paramFormats, resultFormat))
KORVEL_LIBPQ(int, PQsendPrepare,
             (PGconn * conn, const char* stmtName, const char* query, int nParams, const Oid* paramTypes),
             (conn, stmtName, query, nParams, paramTypes))
KORVEL_LIBPQ(int, PQsendQueryPrepared,
             (PGconn * conn, const char* stmtName, int nParams, const char* const* paramValues, const int* paramLengths,
              const int* paramFormats, int resultFormat),
             (conn, stmtName, nParams, paramValues, paramLengths, paramFormats, resultFormat))
KORVEL_LIBPQ(int, PQsetSingleRowMode, (PGconn * conn), (conn))
KORVEL_LIBPQ(PGresult*, PQgetResult, (PGconn * conn), (conn))
KORVEL_LIBPQ(int, PQisBusy, (PGconn * conn), (conn))
KORVEL_LIBPQ(int, PQconsumeInput, (PGconn * conn), (conn))
KORVEL_LIBPQ(int, PQenterPipelineMode, (PGconn * conn), (conn))
KORVEL_LIBPQ(int, PQexitPipelineMode, (PGconn * conn), (conn))
KORVEL_LIBPQ(int, PQpipelineSync, (PGconn * conn), (conn))
KORVEL_LIBPQ(int, PQsendFlushRequest, (PGconn * conn), (conn))
KORVEL_LIBPQ(PGnotify*, PQnotifies, (PGconn * conn), (conn))
KORVEL_LIBPQ(int, PQputCopyData, (PGconn * conn, const char* buffer, int nbytes), (conn, buffer, nbytes))
KORVEL_LIBPQ(int, PQputCopyEnd, (PGconn * conn, const char* errormsg), (conn, errormsg))
KORVEL_LIBPQ(int, PQgetCopyData, (PGconn * conn, char** buffer, int async), (conn, buffer, async))
KORVEL_LIBPQ(int, PQsetnonblocking, (PGconn * conn, int arg), (conn, arg))
KORVEL_LIBPQ(int, PQisnonblocking, (const PGconn* conn), (conn))
KORVEL_LIBPQ(int, PQisthreadsafe, (), ())
KORVEL_LIBPQ(PGPing, PQping, (const char* conninfo), (conninfo))
KORVEL_LIBPQ(PGPing, PQpingParams, (const char* const* keywords, const char* const* values, int expand_dbname),
             (keywords, values, expand_dbname))
KORVEL_LIBPQ(int, PQflush, (PGconn * conn), (conn))
KORVEL_LIBPQ(ExecStatusType, PQresultStatus, (const PGresult* res), (res))
KORVEL_LIBPQ(char*, PQresStatus, (ExecStatusType status), (status))
KORVEL_LIBPQ(char*, PQresultErrorMessage, (const PGresult* res), (res))
KORVEL_LIBPQ(char*, PQresultVerboseErrorMessage,
             (const PGresult* res, PGVerbosity verbosity, PGContextVisibility show_context),
             (res, verbosity, show_context))
KORVEL_LIBPQ(char*, PQresultErrorField, (const PGresult* res, int fieldcode), (res, fieldcode))
KORVEL_LIBPQ(int, PQntuples, (const PGresult* res), (res))
KORVEL_LIBPQ(int, PQnfields, (const PGresult* res), (res))
KORVEL_LIBPQ(int, PQbinaryTuples, (const PGresult* res), (res))
KORVEL_LIBPQ(char*, PQfname, (const PGresult* res, int field_num), (res, field_num))
KORVEL_LIBPQ(int, PQfnumber, (const PGresult* res, const char* field_name), (res, field_name))
KORVEL_LIBPQ(Oid, PQftable, (const PGresult* res, int field_num), (res, field_num))
KORVEL_LIBPQ(int, PQftablecol, (const PGresult* res, int field_num), (res, field_num))
KORVEL_LIBPQ(int, PQfformat, (const PGresult* res, int field_num), (res, field_num))
KORVEL_LIBPQ(Oid, PQftype, (const PGresult* res, int field_num), (res, field_num))
KORVEL_LIBPQ(int, PQfsize, (const PGresult* res, int field_num), (res, field_num))
KORVEL_LIBPQ(int, PQfmod, (const PGresult* res, int field_num), (res, field_num))
KORVEL_LIBPQ(char*, PQcmdStatus, (PGresult * res), (res))
KORVEL_LIBPQ(Oid, PQoidValue, (const PGresult* res), (res))
KORVEL_LIBPQ(char*, PQcmdTuples, (PGresult * res), (res))
KORVEL_LIBPQ(char*, PQgetvalue, (const PGresult* res, int tup_num, int field_num), (res, tup_num, field_num))
KORVEL_LIBPQ(int, PQgetlength, (const PGresult* res, int tup_num, int field_num), (res, tup_num, field_num))
KORVEL_LIBPQ(int, PQgetisnull, (const PGresult* res, int tup_num, int field_num), (res, tup_num, field_num))
KORVEL_LIBPQ(int, PQnparams, (const PGresult* res), (res))
KORVEL_LIBPQ(Oid, PQparamtype, (const PGresult* res, int param_num), (res, param_num))
KORVEL_LIBPQ(PGresult*, PQdescribePrepared, (PGconn * conn, const char* stmt), (conn, stmt))
KORVEL_LIBPQ(PGresult*, PQdescribePortal, (PGconn * conn, const char* portal), (conn, portal))
KORVEL_LIBPQ(int, PQsendDescribePrepared, (PGconn * conn, const char* stmt), (conn, stmt))
KORVEL_LIBPQ(int, PQsendDescribePortal, (PGconn * conn, const char* portal), (conn, portal))
KORVEL_LIBPQ(void, PQclear, (PGresult * res), (res))
KORVEL_LIBPQ(void, PQfreemem, (void* ptr), (ptr))
KORVEL_LIBPQ(PGresult*, PQmakeEmptyPGresult, (PGconn * conn, ExecStatusType status), (conn, status))
KORVEL_LIBPQ(PGresult*, PQcopyResult, (const PGresult* src, int flags), (src, flags))
KORVEL_LIBPQ(int, PQsetResultAttrs, (PGresult * res, int numAttributes, PGresAttDesc* attDescs),
             (res, numAttributes, attDescs))
KORVEL_LIBPQ(void*, PQresultAlloc, (PGresult * res, size_t nBytes), (res, nBytes))
KORVEL_LIBPQ(size_t, PQresultMemorySize, (const PGresult* res), (res))
KORVEL_LIBPQ(int, PQsetvalue, (PGresult * res, int tup_num, int field_num, char* value, int len),
             (res, tup_num, field_num, value, len))
KORVEL_LIBPQ(size_t, PQescapeStringConn, (PGconn * conn, char* to, const char* from, size_t length, int* error),
             (conn, to, from, length, error))
KORVEL_LIBPQ(char*, PQescapeLiteral, (PGconn * conn, const char* str, size_t len), (conn, str, len))
KORVEL_LIBPQ(char*, PQescapeIdentifier, (PGconn * conn, const char* str, size_t len), (conn, str, len))
KORVEL_LIBPQ(unsigned char*, PQescapeByteaConn,
             (PGconn * conn, const unsigned char* from, size_t from_length, size_t* to_length),
             (conn, from, from_length, to_length))
KORVEL_LIBPQ(unsigned char*, PQunescapeBytea, (const unsigned char* strtext, size_t* retbuflen), (strtext, retbuflen))
KORVEL_LIBPQ(int, PQlibVersion, (), ())
KORVEL_LIBPQ(char*, PQencryptPassword, (const char* passwd, const char* user), (passwd, user))
KORVEL_LIBPQ(char*, PQencryptPasswordConn, (PGconn * conn, const char* passwd, const char* user, const char* algorithm),
             (conn, passwd, user, algorithm))

#undef KORVEL_LIBPQ
