#pragma once
// The configuration records shared by the platform's services: one section per kind of server a
// service may use, and the connection texts of the database and message-queue sections. Keys of a
// configuration file match these field names without regard to letter case.
//
// "Whole number" fields are 64-bit: std::int64_t, unsigned ones std::uint64_t; an absent key
// leaves the field as the record initialises it (0, false, empty).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marlit::config {

// Where log entries are additionally sent ("gorm", "mongo"): a text type.
using LogHook = std::string;

// Exact comparisons (letter case counts).
inline bool IsGorm(const LogHook& hook) { return hook == "gorm"; }
inline bool IsMongo(const LogHook& hook) { return hook == "mongo"; }

struct Log {
  std::int64_t Level = 0;  // 0 panic .. 6 trace
  std::string Format;      // "json" or text
  std::string Output;      // "stdout", "stderr" or "file"
  std::string OutputFile;
  std::int64_t MaxAge = 0;        // minutes
  std::int64_t RotationTime = 0;  // minutes
  std::int64_t RotationSize = 0;  // bytes
  std::uint64_t RotationCount = 0;
  bool EnableHook = false;
  std::vector<std::string> HookLevels;
  LogHook Hook;
  std::int64_t HookMaxThread = 0;
  std::int64_t HookMaxBuffer = 0;
};

struct Zeebe {
  std::string GatewayAddress;
  bool UsePlaintextConnection = false;
};

struct Redis {
  std::string Type;  // "cluster" in any letter case selects the cluster client
  std::vector<std::string> Addrs;
  std::string Password;  // a secret: never printed
  std::int64_t PoolSize = 0;
};

struct HTTP {
  std::string Host;
  std::int64_t Port = 0;
  std::string CertFile;
  std::string KeyFile;
  std::int64_t ShutdownTimeout = 0;
  std::int64_t MaxContentLength = 0;
  std::int64_t MaxLoggerLength = 0;
};

struct Root {
  std::string UserName;
};

struct JWTAuth {
  bool Enable = false;
  std::string SigningMethod;
  std::string SigningKey;
  std::int64_t Expired = 0;
  std::string Store;
  std::string FilePath;
  std::int64_t RedisDB = 0;
  std::string RedisPrefix;
};

struct Captcha {
  std::string Store;
  std::int64_t Length = 0;
  std::int64_t Width = 0;
  std::int64_t Height = 0;
  std::int64_t RedisDB = 0;
  std::string RedisPrefix;
};

struct RateLimiter {
  bool Enable = false;
  std::int64_t Count = 0;
  std::int64_t RedisDB = 0;
};

struct CORS {
  bool Enable = false;
  std::vector<std::string> AllowOrigins;
  std::vector<std::string> AllowMethods;
  std::vector<std::string> AllowHeaders;
  bool AllowCredentials = false;
  std::int64_t MaxAge = 0;
};

struct GZIP {
  bool Enable = false;
  std::vector<std::string> ExcludedExtentions;
  std::vector<std::string> ExcludedPaths;
};

struct Mongo {
  std::string Addr;
  std::string DBName;
  std::uint64_t PoolSize = 0;
  std::uint16_t HeartbeatInterval = 0;
  std::uint16_t MaxConnIdleTime = 0;
};

struct Influx {
  std::string Protocol;
  std::string Addr;
  std::string Username;
  std::string Password;
  std::optional<std::int64_t> Timeout;
};

struct Influx2 {
  std::string Addr;
  std::string Token;
  std::string Org;
  std::string Bucket;
  std::string Username;
  std::string Password;
  std::optional<std::uint64_t> Timeout;
  std::optional<bool> UseGZip;
  std::optional<std::uint64_t> LogLevel;
  std::optional<std::uint64_t> MaxRetries;
  std::optional<std::uint64_t> MaxIdleConns;
  std::optional<std::uint64_t> MaxIdleConnsPerHost;
  std::optional<std::uint64_t> IdleConnTimeout;
  std::optional<std::uint64_t> DialTimeout;
  std::optional<std::uint64_t> TLSHandshakeTimeout;
};

struct Taos {
  std::string Addr;
  std::int64_t MaxConn = 0;
};

struct TSDB {
  std::string DBType;
  std::string DBName;
  std::int64_t Timeout = 0;
  config::Influx Influx;
  config::Influx2 Influx2;
  config::Taos Taos;
};

// Builders insert the values as they are, without escaping.
struct MySQL {
  std::string Host;
  std::int64_t Port = 0;
  std::string User;
  std::string Password;
  std::string DBName;
  std::string Parameters;

  // user:password@tcp(host:port)/dbname?parameters
  std::string DSN() const;
};

struct Postgres {
  std::string Host;
  std::int64_t Port = 0;
  std::string User;
  std::string Password;
  std::string DBName;
  std::string SSLMode;

  // host=.. port=.. user=.. dbname=.. password=.. sslmode=..
  std::string DSN() const;
};

struct Sqlite3 {
  std::string Path;

  std::string DSN() const { return Path; }
};

struct Gorm {
  bool Debug = false;
  std::string DBType;
  std::int64_t MaxLifetime = 0;
  std::int64_t MaxOpenConns = 0;
  std::int64_t MaxIdleConns = 0;
  std::string TablePrefix;
  bool EnableAutoMigrate = false;
  config::MySQL MySQL;
  config::Postgres Postgres;
  config::Sqlite3 Sqlite3;
};

struct MQ {
  std::string MQType;
  std::string TopicPrefix;
};

struct MQTT {
  std::string Host;
  std::int64_t Port = 0;
  std::string Username;
  std::string Password;

  // tcp://host:port (the credentials are not part of it)
  std::string DNS() const;
};

struct RabbitMQ {
  std::string Host;
  std::int64_t Port = 0;
  std::string Username;
  std::string Password;
  std::string VHost;
  std::string Exchange;
  std::string Queue;

  // amqp://username:password@host:port/vhost
  std::string DNS() const;
};

struct ApiGateway {
  std::string Host;
  std::int64_t Port = 0;
  std::string AppKey;
  std::string AppSecret;
};

struct Minio {
  std::string Endpoint;
  std::string AccessKeyID;
  std::string SecretAccessKey;
  bool UseSSl = false;
  std::int64_t ExpireIn = 0;
};

struct SpeechSynthesis {
  std::string Host;
};

struct Config {
  std::string RunMode;
  bool Swagger = false;
  bool PrintConfig = false;
  config::HTTP HTTP;
  config::Log Log;
  config::Root Root;
  config::JWTAuth JWTAuth;
  config::Captcha Captcha;
  config::RateLimiter RateLimiter;
  config::CORS CORS;
  config::GZIP GZIP;
  config::Redis Redis;
  config::Mongo Mongo;
  config::TSDB TSDB;
  config::Gorm Gorm;
  config::MySQL MySQL;
  config::Postgres Postgres;
  config::Sqlite3 Sqlite3;
  config::MQ MQ;
  config::MQTT MQTT;
  config::RabbitMQ RabbitMQ;
  config::ApiGateway ApiGateway;
  config::Zeebe Zeebe;
  config::Minio Minio;
  config::SpeechSynthesis SpeechSynthesis;

  // True exactly when RunMode is "debug" (letter case counts).
  bool IsDebugMode() const { return RunMode == "debug"; }
};

// The service-wide instance: created empty and never loaded by this worker.
extern Config C;

}  // namespace marlit::config
