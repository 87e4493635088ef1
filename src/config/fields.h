#pragma once
// The field table of each configuration record, in the JSON codec's form: members in declaration
// order under their own names (the file's keys match them without regard to letter case).

#include "config/config.h"
#include "util/json/record.h"

namespace marlit::config {

constexpr auto JsonFields(const Log*) {
  using util::json::F;
  return util::json::Fields(
      "Log", F("Level", &Log::Level), F("Format", &Log::Format), F("Output", &Log::Output),
      F("OutputFile", &Log::OutputFile), F("MaxAge", &Log::MaxAge),
      F("RotationTime", &Log::RotationTime), F("RotationSize", &Log::RotationSize),
      F("RotationCount", &Log::RotationCount), F("EnableHook", &Log::EnableHook),
      F("HookLevels", &Log::HookLevels), F("Hook", &Log::Hook),
      F("HookMaxThread", &Log::HookMaxThread), F("HookMaxBuffer", &Log::HookMaxBuffer));
}

constexpr auto JsonFields(const Zeebe*) {
  using util::json::F;
  return util::json::Fields("Zeebe", F("GatewayAddress", &Zeebe::GatewayAddress),
                            F("UsePlaintextConnection", &Zeebe::UsePlaintextConnection));
}

constexpr auto JsonFields(const Redis*) {
  using util::json::F;
  return util::json::Fields("Redis", F("Type", &Redis::Type), F("Addrs", &Redis::Addrs),
                            F("Password", &Redis::Password), F("PoolSize", &Redis::PoolSize));
}

constexpr auto JsonFields(const HTTP*) {
  using util::json::F;
  return util::json::Fields(
      "HTTP", F("Host", &HTTP::Host), F("Port", &HTTP::Port), F("CertFile", &HTTP::CertFile),
      F("KeyFile", &HTTP::KeyFile), F("ShutdownTimeout", &HTTP::ShutdownTimeout),
      F("MaxContentLength", &HTTP::MaxContentLength), F("MaxLoggerLength", &HTTP::MaxLoggerLength));
}

constexpr auto JsonFields(const Root*) {
  using util::json::F;
  return util::json::Fields("Root", F("UserName", &Root::UserName));
}

constexpr auto JsonFields(const JWTAuth*) {
  using util::json::F;
  return util::json::Fields(
      "JWTAuth", F("Enable", &JWTAuth::Enable), F("SigningMethod", &JWTAuth::SigningMethod),
      F("SigningKey", &JWTAuth::SigningKey), F("Expired", &JWTAuth::Expired),
      F("Store", &JWTAuth::Store), F("FilePath", &JWTAuth::FilePath),
      F("RedisDB", &JWTAuth::RedisDB), F("RedisPrefix", &JWTAuth::RedisPrefix));
}

constexpr auto JsonFields(const Captcha*) {
  using util::json::F;
  return util::json::Fields("Captcha", F("Store", &Captcha::Store), F("Length", &Captcha::Length),
                            F("Width", &Captcha::Width), F("Height", &Captcha::Height),
                            F("RedisDB", &Captcha::RedisDB),
                            F("RedisPrefix", &Captcha::RedisPrefix));
}

constexpr auto JsonFields(const RateLimiter*) {
  using util::json::F;
  return util::json::Fields("RateLimiter", F("Enable", &RateLimiter::Enable),
                            F("Count", &RateLimiter::Count), F("RedisDB", &RateLimiter::RedisDB));
}

constexpr auto JsonFields(const CORS*) {
  using util::json::F;
  return util::json::Fields(
      "CORS", F("Enable", &CORS::Enable), F("AllowOrigins", &CORS::AllowOrigins),
      F("AllowMethods", &CORS::AllowMethods), F("AllowHeaders", &CORS::AllowHeaders),
      F("AllowCredentials", &CORS::AllowCredentials), F("MaxAge", &CORS::MaxAge));
}

constexpr auto JsonFields(const GZIP*) {
  using util::json::F;
  return util::json::Fields("GZIP", F("Enable", &GZIP::Enable),
                            F("ExcludedExtentions", &GZIP::ExcludedExtentions),
                            F("ExcludedPaths", &GZIP::ExcludedPaths));
}

constexpr auto JsonFields(const Mongo*) {
  using util::json::F;
  return util::json::Fields("Mongo", F("Addr", &Mongo::Addr), F("DBName", &Mongo::DBName),
                            F("PoolSize", &Mongo::PoolSize),
                            F("HeartbeatInterval", &Mongo::HeartbeatInterval),
                            F("MaxConnIdleTime", &Mongo::MaxConnIdleTime));
}

constexpr auto JsonFields(const Influx*) {
  using util::json::F;
  return util::json::Fields("Influx", F("Protocol", &Influx::Protocol), F("Addr", &Influx::Addr),
                            F("Username", &Influx::Username), F("Password", &Influx::Password),
                            F("Timeout", &Influx::Timeout));
}

constexpr auto JsonFields(const Influx2*) {
  using util::json::F;
  return util::json::Fields(
      "Influx2", F("Addr", &Influx2::Addr), F("Token", &Influx2::Token), F("Org", &Influx2::Org),
      F("Bucket", &Influx2::Bucket), F("Username", &Influx2::Username),
      F("Password", &Influx2::Password), F("Timeout", &Influx2::Timeout),
      F("UseGZip", &Influx2::UseGZip), F("LogLevel", &Influx2::LogLevel),
      F("MaxRetries", &Influx2::MaxRetries), F("MaxIdleConns", &Influx2::MaxIdleConns),
      F("MaxIdleConnsPerHost", &Influx2::MaxIdleConnsPerHost),
      F("IdleConnTimeout", &Influx2::IdleConnTimeout), F("DialTimeout", &Influx2::DialTimeout),
      F("TLSHandshakeTimeout", &Influx2::TLSHandshakeTimeout));
}

constexpr auto JsonFields(const Taos*) {
  using util::json::F;
  return util::json::Fields("Taos", F("Addr", &Taos::Addr), F("MaxConn", &Taos::MaxConn));
}

constexpr auto JsonFields(const TSDB*) {
  using util::json::F;
  return util::json::Fields("TSDB", F("DBType", &TSDB::DBType), F("DBName", &TSDB::DBName),
                            F("Timeout", &TSDB::Timeout), F("Influx", &TSDB::Influx),
                            F("Influx2", &TSDB::Influx2), F("Taos", &TSDB::Taos));
}

constexpr auto JsonFields(const MySQL*) {
  using util::json::F;
  return util::json::Fields("MySQL", F("Host", &MySQL::Host), F("Port", &MySQL::Port),
                            F("User", &MySQL::User), F("Password", &MySQL::Password),
                            F("DBName", &MySQL::DBName), F("Parameters", &MySQL::Parameters));
}

constexpr auto JsonFields(const Postgres*) {
  using util::json::F;
  return util::json::Fields("Postgres", F("Host", &Postgres::Host), F("Port", &Postgres::Port),
                            F("User", &Postgres::User), F("Password", &Postgres::Password),
                            F("DBName", &Postgres::DBName), F("SSLMode", &Postgres::SSLMode));
}

constexpr auto JsonFields(const Sqlite3*) {
  using util::json::F;
  return util::json::Fields("Sqlite3", F("Path", &Sqlite3::Path));
}

constexpr auto JsonFields(const Gorm*) {
  using util::json::F;
  return util::json::Fields(
      "Gorm", F("Debug", &Gorm::Debug), F("DBType", &Gorm::DBType),
      F("MaxLifetime", &Gorm::MaxLifetime), F("MaxOpenConns", &Gorm::MaxOpenConns),
      F("MaxIdleConns", &Gorm::MaxIdleConns), F("TablePrefix", &Gorm::TablePrefix),
      F("EnableAutoMigrate", &Gorm::EnableAutoMigrate), F("MySQL", &Gorm::MySQL),
      F("Postgres", &Gorm::Postgres), F("Sqlite3", &Gorm::Sqlite3));
}

constexpr auto JsonFields(const MQ*) {
  using util::json::F;
  return util::json::Fields("MQ", F("MQType", &MQ::MQType), F("TopicPrefix", &MQ::TopicPrefix));
}

constexpr auto JsonFields(const MQTT*) {
  using util::json::F;
  return util::json::Fields("MQTT", F("Host", &MQTT::Host), F("Port", &MQTT::Port),
                            F("Username", &MQTT::Username), F("Password", &MQTT::Password));
}

constexpr auto JsonFields(const RabbitMQ*) {
  using util::json::F;
  return util::json::Fields("RabbitMQ", F("Host", &RabbitMQ::Host), F("Port", &RabbitMQ::Port),
                            F("Username", &RabbitMQ::Username), F("Password", &RabbitMQ::Password),
                            F("VHost", &RabbitMQ::VHost), F("Exchange", &RabbitMQ::Exchange),
                            F("Queue", &RabbitMQ::Queue));
}

constexpr auto JsonFields(const ApiGateway*) {
  using util::json::F;
  return util::json::Fields("ApiGateway", F("Host", &ApiGateway::Host),
                            F("Port", &ApiGateway::Port), F("AppKey", &ApiGateway::AppKey),
                            F("AppSecret", &ApiGateway::AppSecret));
}

constexpr auto JsonFields(const Minio*) {
  using util::json::F;
  return util::json::Fields("Minio", F("Endpoint", &Minio::Endpoint),
                            F("AccessKeyID", &Minio::AccessKeyID),
                            F("SecretAccessKey", &Minio::SecretAccessKey),
                            F("UseSSl", &Minio::UseSSl), F("ExpireIn", &Minio::ExpireIn));
}

constexpr auto JsonFields(const SpeechSynthesis*) {
  using util::json::F;
  return util::json::Fields("SpeechSynthesis", F("Host", &SpeechSynthesis::Host));
}

constexpr auto JsonFields(const Config*) {
  using util::json::F;
  return util::json::Fields(
      "Config", F("RunMode", &Config::RunMode), F("Swagger", &Config::Swagger),
      F("PrintConfig", &Config::PrintConfig), F("HTTP", &Config::HTTP), F("Log", &Config::Log),
      F("Root", &Config::Root), F("JWTAuth", &Config::JWTAuth), F("Captcha", &Config::Captcha),
      F("RateLimiter", &Config::RateLimiter), F("CORS", &Config::CORS), F("GZIP", &Config::GZIP),
      F("Redis", &Config::Redis), F("Mongo", &Config::Mongo), F("TSDB", &Config::TSDB),
      F("Gorm", &Config::Gorm), F("MySQL", &Config::MySQL), F("Postgres", &Config::Postgres),
      F("Sqlite3", &Config::Sqlite3), F("MQ", &Config::MQ), F("MQTT", &Config::MQTT),
      F("RabbitMQ", &Config::RabbitMQ), F("ApiGateway", &Config::ApiGateway),
      F("Zeebe", &Config::Zeebe), F("Minio", &Config::Minio),
      F("SpeechSynthesis", &Config::SpeechSynthesis));
}

}  // namespace marlit::config
