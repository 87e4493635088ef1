#include "config/config.h"

#include <fmt/format.h>

#include "config/db_errors.h"

namespace marlit::config {

Config C;

std::string MySQL::DSN() const {
  return fmt::format("{}:{}@tcp({}:{})/{}?{}", User, Password, Host, Port, DBName, Parameters);
}

std::string Postgres::DSN() const {
  return fmt::format("host={} port={} user={} dbname={} password={} sslmode={}", Host, Port, User,
                     DBName, Password, SSLMode);
}

std::string MQTT::DNS() const { return fmt::format("tcp://{}:{}", Host, Port); }

std::string RabbitMQ::DNS() const {
  return fmt::format("amqp://{}:{}@{}:{}/{}", Username, Password, Host, Port, VHost);
}

const errors::Error ErrDBEmpty("数据库为空");
const errors::Error ErrTableNameEmpty("表名为空");
const errors::Error ErrNotArray("格式非数组");
const errors::Error ErrArrayElementNotObject("格式数组元素非对象");
const errors::Error ErrSortValueFormat("排序字段值格式不正确");
const errors::Error ErrUnknownColumn("Unknown column");
const errors::Error ErrDBNotExist("db not exist");
const errors::Error ErrDBNotTable("db not table");

}  // namespace marlit::config
