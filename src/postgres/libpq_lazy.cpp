// libpq, loaded when the first connection is opened instead of at start-up:
// it pulls in a couple of dozen shared libraries (TLS, Kerberos, LDAP) whose
// loading would cost every run, and most runs never speak SQL. These
// definitions stand in for the few libpq entry points the program calls.
#include <libpq-fe.h>

#include <string>
#include <type_traits>

#include "support/dynlib.h"
#include "support/libraries.h"

namespace {

// The resolved entry points. error is empty exactly when every pointer was found, so one test of
// it covers them all.
struct Api {
  PGconn* (*connectdb)(const char*) = nullptr;
  ConnStatusType (*status)(const PGconn*) = nullptr;
  char* (*error_message)(const PGconn*) = nullptr;
  void (*finish)(PGconn*) = nullptr;
  PQnoticeProcessor (*set_notice_processor)(PGconn*, PQnoticeProcessor, void*) = nullptr;
  PGresult* (*exec_params)(PGconn*, const char*, int, const Oid*, const char* const*, const int*, const int*,
                           int) = nullptr;
  ExecStatusType (*result_status)(const PGresult*) = nullptr;
  char* (*result_error_field)(const PGresult*, int) = nullptr;
  int (*ntuples)(const PGresult*) = nullptr;
  int (*nfields)(const PGresult*) = nullptr;
  char* (*getvalue)(const PGresult*, int, int) = nullptr;
  int (*getisnull)(const PGresult*, int, int) = nullptr;
  void (*clear)(PGresult*) = nullptr;
  int (*send_query)(PGconn*, const char*) = nullptr;
  int (*socket)(const PGconn*) = nullptr;
  int (*consume_input)(PGconn*) = nullptr;
  int (*is_busy)(PGconn*) = nullptr;
  PGresult* (*get_result)(PGconn*) = nullptr;
  PGcancel* (*get_cancel)(PGconn*) = nullptr;
  int (*cancel)(PGcancel*, char*, int) = nullptr;
  void (*free_cancel)(PGcancel*) = nullptr;
  std::string error;
};

// Builds the table on the first call and returns the same one afterwards. Initialization of a
// local static runs once even with several threads, and a failed load is remembered, not retried.
const Api& api() {
  static const Api a = [] {
    // Static because the table holds bare addresses into the library, which must outlive this
    // lambda. It is constructed before the table is finished, so it is also destroyed after it.
    static vesk::DynamicLibrary lib(vesk::libraries::candidates(vesk::libraries::Library::Pq));
    Api r;
    auto bind = [&](const char* name, auto& fn) {
      // The cast takes its type from the member passed in, so the compiler cannot notice a name
      // bound to the wrong member. Each pair below has to agree with the libpq header.
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(lib.symbol(name));
      // The first failure is kept, and later ones do not overwrite its message.
      if (!fn && r.error.empty()) r.error = "loading libpq: " + lib.error();
    };
    bind("PQconnectdb", r.connectdb);
    bind("PQstatus", r.status);
    bind("PQerrorMessage", r.error_message);
    bind("PQfinish", r.finish);
    bind("PQsetNoticeProcessor", r.set_notice_processor);
    bind("PQexecParams", r.exec_params);
    bind("PQresultStatus", r.result_status);
    bind("PQresultErrorField", r.result_error_field);
    bind("PQntuples", r.ntuples);
    bind("PQnfields", r.nfields);
    bind("PQgetvalue", r.getvalue);
    bind("PQgetisnull", r.getisnull);
    bind("PQclear", r.clear);
    bind("PQsendQuery", r.send_query);
    bind("PQsocket", r.socket);
    bind("PQconsumeInput", r.consume_input);
    bind("PQisBusy", r.is_busy);
    bind("PQgetResult", r.get_result);
    bind("PQgetCancel", r.get_cancel);
    bind("PQcancel", r.cancel);
    bind("PQfreeCancel", r.free_cancel);
    return r;
  }();
  return a;
}

// All or nothing: a single missing symbol sends every wrapper to its fallback, even those whose
// own pointer was found. The first call does the loading.
bool ready() { return api().error.empty(); }

}  // namespace

extern "C" {

// Without the library there is no connection; PQerrorMessage(nullptr) then
// says why.
PGconn* PQconnectdb(const char* conninfo) { return ready() ? api().connectdb(conninfo) : nullptr; }

// Matches the null connection PQconnectdb returns, so a caller's ordinary status check reports the
// failure.
ConnStatusType PQstatus(const PGconn* conn) { return ready() ? api().status(conn) : CONNECTION_BAD; }

// libpq's signature returns a non-const pointer, hence the cast. The text belongs to the static
// table and must be neither changed nor freed.
char* PQerrorMessage(const PGconn* conn) {
  return ready() ? api().error_message(conn) : const_cast<char*>(api().error.c_str());
}

// With no library there was never a connection, so there is nothing to release.
void PQfinish(PGconn* conn) {
  if (ready() && conn) api().finish(conn);
}

PQnoticeProcessor PQsetNoticeProcessor(PGconn* conn, PQnoticeProcessor proc, void* arg) {
  return ready() ? api().set_notice_processor(conn, proc, arg) : nullptr;
}

PGresult* PQexecParams(PGconn* conn, const char* command, int nParams, const Oid* paramTypes,
                       const char* const* paramValues, const int* paramLengths, const int* paramFormats,
                       int resultFormat) {
  // A null result is how libpq itself reports that it could not run a command; PQresultStatus
  // below turns it into a fatal error.
  if (!ready()) return nullptr;
  return api().exec_params(conn, command, nParams, paramTypes, paramValues, paramLengths, paramFormats,
                           resultFormat);
}

ExecStatusType PQresultStatus(const PGresult* res) { return ready() ? api().result_status(res) : PGRES_FATAL_ERROR; }

char* PQresultErrorField(const PGresult* res, int fieldcode) {
  return ready() ? api().result_error_field(res, fieldcode) : nullptr;
}

// Zero rows, like zero fields below, keeps loops over a missing result from running.
int PQntuples(const PGresult* res) { return ready() ? api().ntuples(res) : 0; }

int PQnfields(const PGresult* res) { return ready() ? api().nfields(res) : 0; }

char* PQgetvalue(const PGresult* res, int row, int field) { return ready() ? api().getvalue(res, row, field) : nullptr; }

// Reports null, so a caller that tests this first does not go on to use the null pointer
// PQgetvalue returns.
int PQgetisnull(const PGresult* res, int row, int field) { return ready() ? api().getisnull(res, row, field) : 1; }

void PQclear(PGresult* res) {
  if (ready() && res) api().clear(res);
}

// Zero is libpq's failure value here, as it is for PQconsumeInput and PQcancel.
int PQsendQuery(PGconn* conn, const char* query) { return ready() ? api().send_query(conn, query) : 0; }

// libpq also gives -1 when no connection is open; it must not be passed to select or poll as a
// descriptor.
int PQsocket(const PGconn* conn) { return ready() ? api().socket(conn) : -1; }

int PQconsumeInput(PGconn* conn) { return ready() ? api().consume_input(conn) : 0; }

// Not busy means PQgetResult will not block, so a loop waiting for input ends; the null
// PQgetResult then returns means no more results.
int PQisBusy(PGconn* conn) { return ready() ? api().is_busy(conn) : 0; }

PGresult* PQgetResult(PGconn* conn) { return ready() ? api().get_result(conn) : nullptr; }

// The handle is separate from the connection and is released with PQfreeCancel, not PQfinish.
PGcancel* PQgetCancel(PGconn* conn) { return ready() ? api().get_cancel(conn) : nullptr; }

// Called from signal handlers: api() is already built by then (there is a
// connection to cancel), so this only reads it.
int PQcancel(PGcancel* cancel, char* errbuf, int errbufsize) {
  // The table must exist beforehand because building it loads a library and allocates, neither of
  // which may be done in a signal handler.
  return ready() ? api().cancel(cancel, errbuf, errbufsize) : 0;
}

void PQfreeCancel(PGcancel* cancel) {
  if (ready() && cancel) api().free_cancel(cancel);
}

}  // extern "C"
