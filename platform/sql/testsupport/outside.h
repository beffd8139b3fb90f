// A connection to a PostgreSQL test database outside this driver: another
// process, as far as the pools of this one can tell (they count the writes
// made through any of them).
#pragma once

#include <libpq-fe.h>

#include <stdexcept>
#include <string>

#include "platform/sql/testsupport/scratch.h"

namespace kestrune::platform::sql::testsupport {

class OutsidePostgres {
 public:
  explicit OutsidePostgres(const ScratchDatabase& scratch) {
    const Server s = scratch.server();
    const std::string info = "host=" + s.host + " port=" + s.port + " user=" + s.user + " password=" + s.password +
                             " dbname=" + scratch.name() + " sslmode=disable connect_timeout=5";
    conn_ = PQconnectdb(info.c_str());
    if (PQstatus(conn_) != CONNECTION_OK) {
      std::string err = PQerrorMessage(conn_);
      PQfinish(conn_);
      throw std::runtime_error("outside connection: " + err);
    }
  }
  ~OutsidePostgres() { PQfinish(conn_); }
  OutsidePostgres(const OutsidePostgres&) = delete;
  OutsidePostgres& operator=(const OutsidePostgres&) = delete;

  // Runs a statement, on its own, to its commit.
  void Exec(const std::string& statement) {
    PGresult* res = PQexec(conn_, statement.c_str());
    const ExecStatusType status = PQresultStatus(res);
    std::string err = PQresultErrorMessage(res);
    PQclear(res);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) throw std::runtime_error(statement + ": " + err);
  }

 private:
  PGconn* conn_ = nullptr;
};

}  // namespace kestrune::platform::sql::testsupport
