/*
 * Checks the configuration records: the connection strings they build, the run mode and hook
 * comparisons, and their passage through the JSON codec. The strings are plain concatenations of
 * the fields, and the codec tests go both ways, from a record to text and from a partial document
 * into a default record.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include "config/fields.h"
#include "util/json/json.h"

namespace marlit::config {
namespace {

// Values are inserted without escaping, so the "@" in p@ss:w stays as it is. Empty fields leave
// their separators behind: a zero MySQL record gives ":@tcp(:0)/?", and the vhost "/" after the
// fixed slash gives "//".
TEST(Builders, InsertValuesAsTheyAre) {
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  } cases[] = {
      {"mysql", MySQL{"db", 3306, "root", "p@ss:w", "iot", "charset=utf8mb4&parseTime=True"}.DSN(),
       "root:p@ss:w@tcp(db:3306)/iot?charset=utf8mb4&parseTime=True"},
      {"mysql, no parameters", MySQL{"db", 3306, "u", "p", "iot", ""}.DSN(),
       "u:p@tcp(db:3306)/iot?"},
      {"mysql, zero record", MySQL{}.DSN(), ":@tcp(:0)/?"},
      {"postgres", Postgres{"pg", 5432, "u", "p w", "iot", "disable"}.DSN(),
       "host=pg port=5432 user=u dbname=iot password=p w sslmode=disable"},
      {"postgres, no ssl mode", Postgres{"pg", 5432, "u", "p", "iot", ""}.DSN(),
       "host=pg port=5432 user=u dbname=iot password=p sslmode="},
      {"sqlite", Sqlite3{"/var/lib/a b.db"}.DSN(), "/var/lib/a b.db"},
      {"mqtt", MQTT{"broker", 1883, "user", "secret"}.DNS(), "tcp://broker:1883"},
      {"mqtt, negative port", MQTT{"b", -1, "", ""}.DNS(), "tcp://b:-1"},
      {"rabbit", RabbitMQ{"mq", 5672, "guest", "g/st", "/", "ex", "q"}.DNS(),
       "amqp://guest:g/st@mq:5672//"},
      {"rabbit, named vhost", RabbitMQ{"mq", 5672, "u", "p", "iot", "", ""}.DNS(),
       "amqp://u:p@mq:5672/iot"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;

  // Also through a reference to a section of the service-wide record.
  Config cfg;
  cfg.Gorm.MySQL = MySQL{"h", 1, "a", "b", "d", "x=1"};
  const Config& ref = cfg;
  EXPECT_EQ(ref.Gorm.MySQL.DSN(), "a:b@tcp(h:1)/d?x=1");
}

// Neither case nor surrounding space is forgiven: "Gorm" and "gorm " match nothing.
TEST(Predicates, ExactComparisons) {
  struct Case {
    std::string hook;
    bool gorm;
    bool mongo;
  } cases[] = {
      {"gorm", true, false},   {"mongo", false, true}, {"Gorm", false, false},
      {"MONGO", false, false}, {"", false, false},     {"gorm ", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsGorm(c.hook), c.gorm) << c.hook;
    EXPECT_EQ(IsMongo(c.hook), c.mongo) << c.hook;
  }
  Config cfg;
  EXPECT_FALSE(cfg.IsDebugMode());
  cfg.RunMode = "Debug";
  EXPECT_FALSE(cfg.IsDebugMode());
  cfg.RunMode = "debug";
  EXPECT_TRUE(cfg.IsDebugMode());
}

TEST(Records, FieldTablesServeTheJsonCodec) {
  Redis r{"cluster", {"a:1"}, "p", 3};
  auto text = util::json::Marshal(util::json::ToValue(r));
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"Type":"cluster","Addrs":["a:1"],"Password":"p","PoolSize":3})");

  // The document sets three values in nested sections. Timeout is an optional field, so a given 5
  // arrives as a filled optional.
  Config cfg;
  auto doc = util::json::Parse(
      R"({"runmode":"debug","TSDB":{"influx":{"timeout":5}},"gorm":{"MySQL":{"port":3306}}})");
  ASSERT_TRUE(doc.ok());
  ASSERT_TRUE(util::json::FromValue(*doc, &cfg).ok());
  EXPECT_TRUE(cfg.IsDebugMode());
  EXPECT_EQ(cfg.TSDB.Influx.Timeout, std::optional<std::int64_t>(5));
  EXPECT_EQ(cfg.Gorm.MySQL.Port, 3306);
}

}  // namespace
}  // namespace marlit::config
