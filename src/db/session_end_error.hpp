#pragma once
// SessionEndError: why closing a session's record failed: the delete (audit
// trails off) or the update that marks it ended, with the database's error.

#include <string>
#include <utility>

#include "base/display.hpp"
#include "db/error.hpp"

namespace kiv_server::db {

class SessionEndError {
 public:
  enum class Kind { DeleteFailed, UpdateFailed };

  static SessionEndError delete_failed(RepositoryError cause) { return {Kind::DeleteFailed, std::move(cause)}; }
  static SessionEndError update_failed(RepositoryError cause) { return {Kind::UpdateFailed, std::move(cause)}; }

  Kind kind() const { return kind_; }
  const RepositoryError& cause() const { return cause_; }
  // "Session can't be deleted in database: <cause's debug form>", or "... updated ...".
  std::string display() const {
    return std::string(kind_ == Kind::DeleteFailed ? "Session can't be deleted in database: "
                                                   : "Session can't be updated in database: ") +
           cause_.debug();
  }

 private:
  SessionEndError(Kind kind, RepositoryError cause) : kind_(kind), cause_(std::move(cause)) {}
  Kind kind_;
  RepositoryError cause_;
};

}  // namespace kiv_server::db
