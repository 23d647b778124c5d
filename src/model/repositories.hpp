#pragma once
// Repositories: the collection repositories sharing one database pool, built
// once at start-up and copied to every service and controller (a copy takes
// one more reference on the pool and on every repository present).

#include <memory>
#include <string>

#include <fmt/format.h>

#include "base/display.hpp"
#include "base/result.hpp"
#include "model/pool.hpp"

namespace kiv_server::model {

// The error of every database operation.
class RepositoryError {
 public:
  enum class Kind { BsonEncodeError, BsonDecodeError, MongoError, UninitializedRepoError, InsertError, UpdateError, Other };
  RepositoryError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind() const { return kind_; }
  std::string display() const;

 private:
  Kind kind_;
  std::string detail_;
};

class ConnectionRepository;
class MachineRepository;
class UserRepository;
class EventRepository;
class SessionRepository;
class OrvoIdRepository;
class GroupRepository;
class RoleRepository;
class UserGroupRepository;

struct Repositories {
  DbPoolPtr pool;  // always present
  std::shared_ptr<ConnectionRepository> connection;
  std::shared_ptr<MachineRepository> machine;
  std::shared_ptr<UserRepository> user;
  std::shared_ptr<EventRepository> event;
  std::shared_ptr<SessionRepository> session;
  std::shared_ptr<OrvoIdRepository> orvo_id;
  std::shared_ptr<GroupRepository> group;
  std::shared_ptr<RoleRepository> role;
  std::shared_ptr<UserGroupRepository> user_group;

  // Creates the repositories in member order on `pool`; stops at the first error.
  static base::Result<Repositories, RepositoryError> create(DbPoolPtr pool);
};

}  // namespace kiv_server::model
