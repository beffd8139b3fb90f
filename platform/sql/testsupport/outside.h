// A connection to a PostgreSQL or MySQL test database outside this driver:
// another process, as far as the pools of this one can tell (they count the
// writes made through any of them).
#pragma once

#include <libpq-fe.h>
#include <mysql.h>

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

class OutsideMySQL {
 public:
  explicit OutsideMySQL(const ScratchDatabase& scratch) : conn_(mysql_init(nullptr)) {
    const Server s = scratch.server();
    if (!mysql_real_connect(conn_, s.host.c_str(), s.user.c_str(), s.password.c_str(), scratch.name().c_str(),
                            static_cast<unsigned>(std::stoul(s.port)), nullptr, 0)) {
      std::string err = mysql_error(conn_);
      mysql_close(conn_);
      throw std::runtime_error("outside connection: " + err);
    }
  }
  ~OutsideMySQL() { mysql_close(conn_); }
  OutsideMySQL(const OutsideMySQL&) = delete;
  OutsideMySQL& operator=(const OutsideMySQL&) = delete;

  // Runs a statement, on its own, to its commit (the connection commits
  // each statement).
  void Exec(const std::string& statement) {
    if (mysql_real_query(conn_, statement.data(), statement.size()) != 0) {
      throw std::runtime_error(statement + ": " + mysql_error(conn_));
    }
    if (MYSQL_RES* res = mysql_store_result(conn_)) mysql_free_result(res);
  }

 private:
  MYSQL* conn_;
};

}  // namespace kestrune::platform::sql::testsupport
